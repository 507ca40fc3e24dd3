// The account client and store against the lab account service over real TLS on loopback.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "app/account/account_number.h"
#include "app/account/account_store.h"
#include "app/account/qt_http_client.h"
#include "app/account/testing/account_test_support.h"
#include "app/account/testing/lab_account_client.h"
#include "app/account/testing/scripted_store.h"
#include "lab/account/account_service.h"
#include "platform/testing/temp_dir.h"
#include "trust/wg_key_pair.h"

namespace veskar {
namespace {

using testing::run;
using K = AccountFailure::Kind;
using AccountPhase = AccountStore::Phase;
using Item = SecretItem;

// Each test gets its own service, with its state in a fresh directory and a client set up for that
// service. Stores from makeStore share the keychain and the defaults under dir, so a later store
// meets what an earlier one left. dir is declared first and therefore destroyed last, after the
// service and the store that work inside it.
class LabTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Qt's networking needs the application object, so this comes before the client is made.
    testing::ensureCoreApplication();
    service = startService(dir / "state");
    ASSERT_TRUE(service);
    auto client = testing::labAccountClient(*service);
    http = client.http;
    config = client.config;
    ASSERT_TRUE(config.directoryPublicKey);
  }

  // Takes the state directory as a parameter so that a test can run a second service beside the
  // first. A failed start is recorded here and returned as null, which callers must check.
  static std::unique_ptr<lab::AccountService> startService(const std::filesystem::path& state) {
    lab::AccountServiceOptions options;
    options.state_dir = state;
    // DeviceSlotsAndRemoval relies on this number: it registers two devices to fill the account.
    options.device_slots = 2;
    // CreateAndSignIn expects this relay's id and endpoint in the JSON given to onRelays, and the
    // serial 7 in the defaults. Country, city and weight do not appear in that JSON, so a change
    // to the id, endpoint or serial has to be made there too.
    Relay relay;
    relay.id = "se-sto-1";
    relay.country = "se";
    relay.city = "sto";
    relay.weight = 5;
    Endpoint endpoint;
    endpoint.transport = TransportKind::masque_h2;
    endpoint.host = "h";
    endpoint.port = 443;
    relay.endpoints = {endpoint};
    options.directory.relays = {relay};
    options.directory.serial = 7;
    auto started = lab::AccountService::start(options);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    return started.ok() ? std::move(started).value() : nullptr;
  }

  // Replaces the store of an earlier call, so a reference returned before is dangling afterwards.
  AccountStore& makeStore() {
    store = std::make_unique<AccountStore>(config, http, keychain,
                                           Defaults::in(dir.path(), "standard"));
    // Both callbacks are set before any operation runs, so the tests see every delivery.
    store->onRelays = [this](const QByteArray& b) { relays.push_back(b); };
    store->onIssuerKeys = [this](const QByteArray& b) { issuerKeys.push_back(b); };
    return *store;
  }

  // "METHOD /path" of each request the service read since `from`.
  std::vector<std::string> routesSince(std::size_t from) const {
    std::vector<std::string> out;
    auto requests = service->requests();
    for (std::size_t i = from; i < requests.size(); ++i) {
      out.push_back(requests[i].method + " " + requests[i].target);
    }
    return out;
  }

  testing::TempDir dir;
  std::unique_ptr<lab::AccountService> service;
  std::shared_ptr<QtHttpClient> http;
  AccountConfig config;
  testing::ScriptedStore keychain;
  std::unique_ptr<AccountStore> store;
  std::vector<QByteArray> relays, issuerKeys;
};

// Works on AccountAPI and the HTTP client without a store. The faults lead to two kinds of result:
// an answer with an unexpected status becomes a server failure with that status, while a
// connection that yields no complete answer gives nothing, which AccountAPI reports as transport.
TEST_F(LabTest, SessionOverTls) {
  AccountAPI api(*config.baseURL, http);
  auto directory = run(api.directory());
  ASSERT_TRUE(directory) << directory.error().description().shown().toStdString();
  EXPECT_EQ(directory->domain, QString("veskar/directory/v1"));
  // The newest request is the directory call just made; it must carry nothing that ties it to an
  // account.
  const auto seen = service->requests().back();
  EXPECT_FALSE(seen.header("Authorization"));
  EXPECT_FALSE(seen.header("Cookie"));
  EXPECT_EQ(seen.header("Accept"), "application/json");

  // A certificate from a CA the session was not told about: no answer at all.
  AccountAPI untrusting(*config.baseURL, std::make_shared<QtHttpClient>());
  EXPECT_EQ(run(untrusting.directory()).error(), AccountFailure::of(K::transport));

  // A redirect is an answer like any other, and its target is never contacted.
  testing::TempDir otherDir;
  // A second live service as the redirect's target makes a followed redirect visible in its
  // connection count.
  auto other = startService(otherDir / "state");
  ASSERT_TRUE(other);
  lab::Fault redirect = lab::Fault::answer(302);
  redirect.headers = {{"Location", other->base_url() + "v1/account"}};
  service->script("GET /v1/account", redirect);
  EXPECT_EQ(run(api.accountInfo("1234567890123456")).error(),
            AccountFailure::server(302, std::nullopt));
  EXPECT_EQ(other->connections(), 0u);

  // No data for the idle time-out: no answer.
  service->script("GET /v1/directory", lab::Fault::stall_forever());
  HttpRequest stalled =
      AccountAPI::buildRequest(*config.baseURL, "GET", "v1/directory", std::nullopt, std::nullopt);
  // The service never answers, so only this limit ends the wait; 300 ms keeps the test short.
  stalled.idleTimeout = std::chrono::milliseconds(300);
  EXPECT_EQ(run(http->send(stalled)), std::nullopt);

  // The body is not JSON, so no code is found and the 503 stays a server failure instead of
  // becoming unavailable.
  service->script("GET /v1/account", lab::Fault::answer(503, "<html>down</html>"));
  EXPECT_EQ(run(api.accountInfo("1234567890123456")).error(),
            AccountFailure::server(503, std::nullopt));

  // An answer longer than the client reads is cut off: no answer; one at the limit is read.
  service->script("GET /v1/directory",
                  lab::Fault::answer(200, std::string(kMaxReplyBytes + 1, 'x')));
  // Faults for one route are used up in the order they were scripted: the first send below meets
  // the answer one byte too long, the second the one exactly at the limit.
  service->script("GET /v1/directory", lab::Fault::answer(200, std::string(kMaxReplyBytes, 'x')));
  // Sent through the client directly, because a body of x's is no envelope and AccountAPI could
  // not decode it; only the length matters here.
  const HttpRequest large =
      AccountAPI::buildRequest(*config.baseURL, "GET", "v1/directory", std::nullopt, std::nullopt);
  EXPECT_EQ(run(http->send(large)), std::nullopt);
  auto atTheLimit = run(http->send(large));
  ASSERT_TRUE(atTheLimit);
  EXPECT_EQ(atTheLimit->body.size(), static_cast<qsizetype>(kMaxReplyBytes));
}

// Creates an account, then signs in with another number as a device with an empty keychain, and at
// last lets the service forget that number.
TEST_F(LabTest, CreateAndSignIn) {
  AccountStore& created = makeStore();
  run(created.createAccount());
  ASSERT_TRUE(created.newAccountNumber())
      << (created.lastError() ? created.lastError()->shown() : QString()).toStdString();
  EXPECT_TRUE(normalizeAccountNumber(*created.newAccountNumber()));

  // Made in the service's own book, so no store has seen this number.
  const std::string number = service->book().create_account().number;
  keychain = {};
  relays.clear();
  issuerKeys.clear();
  // This destroys the store that created refers to; created must not be used from here on.
  AccountStore& s = makeStore();
  const QString n = QString::fromStdString(number);
  // Mixed separators, in the shape 1234-5678 9012 3456, show that signIn cleans the text itself.
  const QString typed = n.mid(0, 4) + "-" + n.mid(4, 4) + " " + n.mid(8, 4) + " " + n.mid(12, 4);
  run(s.signIn(typed));
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(s.lastError(), std::nullopt);
  ASSERT_TRUE(s.thisDeviceKey());
  EXPECT_EQ(s.devices(), QStringList{*s.thisDeviceKey()});

  // A missing item becomes an empty text, on which parse throws, and the test fails there.
  const auto record =
      nlohmann::json::parse(keychain.bytes(Item::wgDevice).value_or("").toStdString());
  // The exact count makes an added or dropped field fail here, including the two not looked at
  // below.
  EXPECT_EQ(record.size(), 5u);
  EXPECT_EQ(record.at("mtu"), 1280);
  EXPECT_EQ(record.at("ipv4Addresses").size(), 1u);
  EXPECT_EQ(record.at("ipv6Addresses").size(), 1u);
  auto stored = s.storedDevice();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->publicKey, *s.thisDeviceKey());
  // The credential is held in the device record and under an item of its own, and the two must
  // agree.
  EXPECT_EQ(keychain.text(Item::tokenCredential), stored->credential);
  ASSERT_EQ(relays.size(), 1u);
  EXPECT_EQ(
      relays[0].toStdString(),
      R"([{"endpoints":[{"host":"h","port":443,"transport":"masque_h2"}],"relayId":"se-sto-1"}])");
  ASSERT_EQ(issuerKeys.size(), 1u);
  EXPECT_EQ(Defaults::in(dir.path(), "standard").string("account.directorySerial"), "7");

  // The service forgets the number: "no longer valid", and no directory request.
  ASSERT_TRUE(service->book().delete_account(number));
  // Marks where the requests of the refresh begin, since sign-in has already fetched the directory
  // once.
  const std::size_t before = service->requests().size();
  run(s.refresh());
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);
  EXPECT_EQ(s.lastError(), QString("This account is no longer valid. Sign in again."));
  for (const auto& route : routesSince(before)) EXPECT_NE(route, "GET /v1/directory");
}

// Both slots are filled through the service's book, so the sign-in finds no room for this device.
TEST_F(LabTest, DeviceSlotsAndRemoval) {
  const std::string number = service->book().create_account().number;
  for (int i = 0; i < 2; ++i) {
    auto pair = generate_wg_key_pair();
    ASSERT_TRUE(pair);
    ASSERT_EQ(service->book().add_device(number, pair->public_key).first,
              lab::AccountBook::AddDevice::added);
  }
  AccountStore& s = makeStore();
  run(s.signIn(QString::fromStdString(number)));
  // A full account still signs in far enough to list its devices, which is what lets the user pick
  // one to remove.
  EXPECT_TRUE(s.needsDeviceSlot());
  EXPECT_FALSE(s.thisDeviceKey());
  ASSERT_EQ(s.devices().size(), 2);

  // The freed slot is taken at once: the removal also registers this device, without a second
  // sign-in.
  run(s.removeDevice(s.devices()[0]));
  EXPECT_FALSE(s.needsDeviceSlot());
  ASSERT_TRUE(s.thisDeviceKey());
  // Copied, because the next removal replaces the key that the store reports.
  const QString first = *s.thisDeviceKey();
  EXPECT_TRUE(s.devices().contains(first));

  // Removing this device itself registers a new key.
  run(s.removeDevice(first));
  ASSERT_TRUE(s.thisDeviceKey());
  EXPECT_NE(*s.thisDeviceKey(), first);
  EXPECT_TRUE(s.devices().contains(*s.thisDeviceKey()));
  EXPECT_FALSE(s.devices().contains(first));
}

// The steps build on each other: the address must be confirmed before recovery can use it, and the
// recovered session is the one that is deleted at the end.
TEST_F(LabTest, RecoveryAndDeletion) {
  const std::string number = service->book().create_account().number;
  AccountStore& s = makeStore();
  run(s.signIn(QString::fromStdString(number)));
  // Each line of the outbox is one JSON message, and the last line's code wins. The file is read
  // anew on each call, so call this only after the request that sends the code; an empty outbox
  // gives an empty text.
  auto lastCode = [&] {
    std::ifstream in(service->book().outbox_path());
    std::string line, code;
    while (std::getline(in, line)) code = nlohmann::json::parse(line).at("code");
    return QString::fromStdString(code);
  };
  ASSERT_TRUE(run(s.addRecoveryEmail("me@example.org")));
  // The service's refusal (an HTTP 400) is its answer, not a failure to reach it.
  const QString code = lastCode();
  // Picks a code sure to be wrong: 000000, or 111111 in the case where the real one is 000000.
  const QString wrong = code == "000000" ? "111111" : "000000";
  EXPECT_EQ(run(s.confirmRecoveryEmail("me@example.org", wrong)).error().description(),
            "That code is incorrect or has expired.");
  ASSERT_TRUE(run(s.confirmRecoveryEmail("me@example.org", code)));
  EXPECT_EQ(s.recoveryEmailBound(), true);
  const QString oldKey = s.thisDeviceKey().value_or("");

  // The confirmed address is kept by the service, so it survives the sign-out and recovery can
  // start from it.
  s.signOut(false, true);
  ASSERT_TRUE(run(s.startEmailRecovery("me@example.org")));
  // lastCode now returns the recovery code, which was written after the one that confirmed the
  // address.
  ASSERT_TRUE(run(s.finishEmailRecovery("me@example.org", lastCode())));
  EXPECT_EQ(s.phase(), AccountPhase::signedIn);
  EXPECT_EQ(s.newNumberReason(), AccountStore::NewNumberReason::recovered);
  // Recovery brings back the same number, although it is reported through newAccountNumber.
  EXPECT_EQ(s.newAccountNumber(), QString::fromStdString(number));
  ASSERT_TRUE(s.thisDeviceKey());
  // The number is the old one but the device is registered afresh, under a new key.
  EXPECT_NE(*s.thisDeviceKey(), oldKey);

  // The service already forgot the account: deletion still counts as done.
  ASSERT_TRUE(service->book().delete_account(number));
  EXPECT_TRUE(run(s.deleteAccount()));
  EXPECT_EQ(s.phase(), AccountPhase::signedOut);
  EXPECT_FALSE(keychain.text(Item::accountNumber));
}

}  // namespace
}  // namespace veskar
