// Control socket: one I/O thread for all connections; requests handled on the daemon's queue.
#include "platform/ne/control_server.h"

#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/log.h"
#include "platform/ne/frame.h"
#include "platform/unique_fd.h"

namespace veskar::ne {
namespace {

// Answers and events queued for a peer that does not read; past this the peer is dropped.
constexpr std::size_t kMaxOutbox = 8 * 1024 * 1024;
// Connections served at once; more are closed at accept.
constexpr std::size_t kMaxConnections = 256;
// Longest notification name a client may post.
constexpr std::size_t kMaxNotificationName = 200;
constexpr mode_t kSocketMode = 0660;

const log::Logger& logger() {
  static const log::Logger l("com.veskar.tunneld", "control");
  return l;
}

std::optional<gid_t> group_id(const std::string& name) {
  std::vector<char> buf(16384);
  group g{};
  group* out = nullptr;
  if (::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return std::nullopt;
  }
  return out->gr_gid;
}

// The kernel's credentials of the peer process, supplementary groups included.
Peer peer_of(int fd, const std::string& group) {
  Peer peer;
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return peer;
  peer.uid = cred.uid;
  peer.gid = cred.gid;
  peer.pid = cred.pid;
  peer.root = cred.uid == 0;
  auto wanted = group_id(group);
  if (!wanted) return peer;
  if (cred.gid == *wanted) {
    peer.member = true;
    return peer;
  }
  std::vector<gid_t> groups(64);
  for (int attempt = 0; attempt < 4; ++attempt) {
    socklen_t size = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &size) == 0) {
      groups.resize(size / sizeof(gid_t));
      for (gid_t g : groups) {
        if (g == *wanted) peer.member = true;
      }
      return peer;
    }
    if (errno != ERANGE) return peer;
    groups.resize(size / sizeof(gid_t) + 16);
  }
  return peer;
}

bool plain_notification_name(const std::string& name) {
  if (name.empty() || name.size() > kMaxNotificationName) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct Connection {
  std::uint64_t serial = 0;
  UniqueFd fd;
  Peer peer;
  FrameReader reader;
  std::string outbox;
  bool subscribed = false;
  bool closing = false;  // close once the outbox is flushed
};

}  // namespace

struct ControlServer::State : std::enable_shared_from_this<ControlServer::State> {
  Options options;
  dispatch::Queue* queue = nullptr;
  ProfileStore* store = nullptr;
  SessionManager* sessions = nullptr;
  std::function<void(const std::string&)> notificationHandler;

  std::mutex mutex;
  std::map<std::uint64_t, Connection> connections;
  std::uint64_t nextSerial = 1;
  UniqueFd listener;
  UniqueFd wake;
  bool stopping = false;
  std::thread thread;

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Under the lock.
  void queue_frame(Connection& c, const ValueDictionary& frame) {
    if (c.closing) return;
    std::string bytes = encode_frame(frame);
    if (c.outbox.size() + bytes.size() > kMaxOutbox) {
      logger().warn("peer pid " + std::to_string(c.peer.pid) + " does not read; dropped");
      c.outbox.clear();
      c.closing = true;
      return;
    }
    c.outbox += bytes;
  }

  void send(std::uint64_t serial, const ValueDictionary& frame, bool close_after = false) {
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(serial);
      if (it == connections.end()) return;
      queue_frame(it->second, frame);
      if (close_after) it->second.closing = true;
    }
    poke();
  }

  void broadcast(const ValueDictionary& event, const std::function<bool(const Peer&)>& may_see) {
    {
      std::lock_guard lock(mutex);
      for (auto& [serial, c] : connections) {
        if (c.subscribed && c.peer.allowed() && may_see(c.peer)) queue_frame(c, event);
      }
    }
    poke();
  }

  // --- I/O thread ---

  void run() {
    std::vector<pollfd> fds;
    std::vector<std::uint64_t> serials;
    for (;;) {
      fds.clear();
      serials.clear();
      fds.push_back({wake.get(), POLLIN, 0});
      fds.push_back({listener.get(), POLLIN, 0});
      {
        std::lock_guard lock(mutex);
        if (stopping) return;
        for (auto it = connections.begin(); it != connections.end();) {
          Connection& c = it->second;
          if (c.closing && c.outbox.empty()) {
            it = connections.erase(it);  // closes the descriptor
            continue;
          }
          short events = c.closing ? 0 : POLLIN;
          if (!c.outbox.empty()) events |= POLLOUT;
          fds.push_back({c.fd.get(), events, 0});
          serials.push_back(it->first);
          ++it;
        }
      }
      if (::poll(fds.data(), fds.size(), -1) < 0) {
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
    std::lock_guard lock(mutex);
    if (connections.size() >= kMaxConnections) {
      logger().warn("too many control connections; one refused");
      return;
    }
    Connection c;
    c.serial = nextSerial++;
    c.fd = std::move(fd);
    c.peer = peer;
    connections.emplace(c.serial, std::move(c));
  }

  void service(std::uint64_t serial, short revents) {
    std::vector<ValueDictionary> frames;
    Peer peer;
    {
      std::lock_guard lock(mutex);
      auto it = connections.find(serial);
      if (it == connections.end()) return;
      Connection& c = it->second;
      peer = c.peer;
      if (revents & POLLOUT) flush(c);
      if (revents & (POLLERR | POLLNVAL)) {
        connections.erase(it);
        return;
      }
      if ((revents & (POLLIN | POLLHUP)) && !c.closing) {
        std::uint8_t buf[65536];
        ssize_t got = ::recv(c.fd.get(), buf, sizeof buf, 0);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          connections.erase(it);
          return;
        }
        if (got < 0) return;
        auto status = c.reader.feed(std::span(buf, static_cast<std::size_t>(got)), frames);
        if (status != FrameReader::Status::ok) {
          const char* why =
              status == FrameReader::Status::oversized ? "frame too large" : "malformed frame";
          logger().warn(std::string("control: ") + why + " from pid " + std::to_string(peer.pid));
          queue_frame(c, error_frame(0, control_error(ControlErrorCode::badRequest, why)));
          c.closing = true;
          frames.clear();  // nothing after a bad frame is acted on
        }
      }
    }
    for (auto& frame : frames) {
      auto request = parse_request(frame);
      if (!request) {
        send(serial, error_frame(0, request.error()), true);
        return;
      }
      // Parse, check the peer, then act: a refused peer's request never reaches the queue.
      if (!peer.allowed()) {
        logger().warn("control: refused uid " + std::to_string(peer.uid));
        send(serial,
             error_frame(request->id, control_error(ControlErrorCode::refused,
                                                    "not allowed to control the tunnel service")),
             true);
        return;
      }
      std::weak_ptr<State> weak = shared_from_this();
      queue->async([weak, serial, peer, request = std::move(request).value()] {
        if (auto self = weak.lock()) self->handle(serial, peer, request);
      });
    }
  }

  // Under the lock.
  void flush(Connection& c) {
    while (!c.outbox.empty()) {
      ssize_t n = ::send(c.fd.get(), c.outbox.data(), c.outbox.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) {
          c.outbox.clear();
          c.closing = true;
        }
        return;
      }
      c.outbox.erase(0, static_cast<std::size_t>(n));
    }
  }

  // --- requests, on the daemon's queue ---

  void handle(std::uint64_t serial, const Peer& peer, const Request& r) {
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
  state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

ControlServer::~ControlServer() {
  stop();
}

Result<void, std::string> ControlServer::start() {
  const auto& path = state_->options.socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof addr.sun_path) return err(std::string("socket path too long"));
  std::memcpy(addr.sun_path, path.c_str(), path.native().size() + 1);

  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return err("something that is not a socket is at " + path.string());
    ::unlink(path.c_str());  // left by a daemon that did not end cleanly
  }
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return err(std::string("socket: ") + std::strerror(errno));
  // Nobody but root may connect until owner and mode are set.
  mode_t old = ::umask(0177);
  int rc = ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int bind_errno = errno;
  ::umask(old);
  if (rc != 0) return err(std::string("bind: ") + std::strerror(bind_errno));
  if (auto gid = group_id(state_->options.group)) {
    if (::chown(path.c_str(), 0, *gid) != 0 && ::geteuid() == 0) {
      return err(std::string("chown: ") + std::strerror(errno));
    }
  }
  ::chmod(path.c_str(), kSocketMode);
  if (::listen(fd.get(), 64) != 0) return err(std::string("listen: ") + std::strerror(errno));
  state_->listener = std::move(fd);
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = false;
  }
  state_->thread = std::thread([s = state_.get()] { s->run(); });
  return {};
}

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
  state_->notificationHandler = std::move(handler);
}

}  // namespace veskar::ne
