// The control socket client: one connection, a reader thread, completions on the executor.
#include "platform/ne/client.h"

#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "platform/ne/frame.h"
#include "platform/notify.h"
#include "platform/unique_fd.h"

namespace veskar::ne {
namespace {

// Pause between attempts to get a subscription back after the daemon went away.
constexpr int kReconnectMillis = 1000;
// After the daemon refused this user, a subscription is not renewed by itself for this long: each
// attempt may cost the daemon a question to polkit. A call of the application's tries at once.
constexpr auto kRefusedPause = std::chrono::seconds(30);

bool is_refusal(const Error& e) {
  return e.domain == kControlErrorDomain &&
         e.code == static_cast<std::int64_t>(ControlErrorCode::refused);
}

Error unreachable(std::string why) {
  return control_error(ControlErrorCode::unreachable, std::move(why));
}

// The connection; on failure `error` holds connect's errno (0 when it never got that far).
UniqueFd connect_to(const std::filesystem::path& path, int& error) {
  error = 0;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  // The terminating NUL must fit too: with the 108 bytes Linux gives sun_path, a path of 107 bytes
  // passes and one of 108 is turned away here. `error` then stays 0, which callers report as a
  // missing service.
  if (p.size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fd;
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // Taken at once: the return destroys `fd`, and the close may overwrite errno.
    error = errno;
    return UniqueFd();
  }
  return fd;
}

// Returns once the whole buffer is out or the socket fails. A stream socket may take part of it:
// of 100 bytes with 60 taken, the next round sends the remaining 40 from offset 60. MSG_NOSIGNAL
// turns a peer that has gone into an EPIPE error where SIGPIPE would end the process. On false,
// part of a frame may already be out, so the stream cannot be used further.
bool send_all(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

using FrameHandler = std::function<void(Result<ValueDictionary, Error>)>;

}  // namespace

std::filesystem::path control_socket_path() {
  const char* env = std::getenv(kControlSocketVariable);
  if (env != nullptr && *env != '\0') return env;
  return kDefaultControlSocket;
}

// Shared by the caller's threads and the reader thread. `mutex` guards the connection, the pending
// map and the subscription flags; methods named _locked expect it held, and it is not recursive.
// Several of them hand blocks to the executor while holding it, so an executor that ran a block
// inline would deadlock once that block called the client.
struct Client::State {
  Executor executor;
  std::filesystem::path socket;
  std::mutex mutex;
  UniqueFd fd;  // closed only by the reader thread
  UniqueFd wake;
  // Starts at 1 because a frame with id 0 speaks of the whole connection.
  std::int64_t next_id = 1;
  std::map<std::int64_t, FrameHandler> pending;
  std::function<void(const Event&)> events;
  bool subscribed = false;
  bool closing = false;
  int connectError = 0;  // of the last failed connect
  // A subscribe went out, or was asked for while the daemon was away: the next is a renewal.
  bool subscriptionSent = false;
  std::optional<std::chrono::steady_clock::time_point> refusedAt;
  std::thread reader;

  void post(std::function<void()> block) { executor(std::move(block)); }

  void poke() {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake.get(), &one, sizeof one);
  }

  // Under the lock. A new connection says hello first: the service closes one that has not
  // said it within its limit. A subscribed client then subscribes on it again, whichever call
  // made the connection.
  bool ensure_connected() {
    if (fd) return true;
    fd = connect_to(socket, connectError);
    if (!fd) {
      // The socket's own permissions turned this user away, which pauses automatic renewal just as
      // a refusal sent by the daemon does.
      if (connectError == EACCES || connectError == EPERM)
        refusedAt = std::chrono::steady_clock::now();
      return false;
    }
    if (!reader.joinable()) reader = std::thread([this] { run(); });
    // An already running reader may be polling the wake descriptor alone; this makes it go round
    // and add the new connection.
    poke();
    ValueDictionary hello;
    hello["op"] = Value("hello");
    send_locked(std::move(hello), [](Result<ValueDictionary, Error>) {});
    if (subscribed) send_subscribe_locked();
    return true;
  }

  // Under the lock, on a connection. A renewal has the application read everything anew: what
  // happened while away is unknown.
  void send_subscribe_locked() {
    ValueDictionary body;
    body["op"] = Value("subscribe");
    const bool renewal = subscriptionSent;
    subscriptionSent = true;
    // The first subscription stays quiet on success, while a renewal hands the handler a
    // configuration event made up here. `renewal` is captured by value because subscriptionSent is
    // already true by the time the answer comes.
    send_locked(std::move(body), [renewal, handler = events](Result<ValueDictionary, Error> r) {
      if (!r || !handler || !renewal) return;
      Event e;
      e.kind = Event::Kind::configuration;
      handler(e);
    });
  }

  // Under the lock, on a connection: sends a request; the handler gets the answer frame or an
  // error.
  void send_locked(ValueDictionary body, FrameHandler handler) {
    std::int64_t id = next_id++;
    body["id"] = Value(id);
    // Entered before the send: if the send fails, the handler is already among those the reader
    // fails, and no second error path is needed here.
    pending.emplace(id, std::move(handler));
    if (!send_all(fd.get(), encode_frame(body))) {
      // The reader sees the shutdown, closes and fails what is pending, this request included.
      ::shutdown(fd.get(), SHUT_RDWR);
    }
  }

  // Under the lock: sends a request; the handler gets the answer frame or an error.
  void call_locked(ValueDictionary body, FrameHandler handler) {
    if (closing || !ensure_connected()) {
      // A socket this user may not open is a refusal, not a missing service.
      const bool refused = !closing && (connectError == EACCES || connectError == EPERM);
      post([handler = std::move(handler), refused] {
        handler(err(refused ? control_error(ControlErrorCode::refused,
                                            "not allowed to open the tunnel service's socket")
                            : unreachable("the tunnel service is not running")));
      });
      return;
    }
    send_locked(std::move(body), std::move(handler));
  }

  void call(std::string op, ValueDictionary body, FrameHandler handler) {
    body["op"] = Value(std::move(op));
    std::lock_guard lock(mutex);
    call_locked(std::move(body), std::move(handler));
  }

  // Posts the error to each waiting handler and empties the map, so a late answer with one of
  // these ids finds nothing and no handler is called twice.
  void fail_pending_locked(const Error& error) {
    for (auto& [id, handler] : pending) {
      post([handler = std::move(handler), error] { handler(err(error)); });
    }
    pending.clear();
  }
  void fail_pending_locked(const std::string& why) { fail_pending_locked(unreachable(why)); }

  // Runs on the reader thread without the lock, which it takes itself where needed. A frame with
  // an "event" field is a broadcast; any other is sorted by its id: 0 concerns the connection, a
  // known id completes its request, an unknown one is ignored.
  void deliver(ValueDictionary frame) {
    if (const std::string* event = string_field(frame, "event")) {
      Event e;
      if (*event == "status") {
        e.kind = Event::Kind::status;
        if (const std::string* id = string_field(frame, "profile")) e.profile = *id;
        auto status = integer_field(frame, "status");
        // Checked before the cast to Status: 0 to 5 pass, while a missing value or a 6 drops the
        // whole event.
        if (!status || *status < 0 || *status > 5) return;
        e.status.status = static_cast<Status>(*status);
        auto it = frame.find("lastError");
        if (it != frame.end()) e.status.lastDisconnectError = error_from_value(it->second);
      } else if (*event == "configuration") {
        e.kind = Event::Kind::configuration;
      } else if (*event == "notify") {
        e.kind = Event::Kind::notify;
        const std::string* name = string_field(frame, "name");
        if (name == nullptr) return;
        e.name = *name;
        // The daemon's posts that this process could not see in the shared container.
        notify::deliver(e.name);
      } else {
        return;  // newer daemon, unknown event
      }
      std::lock_guard lock(mutex);
      if (events) post([handler = events, e] { handler(e); });
      return;
    }
    auto id = integer_field(frame, "id");
    if (!id) return;
    if (*id == 0) {
      // About the connection, not one request (a refused peer, a limit, a bad frame): every
      // request on it fails so; the service closes it.
      auto error = frame.find("error");
      if (error == frame.end()) return;
      auto e = error_from_value(error->second);
      std::lock_guard lock(mutex);
      // Starts the pause on automatic renewal. The refusal arrives on a connection that opened
      // without trouble, so connect's errno could not show it.
      if (e && is_refusal(*e)) refusedAt = std::chrono::steady_clock::now();
      fail_pending_locked(e ? *e : control_error(ControlErrorCode::badRequest, "malformed error"));
      return;
    }
    FrameHandler handler;
    {
      std::lock_guard lock(mutex);
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      handler = std::move(it->second);
      pending.erase(it);
    }
    // An answer with neither "error" nor "ok" counts as success with an empty dictionary;
    // operations that cannot do without a field check for it themselves.
    Result<ValueDictionary, Error> answer = ValueDictionary{};
    auto error = frame.find("error");
    if (error != frame.end()) {
      auto e = error_from_value(error->second);
      answer = err(e ? *e : control_error(ControlErrorCode::badRequest, "malformed error"));
    } else if (const ValueDictionary* ok = dictionary_field(frame, "ok")) {
      answer = *ok;
    }
    post([handler = std::move(handler), answer = std::move(answer)] { handler(answer); });
  }

  // Reader thread: frames in, reconnection of a subscription.
  void run() {
    // Holds the bytes of a frame that arrived in part until a later recv completes it.
    FrameReader frames;
    for (;;) {
      int current = -1;
      bool want_reconnect = false;
      {
        std::lock_guard lock(mutex);
        if (closing) return;
        // Used below without the lock: this thread alone closes the descriptor, so it stays open
        // through the poll and the recv.
        current = fd.get();
        want_reconnect = current < 0 && subscribed;
      }
      pollfd fds[2] = {{wake.get(), POLLIN, 0}, {current, POLLIN, 0}};
      // Connected, or idle without a subscription, the wait has no end and relies on data or a
      // poke. Only a subscribed client without a connection wakes by itself, after 1000 ms.
      int timeout = current >= 0 ? -1 : (want_reconnect ? kReconnectMillis : -1);
      int rc = ::poll(fds, current >= 0 ? 2 : 1, timeout);
      if (rc < 0 && errno != EINTR) return;
      if (fds[0].revents != 0) {
        std::uint64_t v;
        // Resets the eventfd's counter; left unread, it would make the following polls return at
        // once.
        [[maybe_unused]] auto n = ::read(wake.get(), &v, sizeof v);
      }
      if (current < 0) {
        // Only a wait that ran its full time leads to an attempt. A poke or a signal goes round
        // again, so pokes do not speed up the retries.
        if (rc == 0 && want_reconnect) resubscribe();
        continue;
      }
      if (fds[1].revents == 0) continue;
      std::uint8_t buf[65536];
      ssize_t got = ::recv(current, buf, sizeof buf, 0);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      std::vector<ValueDictionary> out;
      bool broken = got <= 0 || frames.feed(std::span(buf, static_cast<std::size_t>(got)), out) !=
                                    FrameReader::Status::ok;
      // Delivered before the failure below, so a request whose answer came in the same read gets
      // that answer and not the broken-connection error.
      for (auto& frame : out) deliver(std::move(frame));
      if (broken) {
        // A half-received frame of the old connection must not be joined to the first bytes of the
        // next.
        frames = FrameReader();
        std::lock_guard lock(mutex);
        fd.reset();
        fail_pending_locked("the connection to the tunnel service broke");
      }
    }
  }

  void resubscribe() {
    std::lock_guard lock(mutex);
    if (closing || !subscribed || fd) return;
    // With a refusal at second 0, the reader's attempts, about one a second, end here until 30 s
    // have passed. A call of the application's does not go through this check.
    if (refusedAt && std::chrono::steady_clock::now() - *refusedAt < kRefusedPause) return;
    ensure_connected();  // subscribes again once connected
  }
};

Client::Client(Executor executor, std::filesystem::path socket)
    : state_(std::make_shared<State>()) {
  state_->executor = std::move(executor);
  state_->socket = std::move(socket);
  state_->wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
}

// The order matters: `closing` is set under the lock, so no later call or renewal connects; the
// shutdown and the poke end the reader's wait; and only after the join, when no answer can be
// delivered any more, are the remaining handlers failed. The reader thread cannot be the one to
// destroy the client, as it would join itself.
Client::~Client() {
  {
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    if (state_->fd) ::shutdown(state_->fd.get(), SHUT_RDWR);
    state_->poke();
  }
  if (state_->reader.joinable()) state_->reader.join();
  std::lock_guard lock(state_->mutex);
  state_->fail_pending_locked("the client was closed");
}

namespace {

std::optional<Error> just_error(const Result<ValueDictionary, Error>& r) {
  if (r) return std::nullopt;
  return r.error();
}

}  // namespace

// Missing fields do not fail the call: protocol becomes 0, the strings stay empty and uid becomes
// -1 cast to uid_t, which is not a valid user id.
void Client::hello(std::function<void(Result<Hello, Error>)> done) {
  state_->call("hello", {}, [done = std::move(done)](Result<ValueDictionary, Error> r) {
    if (!r) return done(err(r.error()));
    Hello h;
    h.protocol = integer_field(*r, "protocol").value_or(0);
    if (const auto* s = string_field(*r, "build")) h.build = *s;
    if (const auto* s = string_field(*r, "short")) h.shortVersion = *s;
    h.uid = static_cast<uid_t>(integer_field(*r, "uid").value_or(-1));
    done(h);
  });
}

void Client::loadProfiles(ProfileKind kind,
                          std::function<void(Result<std::vector<Profile>, Error>)> done) {
  ValueDictionary body;
  body["kind"] = Value(std::string(kind_name(kind)));
  state_->call(
      "profiles.load", std::move(body), [done = std::move(done)](Result<ValueDictionary, Error> r) {
        if (!r) return done(err(r.error()));
        std::vector<Profile> out;
        auto it = r->find("profiles");
        if (it == r->end() || !it->second.isArray()) {
          return done(err(control_error(ControlErrorCode::badRequest, "no profiles")));
        }
        // All or nothing: one malformed entry fails the whole load instead of handing over a
        // shortened list. An empty array is a success with no profiles.
        for (const auto& item : *it->second.asArray()) {
          auto p = profile_from_value(item);
          if (!p) {
            return done(err(control_error(ControlErrorCode::badRequest, "malformed profile")));
          }
          out.push_back(std::move(*p));
        }
        done(std::move(out));
      });
}

void Client::saveProfile(const Profile& profile, std::function<void(Result<Profile, Error>)> done) {
  ValueDictionary body;
  body["profile"] = profile_to_value(profile);
  state_->call(
      "profiles.save", std::move(body), [done = std::move(done)](Result<ValueDictionary, Error> r) {
        if (!r) return done(err(r.error()));
        auto it = r->find("profile");
        std::optional<Profile> p;
        if (it != r->end()) p = profile_from_value(it->second);
        if (!p) return done(err(control_error(ControlErrorCode::badRequest, "malformed profile")));
        done(std::move(*p));
      });
}

void Client::removeProfile(const std::string& identifier,
                           std::function<void(std::optional<Error>)> done) {
  ValueDictionary body;
  body["profile"] = Value(identifier);
  state_->call("profiles.remove", std::move(body),
               [done = std::move(done)](Result<ValueDictionary, Error> r) { done(just_error(r)); });
}

void Client::startSession(const std::string& identifier, std::optional<ValueDictionary> options,
                          std::function<void(std::optional<Error>)> done) {
  ValueDictionary body;
  body["profile"] = Value(identifier);
  if (options) body["options"] = Value(std::move(*options));
  state_->call("session.start", std::move(body),
               [done = std::move(done)](Result<ValueDictionary, Error> r) { done(just_error(r)); });
}

void Client::stopSession(const std::string& identifier,
                         std::function<void(std::optional<Error>)> done) {
  ValueDictionary body;
  body["profile"] = Value(identifier);
  state_->call("session.stop", std::move(body),
               [done = std::move(done)](Result<ValueDictionary, Error> r) { done(just_error(r)); });
}

void Client::sessionStatus(const std::string& identifier,
                           std::function<void(Result<SessionStatus, Error>)> done) {
  ValueDictionary body;
  body["profile"] = Value(identifier);
  state_->call("session.status", std::move(body),
               [done = std::move(done)](Result<ValueDictionary, Error> r) {
                 if (!r) return done(err(r.error()));
                 auto status = integer_field(*r, "status");
                 if (!status || *status < 0 || *status > 5) {
                   return done(err(control_error(ControlErrorCode::badRequest, "bad status")));
                 }
                 SessionStatus s;
                 s.status = static_cast<Status>(*status);
                 auto it = r->find("lastError");
                 if (it != r->end()) s.lastDisconnectError = error_from_value(it->second);
                 done(s);
               });
}

void Client::sendProviderMessage(const std::string& identifier, Bytes message,
                                 std::function<void(Result<std::optional<Bytes>, Error>)> done) {
  ValueDictionary body;
  body["profile"] = Value(identifier);
  body["data"] = Value(std::move(message));
  state_->call("provider.message", std::move(body),
               [done = std::move(done)](Result<ValueDictionary, Error> r) {
                 if (!r) return done(err(r.error()));
                 std::optional<Bytes> reply;
                 if (const Bytes* b = data_field(*r, "reply")) reply = *b;
                 done(std::move(reply));
               });
}

void Client::postNotification(const std::string& name,
                              std::function<void(std::optional<Error>)> done) {
  ValueDictionary body;
  body["name"] = Value(name);
  state_->call("notify.post", std::move(body),
               [done = std::move(done)](Result<ValueDictionary, Error> r) {
                 // The one completion that may be left empty; the others are called without a
                 // check.
                 if (done) done(just_error(r));
               });
}

void Client::subscribe(std::function<void(const Event&)> handler) {
  std::lock_guard lock(state_->mutex);
  state_->events = std::move(handler);
  // Replacing the handler needs no new request: the daemon sends events per connection, and the
  // new handler is used from the next event on.
  if (state_->subscribed) return;
  state_->subscribed = true;
  if (state_->fd) {
    // ensure_connected() would return at once on an open connection, so the request is sent here.
    // In the branch below it connects and, as `subscribed` is already set, subscribes by itself.
    state_->send_subscribe_locked();
  } else if (!state_->closing && !state_->ensure_connected()) {
    // The subscription that first gets through is a renewal.
    state_->subscriptionSent = true;
  }
  // Without a daemon now, the reader keeps trying.
  if (!state_->reader.joinable()) state_->reader = std::thread([s = state_.get()] { s->run(); });
  // Lets a reader that is waiting without a time limit see that it now has a subscription to
  // renew.
  state_->poke();
}

}  // namespace veskar::ne
