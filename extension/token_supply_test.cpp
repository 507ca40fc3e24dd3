// The token client against the lab account service over real TLS on loopback: batches into a
// core's pool, the gate, issuer-key fail-over, refusals and their back-offs, certificate checks,
// redirects, and the stall watchdog.
#include "extension/token_supply.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "core/testing/recording_host.h"
#include "extension/token_exchange.h"
#include "lab/account/account_service.h"
#include "platform/log.h"
#include "platform/testing/serial_executor.h"
#include "platform/testing/temp_dir.h"
#include "platform/testing/wait.h"
#include "shared/system_keychain_secrets.h"

namespace veskar {
namespace {

using Outcome = TokenSupply::Outcome;
using namespace std::chrono_literals;

constexpr const char* kRestartLine =
    "token request: nothing sent yet, starting over on a new connection";

}  // namespace

void PrintTo(const TokenSupply::Outcome& o, std::ostream* os) {
  static const char* names[] = {"added", "refused", "skipped", "unavailable", "transport"};
  *os << names[static_cast<int>(o.kind)];
  if (o.count) *os << "(" << *o.count << ")";
  if (!o.code.empty()) *os << "(" << o.code << ")";
}

namespace {

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Records the token client's log lines for the length of a test.
class LogRecorder {
 public:
  LogRecorder() {
    log::set_sink([this](const log::Record& r) {
      std::lock_guard lock(mutex_);
      lines_.push_back(r.message);
    });
  }
  ~LogRecorder() { log::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

class TokenSupplyTest : public ::testing::Test {
 protected:
  TokenSupplyTest() {
    lab::AccountServiceOptions options;
    options.state_dir = dir / "state";
    auto started = lab::AccountService::start(options);
    EXPECT_TRUE(started.ok()) << started.error();
    service = std::move(started).value();
    std::ofstream(dir / "ca.pem") << service->ca_pem();
    const auto account = service->book().create_account();
    const auto [added, device] =
        service->book().add_device(account.number, "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=");
    credential = device.credential;
    SystemKeychainSecrets::write(*keychain, bytes(" " + credential + "\n"),
                                 SystemKeychainSecrets::tokenCredentialService);
    // One profile holding the service's key twice, so that fail-over has a second key to try.
    const std::string key = service->issuer_keys_json();
    options_ = ValueDictionary{{"apiBaseURL", "  " + service->base_url()},
                               {"issuerKeys", bytes("[" + key.substr(1, key.size() - 2) + "," +
                                                    key.substr(1, key.size() - 2) + "]")}};
    settings.extraCaFile = (dir / "ca.pem").string();
    settings.clock = clock;
    // Protecting sockets needs CAP_NET_ADMIN; as another user the test runs without it.
    if (::geteuid() != 0) settings.protect = [](int) { return true; };
  }

  // Cores are let go on threads of their own; none may still run when the process exits.
  ~TokenSupplyTest() override {
    core.reset();
    EXPECT_TRUE(wait_for_released_controllers(30s));
  }

  std::shared_ptr<TokenSupply> supply() {
    return TokenSupply::create(queue.executor(), cache, keychain, settings);
  }

  // Runs one refill on the provider's queue and waits for its outcome.
  Outcome refill(TokenSupply& s, bool armWatchdog = false,
                 std::optional<ValueDictionary> options = std::nullopt) {
    std::optional<Outcome> outcome;
    int completions = 0;
    const auto with = options ? options : options_;
    queue.post([&] {
      s.refill(core, with, armWatchdog, [&](Outcome o) {
        ++completions;
        outcome = std::move(o);
      });
    });
    EXPECT_TRUE(queue.wait_until([&] { return outcome.has_value(); }, 30s));
    // A late second completion would show up here.
    queue.post([] {});
    queue.wait_until([] { return true; });
    EXPECT_EQ(queue.locked([&] { return completions; }), 1);
    return outcome.value_or(Outcome::skipped());
  }

  double backoff(TokenSupply& s) {
    return queue.locked([&] { return s.notBefore() - clock->now(); });
  }

  testing::TempDir dir;
  std::unique_ptr<lab::AccountService> service;
  std::string credential;
  std::shared_ptr<keychain::MemoryKeychain> keychain = std::make_shared<keychain::MemoryKeychain>();
  std::shared_ptr<MemoryTokenCacheBackend> backend = std::make_shared<MemoryTokenCacheBackend>();
  std::shared_ptr<TokenCache> cache = std::make_shared<TokenCache>(backend);
  std::shared_ptr<FixedClock> clock = std::make_shared<FixedClock>(Date::since1970(1'800'000'000));
  std::shared_ptr<CoreController> core =
      CoreController::create(std::make_shared<testing::RecordingHooks>(), false);
  ValueDictionary options_;
  TokenSupplySettings settings;
  testing::SerialExecutor queue;
};

TEST_F(TokenSupplyTest, BatchOfSixteenReachesTheCore) {
  LogRecorder logs;
  auto s = supply();
  EXPECT_EQ(refill(*s, true), Outcome::added(16));
  EXPECT_EQ(core->access_token_count(), 16u);
  EXPECT_EQ(backoff(*s), 0);
  EXPECT_FALSE(queue.locked([&] { return s->inFlight(); }));

  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/tokens");
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + credential);
  EXPECT_EQ(requests[0].header("Cookie"), std::nullopt);
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(credential), std::string::npos) << line;
}

TEST_F(TokenSupplyTest, GateAndMissingInputsSendNothing) {
  auto s = supply();
  // A request under way: the next refill is skipped at once.
  lab::Fault slow = lab::Fault::error(429, "rate_limited");
  slow.delay = 300ms;
  service->script("POST /v1/tokens", slow);
  std::optional<Outcome> first, second;
  queue.post([&] {
    s->refill(core, options_, false, [&](Outcome o) { first = o; });
    s->refill(core, options_, false, [&](Outcome o) { second = o; });
  });
  ASSERT_TRUE(queue.wait_until([&] { return first.has_value(); }, 30s));
  EXPECT_EQ(second, Outcome::skipped());
  EXPECT_EQ(first, Outcome::refused("rate_limited"));
  // Now within the back-off.
  EXPECT_EQ(refill(*s), Outcome::skipped());
  clock->advance(600);
  // More than three tokens in the core.
  core->add_access_tokens({"t1", "t2", "t3", "t4"});
  EXPECT_EQ(refill(*s), Outcome::skipped());
  core->take_access_tokens(1);

  struct Row {
    const char* name;
    std::optional<ValueDictionary> options;
  };
  auto with = [&](const char* key, Value value) {
    auto copy = options_;
    copy[key] = std::move(value);
    return copy;
  };
  const Row rows[] = {
      {"http base URL", with("apiBaseURL", "http://127.0.0.1:1/")},
      {"base URL without a host", with("apiBaseURL", "https:///v1")},
      {"empty issuer key list", with("issuerKeys", bytes("[]"))},
      {"empty configuration", ValueDictionary{}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(refill(*s, false, row.options), Outcome::unavailable()) << row.name;
  SystemKeychainSecrets::delete_(*keychain, SystemKeychainSecrets::tokenCredentialService);
  EXPECT_EQ(refill(*s), Outcome::unavailable());
  EXPECT_EQ(backoff(*s), 0);  // unavailable moves no back-off
  EXPECT_EQ(service->connections(), 1u);
}

TEST_F(TokenSupplyTest, KeyRefusalMovesOnToTheNextKey) {
  service->script("POST /v1/tokens", lab::Fault::error(400, "key_expired"));
  auto s = supply();
  EXPECT_EQ(refill(*s), Outcome::added(16));
  EXPECT_EQ(backoff(*s), 0);
  EXPECT_EQ(service->requests().size(), 2u);

  // Every key refused: no issuer key left.
  service->script("POST /v1/tokens", lab::Fault::error(400, "unknown_key_id"));
  service->script("POST /v1/tokens", lab::Fault::error(400, "class_mismatch"));
  core->take_access_tokens(16);
  EXPECT_EQ(refill(*s), Outcome::refused("no_issuer_key"));
  EXPECT_EQ(backoff(*s), 900);
}

TEST_F(TokenSupplyTest, KeyUnusableForABatchIsPassedOverWithoutARequest) {
  const std::string key = service->issuer_keys_json();
  auto profile = options_;
  profile["issuerKeys"] =
      bytes(R"([{"key_id":"junk","public_key":"AAAA"},)" + key.substr(1, key.size() - 2) + "]");
  auto s = supply();
  EXPECT_EQ(refill(*s, false, profile), Outcome::added(16));
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(TokenSupplyTest, RefusalsAndTheirBackoffs) {
  struct Row {
    const char* name;
    lab::Fault fault;
    Outcome outcome;
    double backoff;
    std::optional<std::string> reason;
  };
  lab::Fault redirect = lab::Fault::answer(302);
  redirect.headers = {{"Location", "/v1/elsewhere"}};
  const Row rows[] = {
      {"quota", lab::Fault::error(429, "rate_limited"), Outcome::refused("rate_limited"), 600,
       "token_quota"},
      {"quota exceeded", lab::Fault::error(403, "token_quota_exceeded"),
       Outcome::refused("token_quota_exceeded"), 600, "token_quota"},
      {"unauthorized", lab::Fault::error(401, "unauthorized"), Outcome::refused("unauthorized"),
       900, "device_not_registered"},
      {"400 without a body", lab::Fault::answer(400), Outcome::refused("http_400"), 900,
       "account_service_unavailable"},
      {"HTML error page", lab::Fault::answer(500, "<html>oops</html>"),
       Outcome::refused("http_500"), 900, "account_service_unavailable"},
      {"redirect", redirect, Outcome::refused("http_302"), 900, "account_service_unavailable"},
      {"unusable 200", lab::Fault::answer(200, R"({"blind_signatures":[]})"),
       Outcome::refused("bad_response"), 900, "account_service_unavailable"},
      {"hang-up", lab::Fault::hang_up(), Outcome::transport(), 30, "control_plane_unreachable"},
  };
  for (const auto& row : rows) {
    backend->add("spare", bytes("token"));
    const std::size_t before = service->requests().size();
    service->script("POST /v1/tokens", row.fault);
    auto s = supply();
    const auto outcome = refill(*s);
    EXPECT_EQ(outcome, row.outcome) << row.name;
    EXPECT_EQ(backoff(*s), row.backoff) << row.name;
    EXPECT_EQ(TokenSupply::reason(outcome), row.reason) << row.name;
    // Only a refused device loses its spare tokens.
    EXPECT_EQ(backend->labels().empty(), row.outcome == Outcome::refused("unauthorized"))
        << row.name;
    // Nothing is followed: one request per refill.
    EXPECT_EQ(service->requests().size(), before + 1) << row.name;
    backend->removeAll();
  }
}

TEST_F(TokenSupplyTest, HostNameIsResolvedAndItsAddressesTriedInTurn) {
  // "localhost" may resolve to ::1 first, where nothing listens: the next address is tried.
  std::vector<int> asked;
  settings.protect = [&](int fd) {
    asked.push_back(fd);
    return true;
  };
  options_["apiBaseURL"] = "https://localhost:" + std::to_string(service->port());
  auto s = supply();
  EXPECT_EQ(refill(*s), Outcome::added(16));
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(service->requests().size(), 1u);
}

TEST_F(TokenSupplyTest, AnswerOverTheSizeLimitIsATransportFailure) {
  service->script("POST /v1/tokens",
                  lab::Fault::answer(200, std::string(TokenExchange::maxAnswerBytes + 1, ' ')));
  auto s = supply();
  EXPECT_EQ(refill(*s), Outcome::transport());
  EXPECT_EQ(core->access_token_count(), 0u);
}

TEST_F(TokenSupplyTest, SocketThatCannotBeProtectedIsNeverUsed) {
  std::vector<int> asked;
  settings.protect = [&](int fd) {
    asked.push_back(fd);
    return false;
  };
  auto s = supply();
  EXPECT_EQ(refill(*s), Outcome::transport());
  EXPECT_FALSE(asked.empty());
  EXPECT_EQ(service->connections(), 0u);
}

TEST_F(TokenSupplyTest, CertificateFromAnUnknownAuthorityIsATransportFailure) {
  settings.extraCaFile.clear();
  auto s = supply();
  EXPECT_EQ(refill(*s), Outcome::transport());
  EXPECT_EQ(backoff(*s), 30);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(TokenSupplyTest, ServiceBelowTls13IsATransportFailure) {
  lab::AccountServiceOptions options;
  options.state_dir = dir / "state";
  options.tls_priority = "NORMAL:-VERS-ALL:+VERS-TLS1.2";
  service.reset();
  auto started = lab::AccountService::start(options);
  ASSERT_TRUE(started.ok()) << started.error();
  service = std::move(started).value();
  std::ofstream(dir / "ca.pem") << service->ca_pem();
  options_["apiBaseURL"] = service->base_url();
  auto s = supply();
  EXPECT_EQ(refill(*s), Outcome::transport());
  EXPECT_EQ(service->connections(), 1u);
  EXPECT_TRUE(service->requests().empty());
}

TEST_F(TokenSupplyTest, StalledRequestRestartsOnceOnANewConnection) {
  // Wide enough apart that a loaded machine (blinding 16 tokens, a slow TLS start) does not run
  // the request into its time limit before the watchdog looks.
  settings.stallAfter = 0.5;
  settings.resourceTimeout = 3;
  {
    // The first connection is accepted and never answered; the restart gets the batch and the
    // cancelled transfer reports nothing.
    LogRecorder logs;
    service->script_connection(lab::Fault::stall_forever());
    auto s = supply();
    EXPECT_EQ(refill(*s, true), Outcome::added(16));
    EXPECT_EQ(service->connections(), 2u);
    const auto lines = logs.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), kRestartLine), 1);
  }
  core->take_access_tokens(UINT32_MAX);
  {
    // The restart stalls too: it is not restarted again and runs into the time limit.
    service->script_connection(lab::Fault::stall_forever());
    service->script_connection(lab::Fault::stall_forever());
    auto s = supply();
    EXPECT_EQ(refill(*s, true), Outcome::transport());
    EXPECT_EQ(service->connections(), 4u);
  }
  {
    // Without the watchdog a stall is waited out.
    service->script_connection(lab::Fault::stall_forever());
    auto s = supply();
    EXPECT_EQ(refill(*s, false), Outcome::transport());
    EXPECT_EQ(service->connections(), 5u);
  }
}

// The provider lets the supply go while an answer is being delivered and its queue takes no more
// blocks: the dropped block holds no reference to the supply, so the release waits for the worker
// there (no self-join, no worker left running past its supply) and frees everything at once.
TEST_F(TokenSupplyTest, ProviderLettingGoWhileAnAnswerIsDeliveredWaitsForTheWorker) {
  std::promise<void> delivering, queueGone;
  auto gone = queueGone.get_future();
  auto s = TokenSupply::create(
      [&](std::function<void()> block) {
        delivering.set_value();
        gone.wait();
        (void)block;  // dropped here, on the worker
      },
      cache, keychain, settings);
  std::weak_ptr<TokenSupply> supplyLeft = s;
  auto completion = std::make_shared<int>(0);
  std::weak_ptr<int> completionLeft = completion;
  s->refill(core, options_, false, [completion = std::move(completion)](Outcome) {});

  ASSERT_EQ(delivering.get_future().wait_for(30s), std::future_status::ready);
  std::thread provider([&] { s.reset(); });
  EXPECT_TRUE(testing::wait_for([&] { return supplyLeft.expired(); }));
  queueGone.set_value();
  provider.join();
  EXPECT_TRUE(completionLeft.expired()) << "the worker was still running after its supply went";
}

}  // namespace
}  // namespace veskar
