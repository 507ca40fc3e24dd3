// c-ares driven by the caller's Asio executor: its sockets are watched through descriptors that
// never own them (c-ares opens and closes them), its timeouts through one timer.
#include "extension/marked_resolver.h"

#include <ares.h>
#include <netinet/in.h>

#include <cstring>
#include <map>
#include <mutex>

#include "platform/net/dns_configurator.h"

namespace veskar {

namespace {

// Looks up a host's addresses with c-ares and reports one outcome through the executor. `start`
// builds a shared `State`, opens a channel on it and issues the query. c-ares then says which
// sockets it wants watched, `arm` turns that into waits, and a finished wait or timer feeds
// `ares_process_fd` and sets up the next. The reply reaches `answered`, which sorts it into
// addresses or a failure for `finish`. `State` has no lock, so it must be used on the executor
// only. Pending handlers hold weak references and do not keep it alive.
void init_library() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

// systemd-resolved's local stub addresses.
bool is_resolved_stub(const ares_addr_port_node& server) {
  if (server.family != AF_INET) return false;
  std::uint32_t a = ntohl(server.addr.addr4.s_addr);
  return a == 0x7f000035 || a == 0x7f000036;  // 127.0.0.53, 127.0.0.54
}

}  // namespace

struct MarkedResolver::State : std::enable_shared_from_this<MarkedResolver::State> {
  struct Watched {
    std::unique_ptr<asio::posix::stream_descriptor> descriptor;
    bool read = false, write = false;                // what c-ares wants
    bool readWaiting = false, writeWaiting = false;  // what is asked of the executor
  };

  asio::any_io_executor executor;
  net::SocketProtector protect;
  Done done;
  ares_channel channel = nullptr;
  std::map<ares_socket_t, Watched> sockets;
  asio::steady_timer timer;
  // Set once the protector refuses a socket and not reset; `answered` reads it only when there is
  // neither an address nor a definite "no such name".
  bool protectFailed = false;

  State(asio::any_io_executor e, net::SocketProtector p, Done d)
      : executor(e), protect(std::move(p)), done(std::move(d)), timer(e) {}

  // The body runs before the members go, so `sockets` still exists when ares_destroy calls back
  // into `socketState`. An open query also ends in `answered`, with ARES_EDESTRUCTION, which
  // returns without reporting.
  ~State() {
    done = nullptr;
    if (channel) ares_destroy(channel);  // closes its sockets, releasing them here first
  }

  bool open(const MarkedResolverOptions& options, const std::filesystem::path& file) {
    // The server list is read when a channel is initialised, so a second file needs a new channel.
    // Reopen only before a query is issued: destroying the channel would end it without an
    // outcome.
    if (channel) {
      ares_destroy(channel);
      channel = nullptr;
    }
    ares_options o{};
    o.sock_state_cb = &State::socketState;
    o.sock_state_cb_data = this;
    o.timeout = static_cast<int>(options.timeout.count());
    o.tries = options.tries;
    // A named string, because `o` keeps a bare pointer into it until ares_init_options returns.
    std::string path = file.string();
    o.resolvconf_path = path.data();
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_RESOLVCONF;
    if (ares_init_options(&channel, &o, mask) != ARES_SUCCESS) {
      channel = nullptr;
      return false;
    }
    ares_set_socket_callback(channel, &State::socketMade, this);
    return true;
  }

  // Whether every server of the channel is resolved's stub.
  bool onlyResolvedStub() const {
    ares_addr_port_node* servers = nullptr;
    if (ares_get_servers_ports(channel, &servers) != ARES_SUCCESS) return false;
    bool stub = servers != nullptr;
    for (auto* s = servers; s; s = s->next) stub = stub && is_resolved_stub(*s);
    ares_free_data(servers);
    return stub;
  }

  static int socketMade(ares_socket_t fd, int, void* data) {
    auto* self = static_cast<State*>(data);
    // A missing protector counts as a refusal, so no socket is used unprotected by oversight.
    if (self->protect && self->protect(fd)) return 0;
    self->protectFailed = true;
    return -1;  // c-ares closes it and counts the server as failed
  }

  static void socketState(void* data, ares_socket_t fd, int readable, int writable) {
    auto* self = static_cast<State*>(data);
    // Neither direction wanted means c-ares is done with the socket and about to close it.
    if (!readable && !writable) {
      auto it = self->sockets.find(fd);
      if (it == self->sockets.end()) return;
      // Waits still pending end as aborted; the descriptor must not close what c-ares owns.
      it->second.descriptor->release();
      self->sockets.erase(it);
      return;
    }
    auto& w = self->sockets[fd];
    if (!w.descriptor)
      w.descriptor = std::make_unique<asio::posix::stream_descriptor>(self->executor, fd);
    // Dropping an interest does not cancel a wait already pending: it still fires once, and `arm`
    // then does not renew it.
    w.read = readable != 0;
    w.write = writable != 0;
    self->arm(fd);
  }

  // Keeps at most one wait per direction. It may be called again at any time, as the waiting flags
  // stop a second wait from being added.
  void arm(ares_socket_t fd) {
    auto it = sockets.find(fd);
    if (it == sockets.end()) return;
    auto& w = it->second;
    std::weak_ptr<State> weak = weak_from_this();
    // Kept only to compare identities in the handler, not to be dereferenced: the descriptor may
    // be gone by then.
    auto* descriptor = w.descriptor.get();
    auto wait = [&](bool& waiting, asio::posix::descriptor_base::wait_type type, bool reading) {
      waiting = true;
      w.descriptor->async_wait(type, [weak, fd, descriptor, reading](asio::error_code ec) {
        auto self = weak.lock();
        if (!self) return;
        auto it = self->sockets.find(fd);
        // Aborted, or the number already names another socket.
        if (ec == asio::error::operation_aborted || it == self->sockets.end() ||
            it->second.descriptor.get() != descriptor) {
          return;
        }
        (reading ? it->second.readWaiting : it->second.writeWaiting) = false;
        // The flag is cleared before this call because c-ares may re-enter `socketState`, and so
        // `arm`, from inside it. It may also drop the socket, so `it` must not be used afterwards;
        // `arm` looks the number up again.
        ares_process_fd(self->channel, reading ? fd : ARES_SOCKET_BAD,
                        reading ? ARES_SOCKET_BAD : fd);
        self->arm(fd);
        self->schedule();
      });
    };
    if (w.read && !w.readWaiting)
      wait(w.readWaiting, asio::posix::descriptor_base::wait_read, true);
    if (w.write && !w.writeWaiting)
      wait(w.writeWaiting, asio::posix::descriptor_base::wait_write, false);
  }

  // The timer follows c-ares's next timeout.
  void schedule() {
    if (!channel) return;
    timeval limit{};
    timeval* next = ares_timeout(channel, nullptr, &limit);
    // Cancelled even when c-ares has no timeout left, so that an old deadline does not linger.
    timer.cancel();
    if (!next) return;
    timer.expires_after(std::chrono::seconds(next->tv_sec) +
                        std::chrono::microseconds(next->tv_usec));
    std::weak_ptr<State> weak = weak_from_this();
    timer.async_wait([weak](asio::error_code ec) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted) return;
      // With no socket named, c-ares only handles its expired timeouts: it retries, moves to
      // another server or gives up.
      ares_process_fd(self->channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      self->schedule();
    });
  }

  // c-ares calls this once for the query, possibly still inside ares_getaddrinfo, as for a numeric
  // host. Address bytes are copied as they are, in network order; only the port is swapped.
  static void answered(void* data, int status, int, ares_addrinfo* result) {
    auto* self = static_cast<State*>(data);
    Addresses found;
    if (status == ARES_SUCCESS && result) {
      for (auto* node = result->nodes; node; node = node->ai_next) {
        if (node->ai_family == AF_INET && node->ai_addrlen >= sizeof(sockaddr_in)) {
          const auto* a = reinterpret_cast<const sockaddr_in*>(node->ai_addr);
          asio::ip::address_v4::bytes_type b;
          std::memcpy(b.data(), &a->sin_addr, 4);
          found.emplace_back(asio::ip::address_v4(b), ntohs(a->sin_port));
        } else if (node->ai_family == AF_INET6 && node->ai_addrlen >= sizeof(sockaddr_in6)) {
          const auto* a = reinterpret_cast<const sockaddr_in6*>(node->ai_addr);
          asio::ip::address_v6::bytes_type b;
          std::memcpy(b.data(), &a->sin6_addr, 16);
          found.emplace_back(asio::ip::address_v6(b), ntohs(a->sin6_port));
        }
      }
    }
    if (result) ares_freeaddrinfo(result);
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) return;
    Result<Addresses, Failure> outcome = err(Failure::unreachable);
    // The order decides: addresses win over an earlier refused socket, and so does a definite
    // negative. A time-out becomes `protect` if a socket was refused, else `unreachable`.
    if (!found.empty()) {
      outcome = std::move(found);
    } else if (status == ARES_SUCCESS || status == ARES_ENOTFOUND || status == ARES_ENODATA ||
               status == ARES_ENONAME) {
      outcome = err(Failure::notFound);
    } else if (self->protectFailed) {
      outcome = err(Failure::protect);
    }
    self->finish(std::move(outcome));
  }

  // Never inside a c-ares call: the executor runs `done`.
  void finish(Result<Addresses, Failure> outcome) {
    // Taking `done` out makes the first outcome the only one; later calls find it empty and
    // return.
    auto d = std::move(done);
    done = nullptr;
    if (!d) return;
    std::weak_ptr<State> weak = weak_from_this();
    // The lock is only a test and is released before `d` runs, so `d` may itself destroy the
    // resolver.
    asio::post(executor, [weak, d = std::move(d), outcome = std::move(outcome)]() mutable {
      if (weak.lock()) d(std::move(outcome));
    });
  }
};

std::unique_ptr<MarkedResolver> MarkedResolver::start(asio::any_io_executor executor,
                                                      net::SocketProtector protect,
                                                      MarkedResolverOptions options,
                                                      std::string host, std::uint16_t port,
                                                      Done done) {
  init_library();
  auto state = std::make_shared<State>(executor, std::move(protect), std::move(done));
  std::unique_ptr<MarkedResolver> resolver(new MarkedResolver(state));
  bool opened = state->open(options, net::resolver_file_original(options.resolverFile));
  // Without the list file the stub stays in use. If the list exists but cannot be opened, the
  // first channel is already gone and the look-up ends as `setup`.
  if (opened && state->onlyResolvedStub() && std::filesystem::exists(options.resolvedServersFile))
    opened = state->open(options, options.resolvedServersFile);
  // Failure too arrives through `done`, so the caller must keep the returned resolver until then.
  if (!opened) {
    state->finish(err(Failure::setup));
    return resolver;
  }
  ares_addrinfo_hints hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No sorting: it would probe routes with sockets of its own, which nobody marks.
  hints.ai_flags = ARES_AI_NUMERICSERV | ARES_AI_NOSORT;
  const std::string service = std::to_string(port);
  ares_getaddrinfo(state->channel, host.c_str(), service.c_str(), &hints, &State::answered,
                   state.get());
  // Sets the first timeout; later ones follow from the handlers.
  state->schedule();
  return resolver;
}

// `finish` comes first so that `cancelled` claims `done`; the ARES_ECANCELLED that ares_cancel
// then delivers is ignored in `answered`.
void MarkedResolver::cancel() {
  state_->finish(err(Failure::cancelled));
  if (state_->channel) ares_cancel(state_->channel);
}

MarkedResolver::~MarkedResolver() = default;

}  // namespace veskar
