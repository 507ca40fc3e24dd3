// Interoperability: our QUIC and HTTP/3 client completes a request against caddy serving HTTP/3
// on loopback with its internal CA. Skips when caddy is not installed.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "transport/h3/client_connection.h"

// Runs one GET against a real caddy process and checks the status, the body and that SETTINGS
// arrived. The test picks a port, lets Caddy write a config and spawn the server in its own
// temporary directory, and waits until the root certificate is on disk and TCP answers. The get
// coroutine then trusts that certificate, connects and reports through an Outcome. Caddy is a
// scope guard, so the process and its directory go away on any exit from the test body, failed
// assertions included.
extern char** environ;

namespace veskar::h3 {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::optional<std::string> find_caddy() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "caddy";
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return std::nullopt;
}

// Port 0 lets the system choose a TCP port, and the UDP socket then claims the same number,
// throwing if it is taken. Both sockets close on return, which frees the number for caddy.
unsigned short free_port() {
  // The same port number serves caddy's TCP and UDP listeners.
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  asio::ip::udp::socket probe(
      io, {asio::ip::make_address("127.0.0.1"), acceptor.local_endpoint().port()});
  return acceptor.local_endpoint().port();
}

class Caddy {
 public:
  Caddy(const std::string& binary, unsigned short port) : port_(port) {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directories.
    dir_ = fs::temp_directory_path() / ("veskar-caddy-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before caddy is spawned to read it.
    std::ofstream(dir_ / "Caddyfile") << "{\n"
                                         "  admin off\n"
                                         "  skip_install_trust\n"
                                         "  local_certs\n"
                                         "  auto_https disable_redirects\n"
                                         "  storage file_system "
                                      << (dir_ / "data").string()
                                      << "\n"
                                         "  servers {\n    protocols h1 h2 h3\n  }\n"
                                         "}\n"
                                         "https://localhost:"
                                      << port
                                      << " {\n"
                                         "  bind 127.0.0.1\n"
                                         "  respond \"hello over h3\" 200\n"
                                         "}\n";
    std::string caddyfile = (dir_ / "Caddyfile").string();
    // HOME and XDG_DATA_HOME point into the temporary directory, so caddy keeps its state there
    // and not in the user's home. These strings must outlive the spawn call, as envp holds bare
    // pointers into them.
    std::string home = "HOME=" + dir_.string();
    std::string xdg = "XDG_DATA_HOME=" + (dir_ / "xdg").string();
    const char* argv[] = {binary.c_str(),    "run",  "--adapter", "caddyfile", "--config",
                          caddyfile.c_str(), nullptr};
    const char* envp[] = {home.c_str(), xdg.c_str(), "PATH=/usr/bin:/bin", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    std::string log = (dir_ / "caddy.log").string();
    // Order matters: descriptor 1 is opened on the log first, then 2 is duplicated from it, so
    // both outputs share one file and one offset.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, binary.c_str(), &actions, nullptr, const_cast<char**>(argv),
                    const_cast<char**>(envp)) != 0) {
      // After a failed spawn the pid is unspecified, so it goes back to the value that running()
      // and the destructor treat as no process.
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Caddy() {
    // The guard matters because kill with -1 would signal every process we may signal. Waiting
    // reaps the child and ensures it has stopped writing before its directory is removed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    // The error_code overload keeps a failed cleanup from throwing out of the destructor.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  // Tells that the spawn succeeded, not that caddy is serving; wait_ready covers that.
  bool running() const { return pid_ > 0; }
  // Follows the `storage file_system` directory set in the Caddyfile; change both together.
  fs::path root_certificate() const {
    return dir_ / "data" / "pki" / "authorities" / "local" / "root.crt";
  }
  std::string log() const {
    std::ifstream in(dir_ / "caddy.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Waits until the certificate exists and the TCP listener answers (UDP opens alongside).
  bool wait_ready(std::chrono::seconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (fs::exists(root_certificate())) {
        asio::io_context io;
        asio::ip::tcp::socket s(io);
        // With an error_code a refused connection is just another round of polling, not an
        // exception.
        asio::error_code ec;
        s.connect({asio::ip::make_address("127.0.0.1"), port_}, ec);
        if (!ec) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

 private:
  unsigned short port_;
  fs::path dir_;
  pid_t pid_ = -1;
};

// An empty `error` means the whole exchange went through; otherwise it names the step that failed
// and later fields keep their defaults.
struct Outcome {
  std::string error;
  int status = 0;
  std::string body;
  std::optional<Settings> settings;
};

// Arguments are taken by value so that they live in the coroutine frame across suspensions.
asio::awaitable<Outcome> get(std::string root, unsigned short port) {
  Outcome out;
  auto executor = co_await asio::this_coro::executor;
  asio::ip::udp::socket socket(executor, {asio::ip::make_address("0.0.0.0"), 0});
  quic::ClientOptions options;
  options.server_name = "localhost";
  std::ifstream in(root);
  std::string pem{std::istreambuf_iterator<char>(in), {}};
  auto config = tls::client_config(tls::RootStore{false, {pem}}, "h3");
  if (!config) {
    out.error = config.error();
    co_return out;
  }
  options.tls_config = *config;
  auto conn = ClientConnection::start(std::move(socket),
                                      {asio::ip::make_address("127.0.0.1"), port}, options);
  if (!conn) {
    out.error = conn.error().text;
    co_return out;
  }
  auto c = *conn;
  if (auto r = co_await c->ready(); !r) {
    out.error = "ready: " + r.error();
    co_return out;
  }
  out.settings = c->peer_settings();
  std::string authority = "localhost:" + std::to_string(port);
  // The last argument ends our side with the headers, as this GET has no body.
  auto id = c->send_request({{":method", "GET"},
                             {":scheme", "https"},
                             {":authority", authority},
                             {":path", "/"},
                             {"user-agent", "veskar-test"}},
                            true);
  if (!id) {
    out.error = "request: " + id.error();
    co_return out;
  }
  auto response = co_await c->response(*id);
  if (!response) {
    out.error = "response: " + response.error();
    co_return out;
  }
  out.status = response->status;
  // Drain first, then wait: if the end arrived along with the last chunk, the second stream_done
  // check skips a wait that nothing might wake.
  while (!c->stream_done(*id)) {
    while (auto chunk = c->take_data(*id)) out.body.append(chunk->begin(), chunk->end());
    if (!c->stream_done(*id) && !co_await c->waker().wait()) break;
  }
  while (auto chunk = c->take_data(*id)) out.body.append(chunk->begin(), chunk->end());
  c->close(0);
  co_return out;
}

TEST(H3CaddyInterop, GetOverHttp3) {
  auto binary = find_caddy();
  if (!binary) GTEST_SKIP() << "caddy is not installed";
  unsigned short port = free_port();
  Caddy caddy(*binary, port);
  ASSERT_TRUE(caddy.running());
  ASSERT_TRUE(caddy.wait_ready(30s)) << caddy.log();

  // The UDP listener may trail the TCP one by a moment: a few attempts, each with a deadline.
  Outcome outcome;
  // Five attempts of at most 10 s plus a 500 ms pause bound this loop to about 52.5 s.
  for (int attempt = 0; attempt < 5; ++attempt) {
    asio::io_context io;
    std::optional<Outcome> result;
    asio::co_spawn(io, get(caddy.root_certificate().string(), port),
                   [&](std::exception_ptr e, Outcome o) {
                     if (e) o.error = "exception";
                     result = std::move(o);
                   });
    // Returns early once the coroutine finishes. An empty result afterwards means it was still
    // suspended at the deadline, and destroying `io` drops it.
    io.run_for(10s);
    if (!result) {
      result.emplace();
      result->error = "timed out";
    }
    outcome = *result;
    if (outcome.error.empty()) break;
    std::this_thread::sleep_for(500ms);
  }
  ASSERT_EQ(outcome.error, "") << caddy.log();
  EXPECT_EQ(outcome.status, 200);
  EXPECT_EQ(outcome.body, "hello over h3");
  EXPECT_TRUE(outcome.settings);  // caddy's SETTINGS passed our checks
}

}  // namespace
}  // namespace veskar::h3
