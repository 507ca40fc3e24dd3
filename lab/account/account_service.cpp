// The lab account service: its state folder, its routes and the faults tests script, behind the
// lab HTTPS listener.
#include "lab/account/account_service.h"

#include <sys/stat.h>

#include <condition_variable>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "lab/https_listener.h"
#include "lab/pki.h"
#include "lab/tls_server.h"
#include "platform/base64.h"
#include "platform/random.h"
#include "platform/safe_dir.h"

namespace veskar::lab {
namespace {

namespace fs = std::filesystem;

// TLS 1.3 only: the service's clients refuse anything older anyway.
constexpr const char* kPriority = "NORMAL:-VERS-ALL:+VERS-TLS1.3:%DISABLE_TLS13_COMPAT_MODE";
// File names inside the state folder. Changing one makes a restarted service miss its stored key
// and generate another.
constexpr const char* kIssuerFile = "issuer.pem";
constexpr const char* kSignerFile = "directory.seed";

// A view, not a copy: the string must outlive it. Temporaries passed in the calls below last until
// the write has returned.
std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The issuer and the directory key live in the state folder so that a restarted service keeps
// the keys its relays and clients already trust.
Result<testing::TestIssuer, std::string> load_issuer(const SafeDir& dir) {
  if (auto pem = dir.read(kIssuerFile)) {
    auto issuer = testing::TestIssuer::from_private_key_pem(
        std::string_view(reinterpret_cast<const char*>(pem->data()), pem->size()));
    // A stored key that does not parse ends the start. Generating a new one instead would silently
    // replace the key others rely on.
    if (!issuer) return err(std::string("unreadable ") + kIssuerFile);
    return std::move(*issuer);
  }
  auto issuer = testing::TestIssuer::generate();
  // Saved before it is returned, so the service never runs with a key that a restart would lose.
  if (!dir.write_atomic(kIssuerFile, as_bytes(issuer.private_key_pem()), 0600))
    return err(std::string("cannot write ") + kIssuerFile);
  return issuer;
}

Result<testing::DirectorySigner, std::string> load_signer(const SafeDir& dir) {
  std::array<std::uint8_t, 32> seed{};
  if (auto text = dir.read(kSignerFile)) {
    auto bytes =
        base64_decode(std::string_view(reinterpret_cast<const char*>(text->data()), text->size()));
    // The file holds the seed as Base64 text, which must decode to exactly 32 bytes.
    if (!bytes || bytes->size() != seed.size())
      return err(std::string("unreadable ") + kSignerFile);
    std::copy(bytes->begin(), bytes->end(), seed.begin());
  } else {
    if (!random_bytes(seed)) return err(std::string("no randomness for the directory key"));
    if (!dir.write_atomic(kSignerFile, as_bytes(base64_encode(seed)), 0600))
      return err(std::string("cannot write ") + kSignerFile);
  }
  return testing::DirectorySigner::from_seed(seed);
}

}  // namespace

// Builds the same {"error": code} body the routes use for a refusal.
Fault Fault::error(int status, std::string_view code) {
  return answer(status, nlohmann::json{{"error", code}}.dump());
}

// What the listener's threads share. A connection first passes accept_connection, then each
// request goes to answer, which plays the next scripted fault or calls the routes. The mutex
// guards the stop flag, the fault queues and the request log, and is not held while a fault waits
// or the routes work.
struct AccountService::Server {
  std::shared_ptr<AccountRoutes> routes;

  mutable std::mutex mutex;
  std::condition_variable stop_cv;
  bool stopping = false;
  // Keyed by method and path, such as "GET /v1/directory". Each fault is used once, oldest first.
  std::map<std::string, std::deque<Fault>> faults;
  std::deque<Fault> connection_faults;
  std::vector<HttpRequest> requests;
  std::unique_ptr<HttpsListener> listener;

  ~Server() { stop(); }

  // Can be called again: the service's destructor calls it, then this struct's own, and the second
  // call returns at once.
  void stop() {
    {
      // The flag changes under the mutex so that no waiter can miss the wake-up. The lock ends
      // before the listener is stopped, because waking threads need the mutex to leave their wait.
      std::lock_guard lock(mutex);
      if (stopping) return;
      stopping = true;
    }
    // Stalled connections wake first, so that the listener can join their threads.
    stop_cv.notify_all();
    // Null when the start failed before a listener existed.
    if (listener) listener->stop();
  }

  // Waits `delay` or until the service stops; false when it stopped.
  bool wait(std::chrono::milliseconds delay, bool forever = false) {
    std::unique_lock lock(mutex);
    if (forever) {
      stop_cv.wait(lock, [&] { return stopping; });
      return false;
    }
    // wait_for returns the flag's value, so a delay that runs out gives true and a stop gives
    // false. The condition also absorbs spurious wake-ups.
    return !stop_cv.wait_for(lock, delay, [&] { return stopping; });
  }

  // The caller must hold the mutex.
  std::optional<Fault> take(std::deque<Fault>& queue) {
    if (queue.empty()) return std::nullopt;
    Fault f = std::move(queue.front());
    queue.pop_front();
    return f;
  }

  // Before the handshake: false when a scripted fault stalls or hangs up instead.
  bool accept_connection() {
    std::optional<Fault> first;
    {
      // The lock covers only the queue, so a stalled connection does not block the others or the
      // stop.
      std::lock_guard lock(mutex);
      first = take(connection_faults);
    }
    if (!first) return true;
    // A delay only postpones the hang-up: with 200 ms the connection waits that long and is still
    // refused.
    if (first->delay.count() && !wait(first->delay)) return false;
    if (first->kind == Fault::Kind::stall) wait({}, true);
    return false;  // stall ended by the stop, or a hang-up
  }

  std::optional<HttpResponse> answer(const HttpRequest& request) {
    std::optional<Fault> fault;
    {
      std::lock_guard lock(mutex);
      // Logged before any fault applies, so requests that were stalled or dropped also show up in
      // requests().
      requests.push_back(request);
      // Cuts the query: "/v1/x?a=1" becomes "/v1/x". Without a "?" the whole target is kept.
      const std::string path = request.target.substr(0, request.target.find('?'));
      auto it = faults.find(request.method + " " + path);
      // Device paths end in a key, so a script can use "*" instead. A script for the exact path
      // goes first; its used-up queue stays in the map, hence the test for empty.
      if ((it == faults.end() || it->second.empty()) && path.starts_with("/v1/devices/"))
        it = faults.find(request.method + " /v1/devices/*");
      if (it != faults.end()) fault = take(it->second);
    }
    if (!fault) return routes->handle(request);
    // False means the service is stopping, so no answer is made.
    if (fault->delay.count() && !wait(fault->delay)) return std::nullopt;
    if (fault->kind == Fault::Kind::stall) {
      wait({}, true);
      return std::nullopt;
    }
    if (fault->kind == Fault::Kind::close) return std::nullopt;
    return HttpResponse{fault->status, fault->body, fault->headers, "application/json"};
  }
};

// Loads or creates the lasting state first, then the routes, the TLS identity and finally the
// listener. A failure at any of these steps returns its error.
Result<std::unique_ptr<AccountService>, std::string> AccountService::start(
    AccountServiceOptions options) {
  std::error_code ec;
  fs::create_directories(options.state_dir, ec);
  ::chmod(options.state_dir.c_str(), 0700);
  auto dir = SafeDir::open(options.state_dir);
  if (!dir) return err("cannot open state folder " + options.state_dir.string());
  auto issuer = load_issuer(*dir);
  if (!issuer) return err(issuer.error());
  auto signer = load_signer(*dir);
  if (!signer) return err(signer.error());
  auto book = AccountBook::open({options.state_dir, options.device_slots});
  if (!book) return err(book.error());

  std::unique_ptr<AccountService> service(new AccountService());
  service->book_ = std::move(book).value();
  // Shared with the routes, so directory_public_key() matches the key that signs the directory.
  service->signer_ = std::make_shared<const testing::DirectorySigner>(std::move(signer).value());
  service->routes_ = std::make_shared<AccountRoutes>(
      service->book_, std::make_shared<const testing::TestIssuer>(std::move(issuer).value()),
      options.issuer, service->signer_, options.directory,
      [] { return static_cast<std::uint64_t>(std::time(nullptr)); });

  // Unlike the issuer and directory keys, the CA is made anew at each start, so clients must take
  // the current certificate from this instance.
  auto ca = TestCa::create("VESKAR lab account CA");
  if (!ca) return err(ca.error());
  auto identity = ca->issue_server(options.dns_names, {options.listen_address});
  if (!identity) return err(identity.error());
  auto creds = ServerCredentials::create(*identity);
  if (!creds) return err(creds.error());
  service->ca_pem_ = ca->cert_pem();

  auto server = std::make_shared<Server>();
  // Set before the listener starts, since a request may arrive at once.
  server->routes = service->routes_;
  // The callbacks hold a plain pointer because the server owns the listener; a shared_ptr in them
  // would form a cycle and keep both alive.
  auto listener = HttpsListener::start(
      {.address = options.listen_address,
       .port = options.port,
       .credentials = std::move(creds).value(),
       .priority = options.tls_priority.empty() ? kPriority : options.tls_priority},
      [s = server.get()](const HttpRequest& request) { return s->answer(request); },
      [s = server.get()] { return s->accept_connection(); });
  if (!listener) return err(listener.error());
  server->listener = std::move(listener).value();
  // Read back from the listener, so base_url() gives where it really listens.
  service->host_ = server->listener->host();
  service->port_ = server->listener->port();
  service->server_ = std::move(server);
  return service;
}

AccountService::~AccountService() {
  // Null when start() gave up after creating the service object.
  if (server_) server_->stop();
}

std::string AccountService::base_url() const {
  return "https://" + host_ + ":" + std::to_string(port_) + "/";
}

std::string AccountService::directory_public_key() const {
  return signer_->public_key_base64();
}

std::string AccountService::issuer_keys_json() const {
  std::string out = "[";
  for (const auto& key : routes_->issuer_keys()) {
    // The size is 1 while only "[" is there, so the first key gets no comma and an empty list
    // gives "[]".
    if (out.size() > 1) out += ",";
    out += write_issuer_key(key);
  }
  return out + "]";
}

// Faults for one route queue up, and each request to it uses one. The route has to be written the
// way answer() builds its key, without a query.
void AccountService::script(const std::string& route, Fault fault) {
  std::lock_guard lock(server_->mutex);
  server_->faults[route].push_back(std::move(fault));
}

void AccountService::script_connection(Fault fault) {
  std::lock_guard lock(server_->mutex);
  server_->connection_faults.push_back(std::move(fault));
}

std::size_t AccountService::connections() const {
  return server_->listener->connections();
}

std::vector<HttpRequest> AccountService::requests() const {
  // Copies the log under the lock, so later requests do not change the caller's list.
  std::lock_guard lock(server_->mutex);
  return server_->requests;
}

}  // namespace veskar::lab
