// Control socket: one I/O thread for all connections; requests handled on the daemon's queue.
#include "platform/ne/control_server.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/ne/frame.h"
#include "platform/unique_fd.h"

namespace veskar::ne {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Longest notification name a client may post.
constexpr std::size_t kMaxNotificationName = 200;
// Connections the kernel holds for us before accept.
constexpr int kListenBacklog = 64;
// Bytes read from one connection per round, so that one busy peer cannot starve the others.
constexpr std::size_t kReadChunk = 65536;

const log::Logger& logger() {
  static const log::Logger l("com.veskar.tunneld", "control");
  return l;
}

// Accepts 1 to 200 characters out of ASCII letters, digits, dot, underscore and hyphen. The ranges
// are spelled out so that the process locale has no say, and anything else, a space or a slash
// included, fails the whole name.
bool plain_notification_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNotificationName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string peer_text(const Peer& peer) {
  return "pid " + std::to_string(peer.pid) + " (uid " + std::to_string(peer.uid) + ")";
}

// One accepted peer, guarded by State::mutex. The verdict sets `admitted`, which opens reading; a
// hello read after that sets `greeted`, which ends the helloBy deadline. `closing` is one-way:
// from then on nothing is read or queued, and the I/O thread erases the entry.
struct Connection {
  std::uint64_t serial = 0;
  UniqueFd fd;
  Peer peer;
  FrameReader reader;
  std::deque<std::string> outbox;  // whole frames; the first one sent up to `sentOfFirst`
  std::size_t sentOfFirst = 0;
  std::size_t queued = 0;  // bytes of the frames in the outbox
  SteadyClock::time_point helloBy;
  SteadyClock::time_point closeBy;  // once closing
  std::size_t inFlight = 0;         // requests on the daemon's queue
  bool admitted = false;            // by the authoriser; nothing is read before
  bool greeted = false;             // said hello
  bool subscribed = false;
  bool closing = false;  // close once the outbox is flushed, or at closeBy
};

}  // namespace

// Held by a shared_ptr so that blocks on the daemon's queue and the authoriser's callback can keep
// a weak_ptr and do nothing once the server is gone. The mutex guards the connections and their
// totals; the I/O thread alone reads from the sockets, while other threads may queue and send
// under the lock.
struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
  Options options;
  dispatch::Queue* queue = nullptr;
  ProfileStore* store = nullptr;
  SessionManager* sessions = nullptr;
  std::function<void(const std::string&)> notificationHandler;

  std::mutex mutex;
  // Only the I/O thread removes entries, or stop() after joining it. Other threads merely mark a
  // connection as closing, so the descriptors handed to poll() stay open while it waits without
  // the lock.
  std::map<std::uint64_t, Connection> connections;
  // Serials are not reused, unlike descriptor numbers: a late verdict or answer for a closed
  // connection finds nothing and cannot reach a newer peer.
  std::uint64_t nextSerial = 1;
  // Equals the sum of `queued` over the connections; both change together in queue_frame, flush
  // and release_outbox.
  std::size_t queuedTotal = 0;  // bytes in every outbox
  UniqueFd listener;
  UniqueFd wake;
  bool stopping = false;
  std::thread thread;

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // --- outboxes, under the lock ---

  void release_outbox(Connection& c) {
    queuedTotal -= c.queued;
    c.queued = 0;
    c.sentOfFirst = 0;
    std::deque<std::string>().swap(c.outbox);
  }

  // Repeated calls keep the first closeBy, so a connection cannot have its end put off. The entry
  // goes when its outbox is empty or when the deadline passes.
  void close_after_flush(Connection& c) {
    if (c.closing) return;
    c.closing = true;
    c.closeBy = SteadyClock::now() + options.limits.lastFramesWithin;
  }

  // Gives up the queued frames but does not erase the entry, because callers such as broadcast()
  // are in the middle of walking the map. With the outbox empty, the I/O thread's next round
  // closes it.
  void drop(Connection& c) {
    release_outbox(c);
    close_after_flush(c);
  }

  void erase(std::map<std::uint64_t, Connection>::iterator it) {
    release_outbox(it->second);
    connections.erase(it);  // closes the descriptor
  }

  // Queues `frame` for `c` unless the limits say a connection that does not read must go first
  // (`c` itself, when it is the one).
  void queue_frame(Connection& c, const ValueDictionary& frame) {
    if (c.closing) return;
    std::string bytes = encode_frame(frame);
    const auto& limits = options.limits;
    if (c.queued + bytes.size() > limits.outboxPerConnection ||
        queuedTotal + bytes.size() > limits.outboxTotal) {
      std::vector<control_limits::Outbox> outboxes;
      outboxes.reserve(connections.size());
      for (const auto& [serial, other] : connections) {
        outboxes.push_back({serial, other.peer.uid, other.queued});
      }
      // `c` can come after other victims, or alone. When it is reached, the new frame is discarded
      // with it; otherwise the drops have made room and the frame is queued below.
      for (auto victim : control_limits::evictions(outboxes, c.serial, bytes.size(), limits)) {
        Connection& slow = connections.at(victim);
        logger().warn("control: peer " + peer_text(slow.peer) + " does not read; disconnected");
        drop(slow);
        if (victim == c.serial) return;
      }
    }
    c.queued += bytes.size();
    queuedTotal += bytes.size();
    c.outbox.push_back(std::move(bytes));
  }

  // Sends what the socket takes now.
  void flush(Connection& c) {
    while (!c.outbox.empty()) {
      const std::string& first = c.outbox.front();
      ssize_t n = ::send(c.fd.get(), first.data() + c.sentOfFirst, first.size() - c.sentOfFirst,
                         MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A full socket buffer keeps the outbox for the next POLLOUT; another error means the peer
        // is lost. drop() destroys the string `first` refers to, hence the return.
        if (errno != EAGAIN) drop(c);
        return;
      }
      c.sentOfFirst += static_cast<std::size_t>(n);
      if (c.sentOfFirst < first.size()) return;
      // A frame counts in full until its last byte is sent: with 400 of 1000 bytes out, 1000 still
      // weigh on the limits.
      c.queued -= first.size();
      queuedTotal -= first.size();
      c.sentOfFirst = 0;
      c.outbox.pop_front();
    }
  }

  // --- from any thread ---

  void send(std::uint64_t serial, const ValueDictionary& frame, bool close_after = false) {
    {
      // A missing serial means the peer has gone, and the frame is dropped without notice. Sending
      // is tried here at once; the poke then has the I/O thread wait for POLLOUT if something is
      // left, or close the connection if it is done.
      std::lock_guard lock(mutex);
      auto it = connections.find(serial);
      if (it == connections.end()) return;
      queue_frame(it->second, frame);
      flush(it->second);
      if (close_after) close_after_flush(it->second);
    }
    poke();
  }

  // `may_see` runs under the lock and must not call back into the state. queue_frame() may drop
  // other connections while the loop runs, but as that erases nothing the iteration holds.
  void broadcast(const ValueDictionary& event, const std::function<bool(const Peer&)>& may_see) {
    {
      std::lock_guard lock(mutex);
      for (auto& [serial, c] : connections) {
        if (c.subscribed && c.admitted && may_see(c.peer)) {
          queue_frame(c, event);
          flush(c);
        }
      }
    }
    poke();
  }

  // The authoriser's verdict on a connection.
  void decided(std::uint64_t serial, PeerAuthoriser::Verdict verdict) {
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(serial);
      // The peer may have hung up or run out of hello time while the verdict was pending; that
      // time counts from accept, not from here.
      if (it == connections.end()) return;
      Connection& c = it->second;
      if (verdict == PeerAuthoriser::Verdict::admitted) {
        c.admitted = true;
      } else {
        logger().warn("control: refused " + peer_text(c.peer));
        // Id 0 marks an error about the connection; the client fails its pending requests with it
        // and holds back automatic renewal.
        queue_frame(c, error_frame(0, control_error(ControlErrorCode::refused,
                                                    "not allowed to control the tunnel service")));
        flush(c);
        close_after_flush(c);
      }
    }
    poke();
  }

  // A request left the daemon's queue: its connection may read again.
  void handled(std::uint64_t serial) {
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(serial);
      if (it == connections.end()) return;
      // The poke below is what resumes reading: while the count was at the limit, the I/O thread
      // polled this connection without POLLIN.
      --it->second.inFlight;
    }
    poke();
  }

  // --- I/O thread ---

  void run() {
    // Each round rebuilds the poll set from the map under the lock, polls without it, then serves
    // what is ready. Expired and flushed connections are erased while the set is built.
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> serials;
    for (;;) {
      fds.clear();
      serials.clear();
      fds.push_back({wake.get(), POLLIN, 0});
      // Entries 0 and 1 are fixed, so the connection at fds[i] has its serial at serials[i - 2].
      fds.push_back({listener.get(), POLLIN, 0});
      int timeout = -1;
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        const auto now = SteadyClock::now();
        std::optional<SteadyClock::time_point> next;
        for (auto it = connections.begin(); it != connections.end();) {
          Connection& c = it->second;
          if (c.closing && (c.outbox.empty() || now >= c.closeBy)) {
            erase(it++);
            continue;
          }
          if (!c.closing && !c.greeted && now >= c.helloBy) {
            logger().debug("control: no hello from " + peer_text(c.peer) + "; closed");
            erase(it++);
            continue;
          }
          auto deadline = c.closing   ? c.closeBy
                          : c.greeted ? SteadyClock::time_point::max()
                                      : c.helloBy;
          if (deadline != SteadyClock::time_point::max())
            next = std::min(next.value_or(deadline), deadline);
          short events = 0;
          // Even with no events asked for, poll reports errors and hang-ups, so a paused or
          // undecided connection is still noticed when its peer goes.
          if (!c.closing && c.admitted && c.inFlight < options.limits.requestsInFlight) {
            events |= POLLIN;
          }
          if (!c.outbox.empty()) events |= POLLOUT;
          fds.push_back({c.fd.get(), events, 0});
          serials.push_back(it->first);
          ++it;
        }
        if (next) {
          // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and the loop
          // would spin until the deadline. The 60 s cap only costs an extra round.
          auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
          timeout = static_cast<int>(std::clamp<std::int64_t>(wait, 0, 60'000));
        }
      }
      if (::poll(fds.data(), fds.size(), timeout) < 0) {
        if (errno == EINTR) continue;
        logger().error("poll failed; the control socket stops");
        return;
      }
      if (fds[0].revents != 0) {
        std::uint64_t v;
        [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
      }
      if (fds[1].revents & POLLIN) accept_one();
      for (std::size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        service(serials[i - 2], fds[i].revents);
      }
    }
  }

  void accept_one() {
    UniqueFd fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!fd) return;
    Peer peer = peer_of(fd.get(), options.group);
    std::uint64_t serial = 0;
    {
      std::lock_guard lock(mutex);
      const std::size_t mine = static_cast<std::size_t>(
          std::count_if(connections.begin(), connections.end(),
                        [&](const auto& entry) { return entry.second.peer.uid == peer.uid; }));
      auto admission = control_limits::admission(connections.size(), mine, options.limits);
      if (admission != control_limits::Admission::admitted) {
        const char* why = admission == control_limits::Admission::uidFull
                              ? "too many connections of this user"
                              : "too many connections";
        logger().warn(std::string("control: ") + why + "; " + peer_text(peer) + " turned away");
        // Said once, without waiting: the connection is closed right after.
        std::string bytes =
            encode_frame(error_frame(0, control_error(ControlErrorCode::busy, why)));
        [[maybe_unused]] auto n =
            ::send(fd.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return;
      }
      serial = nextSerial++;
      Connection c;
      c.serial = serial;
      c.fd = std::move(fd);
      c.peer = peer;
      c.helloBy = SteadyClock::now() + options.limits.helloWithin;
      connections.emplace(serial, std::move(c));
    }
    std::weak_ptr<State> weak = shared_from_this();
    // Called after the lock is released, because an authoriser may answer at once and decided()
    // takes the lock. The connection is already in the map, so that verdict finds it.
    options.authoriser->authorise(peer, [weak, serial](PeerAuthoriser::Verdict verdict) {
      if (auto self = weak.lock()) self->decided(serial, verdict);
    });
  }

  // Flushes, reads one chunk and parses it under the lock, but puts the requests on the daemon's
  // queue only after releasing it. They are handled there, off this thread, so a slow request does
  // not stop the socket I/O.
  void service(std::uint64_t serial, short revents) {
    std::vector<Request> requests;
    Peer peer;
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(serial);
      if (it == connections.end()) return;
      Connection& c = it->second;
      peer = c.peer;
      if (revents & POLLOUT) flush(c);
      if (revents & (POLLERR | POLLNVAL)) return erase(it);
      if (!(revents & (POLLIN | POLLHUP))) return;
      // Not read before the verdict, nor once closing; a peer that hung up is gone.
      if (!c.admitted || c.closing) {
        if (revents & POLLHUP) erase(it);
        return;
      }
      std::uint8_t buf[kReadChunk];
      ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
      if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) return erase(it);
      if (got < 0) return;
      std::vector<ValueDictionary> frames;
      auto status = c.reader.feed(std::span(buf, static_cast<std::size_t>(got)), frames);
      if (status != FrameReader::Status::ok) {
        const char* why =
            status == FrameReader::Status::oversized ? "frame too large" : "malformed frame";
        logger().warn(std::string("control: ") + why + " from " + peer_text(peer));
        queue_frame(c, error_frame(0, control_error(ControlErrorCode::badRequest, why)));
        close_after_flush(c);
        return;  // nothing after a bad frame is acted on
      }
      for (auto& frame : frames) {
        auto request = parse_request(frame);
        if (!request) {
          // Requests parsed before this one still go to the queue; the frames after it are not
          // looked at.
          queue_frame(c, error_frame(0, request.error()));
          close_after_flush(c);
          break;
        }
        if (request->op == "hello") c.greeted = true;
        requests.push_back(std::move(request).value());
      }
      // The limit pauses reading and does not cut a chunk: with a limit of 4, a chunk holding 10
      // requests counts 10, and reading resumes once 7 are handled and 3 remain.
      c.inFlight += requests.size();
    }
    std::weak_ptr<State> weak = shared_from_this();
    for (auto& request : requests) {
      queue->async([weak, serial, peer, request = std::move(request)] {
        if (auto self = weak.lock()) {
          self->handle(serial, peer, request);
          self->handled(serial);
        }
      });
    }
  }

  // --- requests, on the daemon's queue ---

  void handle(std::uint64_t serial, const Peer& peer, const Request& r) {
    // Requests run without the lock, and the peer may be gone by now. send() then finds no such
    // serial and the answer is dropped, while the operation itself still takes effect.
    auto reply_ok = [&](ValueDictionary result) {
      send(serial, ok_frame(r.id, std::move(result)));
    };
    auto reply_error = [&](const Error& e) { send(serial, error_frame(r.id, e)); };

    // Whose profiles: the caller's own; root may name another uid.
    uid_t owner = peer.uid;
    if (auto asked = integer_field(r.body, "uid")) {
      if (*asked < 0 || static_cast<uid_t>(*asked) != peer.uid) {
        if (!peer.root) {
          return reply_error(control_error(ControlErrorCode::refused, "not your profiles"));
        }
        owner = static_cast<uid_t>(*asked);
      }
    }
    if (!may_act_for(peer, owner)) {
      return reply_error(control_error(ControlErrorCode::refused, "not your profiles"));
    }
    const std::string* profile = string_field(r.body, "profile");

    if (r.op == "hello") {
      ValueDictionary d;
      d["protocol"] = Value(kControlProtocol);
      d["build"] = Value(options.build);
      d["short"] = Value(options.shortVersion);
      d["uid"] = Value(static_cast<std::int64_t>(peer.uid));
      return reply_ok(std::move(d));
    }
    if (r.op == "subscribe") {
      {
        std::lock_guard lock(mutex);
        auto it = connections.find(serial);
        // Set before the answer is sent, so nothing broadcast in between is missed; an event may
        // therefore arrive ahead of the answer.
        if (it != connections.end()) it->second.subscribed = true;
      }
      return reply_ok({});
    }
    if (r.op == "profiles.load") {
      const std::string* kindName = string_field(r.body, "kind");
      auto kind = kindName ? kind_from_name(*kindName) : std::nullopt;
      if (!kind) return reply_error(control_error(ControlErrorCode::badRequest, "unknown kind"));
      auto list = store->load(owner, *kind);
      if (!list) return reply_error(list.error());
      ValueArray out;
      for (const auto& p : *list) out.push_back(profile_to_value(p));
      ValueDictionary d;
      d["profiles"] = Value(std::move(out));
      return reply_ok(std::move(d));
    }
    if (r.op == "profiles.save") {
      auto it = r.body.find("profile");
      std::optional<Profile> p;
      if (it != r.body.end()) p = profile_from_value(it->second);
      if (!p) return reply_error(control_error(ControlErrorCode::badRequest, "malformed profile"));
      auto saved = store->save(owner, std::move(*p));
      if (!saved) return reply_error(saved.error());
      ValueDictionary d;
      d["revision"] = Value(static_cast<std::int64_t>(saved->revision));
      d["profile"] = profile_to_value(*saved);
      // The answer goes first, so the caller knows the new revision before the configuration event
      // tells it to read anew. The sessions hear of the change only after the store has accepted
      // it.
      reply_ok(std::move(d));
      sessions->profilesChanged(owner);
      return broadcastConfiguration(owner);
    }
    if (r.op == "profiles.remove") {
      if (profile == nullptr)
        return reply_error(control_error(ControlErrorCode::badRequest, "no profile"));
      auto removed = store->remove(owner, *profile);
      if (!removed) return reply_error(removed.error());
      reply_ok({});
      sessions->profilesChanged(owner);
      return broadcastConfiguration(owner);
    }
    if (r.op == "session.start") {
      if (profile == nullptr)
        return reply_error(control_error(ControlErrorCode::badRequest, "no profile"));
      std::optional<ValueDictionary> options_;
      auto it = r.body.find("options");
      if (it != r.body.end()) {
        if (!it->second.isDictionary()) {
          return reply_error(
              control_error(ControlErrorCode::badRequest, "options must be a dictionary"));
        }
        options_ = *it->second.asDictionary();
      }
      if (auto e = sessions->start(owner, *profile, std::move(options_))) return reply_error(*e);
      return reply_ok({});
    }
    if (r.op == "session.stop") {
      if (profile == nullptr)
        return reply_error(control_error(ControlErrorCode::badRequest, "no profile"));
      sessions->stop(owner, *profile, StopReason::userInitiated);
      return reply_ok({});
    }
    if (r.op == "session.status") {
      if (profile == nullptr)
        return reply_error(control_error(ControlErrorCode::badRequest, "no profile"));
      return reply_ok(status_body(sessions->status(owner, *profile)));
    }
    if (r.op == "provider.message") {
      const Bytes* data = data_field(r.body, "data");
      if (profile == nullptr || data == nullptr) {
        return reply_error(control_error(ControlErrorCode::badRequest, "profile and data needed"));
      }
      std::weak_ptr<State> weak = shared_from_this();
      // The reply may come after this call has returned and `r` is gone, so the id is copied. The
      // request counts as handled when handle() returns, not when the provider answers.
      auto id = r.id;
      sessions->sendMessage(owner, *profile, *data,
                            [weak, serial, id](Result<std::optional<Bytes>, Error> reply) {
                              auto self = weak.lock();
                              if (!self) return;
                              if (!reply) return self->send(serial, error_frame(id, reply.error()));
                              ValueDictionary d;
                              if (*reply) d["reply"] = Value(**reply);
                              self->send(serial, ok_frame(id, std::move(d)));
                            });
      return;
    }
    if (r.op == "notify.post") {
      const std::string* name = string_field(r.body, "name");
      if (name == nullptr || !plain_notification_name(*name)) {
        return reply_error(control_error(ControlErrorCode::badRequest, "bad notification name"));
      }
      if (notificationHandler) notificationHandler(*name);
      return reply_ok({});
    }
    reply_error(control_error(ControlErrorCode::unsupported, "unknown operation"));
  }

  // Shared by the answer to session.status and the status event, so the client finds the same
  // fields in both; "lastError" is left out when there is none.
  static ValueDictionary status_body(const SessionStatus& s) {
    ValueDictionary d;
    d["status"] = Value(static_cast<std::int64_t>(s.status));
    if (s.lastDisconnectError) d["lastError"] = error_to_value(*s.lastDisconnectError);
    return d;
  }

  void broadcastConfiguration(uid_t owner) {
    ValueDictionary e;
    e["event"] = Value("configuration");
    broadcast(e, [owner](const Peer& p) { return may_act_for(p, owner); });
  }
};

ControlServer::ControlServer(Options options, dispatch::Queue& queue, ProfileStore& store,
                             SessionManager& sessions)
    : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  state_->queue = &queue;
  state_->store = &store;
  state_->sessions = &sessions;
  if (!state_->options.authoriser) state_->options.authoriser = std::make_shared<GroupAuthoriser>();
  state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ControlServer::~ControlServer() {
  stop();
}

// Makes, binds and opens the socket, then starts the I/O thread; the error returns all lie before
// the thread exists. Not to be called again before stop(): assigning a new thread over one not yet
// joined ends the process.
Result<void, std::string> ControlServer::start() {
  const auto& path = state_->options.socket;
  // The socket is made under a staging name and renamed into place once it listens with its
  // owner and mode set: whoever finds the socket's name can connect (clients and tests wait for
  // the name, and a connect between bind and listen would be refused as "not running").
  const std::filesystem::path staging = path.native() + ".new";
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The limit applies to the staging name, 4 characters longer than the path: with Linux's 108
  // bytes and the NUL, the path itself may have 103.
  if (staging.native().size() >= sizeof addr.sun_path)
    return err(std::string("socket path too long"));
  std::memcpy(addr.sun_path, staging.c_str(), staging.native().size() + 1);

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  for (const auto& p : {path, staging}) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      // lstat does not follow links, so a symbolic link at either name is an error too, and
      // nothing but a socket is removed.
      if (!S_ISSOCK(st.st_mode)) return err("something that is not a socket is at " + p.string());
      ::unlink(p.c_str());  // left by a daemon that did not end cleanly
    }
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return err(std::string("socket: ") + std::strerror(errno));
  // Nobody but root may connect until owner and mode are set.
  mode_t old = ::umask(0177);
  // bind creates the socket with the mode 0777 less the umask, here 0600. The umask belongs to the
  // whole process, so the old one is put back before the result is looked at.
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0) return err(std::string("bind: ") + std::strerror(bind_errno));
  auto fail = [&](const char* what) {
    std::string why = std::string(what) + ": " + std::strerror(errno);
    ::unlink(staging.c_str());
    return err(std::move(why));
  };
  if (auto gid = group_id(state_->options.group)) {
    // Only root must succeed here: a process run as another user may not give the socket to uid 0
    // and goes on as its owner.
    if (::chown(staging.c_str(), 0, *gid) != 0 && ::geteuid() == 0) return fail("chown");
  }
  ::chmod(staging.c_str(), state_->options.socketMode);
  if (::listen(fd.get(), kListenBacklog) != 0) return fail("listen");
  if (::rename(staging.c_str(), path.c_str()) != 0) return fail("rename");
  state_->listener = std::move(fd);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = false;
  }
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  return {};
}

// Joins the I/O thread before touching what it uses, so the descriptors in its poll set close only
// when it has ended. A second call, or one without a start, returns at the first line. Requests
// still queued find no connection to answer.
void ControlServer::stop() {
  if (!state_->thread.joinable()) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
  }
  state_->poke();
  state_->thread.join();
  std::lock_guard lock(state_->mutex);
  state_->connections.clear();
  state_->queuedTotal = 0;
  state_->listener.reset();
  ::unlink(state_->options.socket.c_str());
}

void ControlServer::broadcastStatus(uid_t owner, const std::string& profile,
                                    const SessionStatus& status) {
  ValueDictionary e = State::status_body(status);
  e["event"] = Value("status");
  e["profile"] = Value(profile);
  state_->broadcast(e, [owner](const Peer& p) { return may_act_for(p, owner); });
}

void ControlServer::broadcastConfiguration(uid_t owner) {
  state_->broadcastConfiguration(owner);
}

void ControlServer::broadcastNotification(const std::string& name) {
  ValueDictionary e;
  e["event"] = Value("notify");
  e["name"] = Value(name);
  state_->broadcast(e, [](const Peer&) { return true; });
}

void ControlServer::setNotificationHandler(std::function<void(const std::string&)> handler) {
  // Set without the lock and read by requests on the daemon's queue, so the call belongs before
  // start() or on that queue.
  state_->notificationHandler = std::move(handler);
}

}  // namespace veskar::ne
