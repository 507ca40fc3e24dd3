/*
 * Checks the account client from the inside out: first the mapping of refusals to failures and
 * their texts, then the JSON records and bodies, then URL building, and last whole calls. The
 * first groups call plain functions with literal input. The whole calls run AccountAPI against a
 * fake HTTP client that the test also holds, so it can set the answer before a call and inspect
 * the recorded request after it. Most cases sit in tables whose loops print the row on a mismatch.
 */
#include "app/account/account_api.h"

#include <gtest/gtest.h>

#include "app/account/testing/account_test_support.h"

namespace veskar {
namespace {

using testing::answerOf;
using testing::FakeHttpClient;
using testing::run;
using K = AccountFailure::Kind;

// Shorthand for the catch-all failure. Leaving out the code means the answer had no usable error
// code, which differs from having an unknown one.
AccountFailure server(std::int64_t status, std::optional<QString> code = std::nullopt) {
  return AccountFailure::server(status, std::move(code));
}

// Shows when the status alone decides and when the error code in the body is needed as well.
TEST(AccountFailure, RefusalTable) {
  struct Row {
    int status;
    const char* body;
    AccountFailure want;
  };
  // A 401 is unauthorized whatever its body says, even with "device_slots_full", a code that
  // counts under 409. For 400, 409 and 503 a known code picks a specific kind, and the match is
  // case-sensitive: "Device_Slots_Full" stays a server failure carrying that code. A body that is
  // empty, HTML, an array, or has a number as its error yields no code. Statuses such as 200, 302
  // and 100 also land in the catch-all, as they reach failureFor when a route expected something
  // else.
  const Row rows[] = {
      {400, R"({"error":"invalid_code"})", AccountFailure::of(K::invalidCode)},
      {400, R"({"error":"bad_request"})", server(400, "bad_request")},
      {400, "", server(400)},
      {401, "", AccountFailure::of(K::unauthorized)},
      {401, R"({"error":"device_slots_full"})", AccountFailure::of(K::unauthorized)},
      {401, "<html>nope</html>", AccountFailure::of(K::unauthorized)},
      {404, R"({"error":"x"})", AccountFailure::of(K::notFound)},
      {409, R"({"error":"device_slots_full"})", AccountFailure::of(K::deviceSlotsFull)},
      {409, R"({"error":"wg_public_key_registered"})", AccountFailure::of(K::keyAlreadyRegistered)},
      {409, R"({"error":"Device_Slots_Full"})", server(409, "Device_Slots_Full")},
      {409, R"({"error":"other"})", server(409, "other")},
      {409, "", server(409)},
      {429, "", AccountFailure::of(K::rateLimited)},
      {503, R"({"error":"unavailable"})", AccountFailure::of(K::unavailable)},
      {503, "", server(503)},
      {503, "<html><body>Service Unavailable</body></html>", server(503)},
      {500, R"({"error":7})", server(500)},
      {500, R"(["error"])", server(500)},
      {302, "", server(302)},
      {200, "{}", server(200)},
      {100, "", server(100)},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(account_api::failureFor(r.status, r.body), r.want) << r.status << " " << r.body;
  }
}

// Server failures are equal only if both status and code agree, and the other tests rely on this
// when they compare whole failures.
TEST(AccountFailure, EqualityAndTexts) {
  EXPECT_NE(server(409, "a"), server(409, "b"));
  EXPECT_NE(server(409, "a"), server(409));
  EXPECT_NE(server(409), server(503));
  EXPECT_EQ(server(409), server(409));
  EXPECT_NE(AccountFailure::of(K::transport), AccountFailure::of(K::decoding));

  struct Row {
    AccountFailure failure;
    const char* text;
  };
  // These are the exact texts shown to the user, so a change of wording has to be made here too.
  // In the last row the status 200 appears in the text while the code "x" does not.
  const Row rows[] = {
      {AccountFailure::of(K::unauthorized),
       "That account number wasn’t recognised. Check the 16 digits and try again."},
      {AccountFailure::of(K::deviceSlotsFull), "All device slots on this account are in use."},
      {AccountFailure::of(K::keyAlreadyRegistered), "This device key is already registered."},
      {AccountFailure::of(K::notFound), "That device is no longer on this account."},
      {AccountFailure::of(K::invalidCode), "That code is incorrect or has expired."},
      {AccountFailure::of(K::rateLimited), "Too many attempts. Wait a few minutes and try again."},
      {AccountFailure::of(K::unavailable),
       "Email recovery isn’t available right now. Try again later."},
      {AccountFailure::of(K::transport),
       "Couldn’t reach VESKAR. Check your connection and try again."},
      {AccountFailure::of(K::decoding), "The server sent an unexpected response."},
      {server(200, "x"), "The server couldn’t complete the request (200). Try again later."},
  };
  // The comparison is on UTF-8 bytes, so the curly apostrophes in the table must match exactly.
  for (const Row& r : rows) EXPECT_EQ(r.failure.description().shown().toStdString(), r.text);
}

// The decoders return an empty optional for a reply they can't use; call turns that into a
// decoding failure.
TEST(AccountRecords, Decoding) {
  using namespace account_api;
  // Keys are accepted in snake_case and in camelCase, and unknown keys such as "x" or "expiry" are
  // ignored. 4294967295 is the largest unsigned 32-bit value and must still pass.
  EXPECT_EQ(decodeCreatedAccount(R"({"account_number":"1234567890123456","device_slots":5})"),
            (CreatedAccount{"1234567890123456", 5}));
  EXPECT_EQ(decodeCreatedAccount(R"({"accountNumber":"1","deviceSlots":4294967295,"x":[]})"),
            (CreatedAccount{"1", 4294967295u}));
  EXPECT_EQ(decodeAccountInfo(R"({"device_slots":5,"expiry":"never"})"), (AccountInfo{5}));

  struct Row {
    const char* name;
    const char* body;
  };
  // Each row breaks one rule for the slot count or for the reply as a whole. 4294967296 is 2^32,
  // which would wrap to 0 if it were cut down to 32 bits, so it must be refused rather than
  // truncated.
  const Row failing[] = {
      {"slots one past u32", R"({"device_slots":4294967296})"},
      {"negative slots", R"({"device_slots":-1})"},
      {"slots as text", R"({"device_slots":"5"})"},
      {"slots null", R"({"device_slots":null})"},
      {"slots missing", R"({})"},
      {"fraction", R"({"device_slots":1.5})"},
      {"not an object", R"([{"device_slots":1}])"},
      {"not json", "<html>"},
      {"empty", ""},
  };
  for (const Row& r : failing) EXPECT_FALSE(decodeAccountInfo(r.body)) << r.name;

  const auto reg = decodeRegisteredDevice(
      R"({"wg_public_key":"k","device_credential":"c","wg_interface":{"addresses":["10.0.0.2/32","fd00::2/128"],"dns":["10.0.0.1"]}})");
  // Stops the test here on failure, because the next line dereferences reg.
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->wgInterface, (WgInterface{{"10.0.0.2/32", "fd00::2/128"}, {"10.0.0.1"}}));
  // A null interface and a missing one mean the same: the device is registered and the field stays
  // empty.
  EXPECT_EQ(decodeRegisteredDevice(
                R"({"wg_public_key":"k","device_credential":"c","wg_interface":null})"),
            (RegisteredDevice{"k", "c", std::nullopt}));
  EXPECT_EQ(decodeRegisteredDevice(R"({"wg_public_key":"k","device_credential":"c"})"),
            (RegisteredDevice{"k", "c", std::nullopt}));
  EXPECT_FALSE(decodeRegisteredDevice(
      R"({"wg_public_key":"k","device_credential":"c","wg_interface":{"addresses":[]}})"))
      << "an interface without dns fails the reply";
  // The credential is required; the key alone doesn't make a usable reply.
  EXPECT_FALSE(decodeRegisteredDevice(R"({"wg_public_key":"k"})"));

  // An empty list is a valid answer, while a missing "devices" key is not.
  EXPECT_EQ(decodeDeviceList(R"({"devices":[]})"), std::vector<DeviceEntry>{});
  EXPECT_FALSE(decodeDeviceList(R"({})"));
  // One bad entry fails the whole list instead of being skipped.
  EXPECT_FALSE(decodeDeviceList(R"({"devices":[{"wg_public_key":1}]})"));
  // Entries of one list may differ in key style. An interface with two empty arrays is present but
  // empty, which is not the same as no interface.
  EXPECT_EQ(
      decodeDeviceList(
          R"({"devices":[{"wgPublicKey":"a"},{"wg_public_key":"b","wg_interface":{"addresses":[],"dns":[]}}]})"),
      (std::vector<DeviceEntry>{{"a", std::nullopt}, {"b", WgInterface{}}}));

  EXPECT_EQ(decodeRecoveryEmailStatus(R"({"bound":true})"), (RecoveryEmailStatus{true}));
  // The number 1 doesn't pass for true.
  EXPECT_FALSE(decodeRecoveryEmailStatus(R"({"bound":1})"));
  EXPECT_EQ(decodeRecoveredAccount(R"({"account_number":"x"})"), (RecoveredAccount{"x"}));
  EXPECT_EQ(decodeSignedEnvelope(R"({"key_id":"a","payload":"b","signature":"c","domain":"d"})"),
            (SignedEnvelope{"a", "b", "c", "d"}));
  // All four envelope fields are required; here "domain" is missing.
  EXPECT_FALSE(decodeSignedEnvelope(R"({"key_id":"a","payload":"b","signature":"c"})"));
}

// Compares exact text, so it also pins compact output and the order of the keys.
TEST(AccountRecords, Bodies) {
  using namespace account_api;
  // The keys come out in alphabetical order, "code" before "email", although the arguments are
  // passed the other way round.
  EXPECT_EQ(encodeFinishBody("a@b.c", "123456"), R"({"code":"123456","email":"a@b.c"})");
  // A missing locale leaves the key out; it isn't sent as null.
  EXPECT_EQ(encodeEmailBody("a@b.c", std::nullopt), R"({"email":"a@b.c"})");
  // The slash in the address is written as it is, not as an escaped slash.
  EXPECT_EQ(encodeEmailBody("a/b@c", QString("pt-BR")), R"({"email":"a/b@c","locale":"pt-BR"})");
  EXPECT_EQ(encodeCodeBody("1"), R"({"code":"1"})");
  EXPECT_EQ(encodeRegisterBody("ab+/=="), R"({"wg_public_key":"ab+/=="})");
}

// Covers the joining of base and path, then the conversion of device keys for the removal path.
TEST(AccountAPI, UrlJoining) {
  struct Row {
    const char* base;
    const char* path;
    const char* want;
  };
  // Bases with and without a final slash must give the same URL. The port, a path prefix and a
  // query survive: "?x=1" ends up after the joined path, not in the middle of it.
  const Row rows[] = {
      {"https://h.example", "v1/account", "https://h.example/v1/account"},
      {"https://h.example/", "v1/account", "https://h.example/v1/account"},
      {"https://h.example:8443/api", "v1/account", "https://h.example:8443/api/v1/account"},
      {"https://h.example:8443/api/", "v1/account", "https://h.example:8443/api/v1/account"},
      {"https://h.example/api?x=1", "v1/devices", "https://h.example/api/v1/devices?x=1"},
  };
  for (const Row& r : rows) {
    const auto req =
        AccountAPI::buildRequest(QUrl(r.base), "GET", r.path, std::nullopt, std::nullopt);
    // The fully encoded form is compared so that a lost or doubled escape shows up.
    EXPECT_EQ(req.url.toString(QUrl::FullyEncoded).toStdString(), r.want) << r.base;
  }
  EXPECT_EQ(AccountAPI::removalPath("ab+c/d=="), "v1/devices/ab-c_d");
  // Unescaped, "?" would begin the query and "#" the fragment, cutting the key short; "%" becomes
  // %25 so that it can't be read as the start of an escape.
  EXPECT_EQ(AccountAPI::removalPath("a?b#c%"), "v1/devices/a%3Fb%23c%25");
  // Traced through: "a/../x?" first becomes "a_.._x?", so ".." is no longer a segment of its own,
  // and then "?" becomes %3F. The join must leave that escape alone.
  const auto req = AccountAPI::buildRequest(
      QUrl("https://h/"), "DELETE", AccountAPI::removalPath("a/../x?"), std::nullopt, std::nullopt);
  EXPECT_EQ(req.url.toString(QUrl::FullyEncoded).toStdString(), "https://h/v1/devices/a_.._x%3F")
      << "the key stays one path segment";
}

// Each route's method, path, headers and body, and the answer it takes as success.
TEST(AccountAPI, Routes) {
  // The client shares ownership with the test, which goes on using the same fake to set answers
  // and read requests.
  auto http = std::make_shared<FakeHttpClient>();
  AccountAPI api(QUrl("https://acct.example/base"), http);
  const QString n = "1234567890123456";
  struct Row {
    const char* name;
    // Holds a function rather than a task: a QCoro task starts running as soon as it is created,
    // which would be before the loop has set the answer.
    std::function<QCoro::Task<bool>()> call;
    int status;  // answered
    const char* body;
    const char* method;
    const char* path;
    bool bearer;
    const char* requestBody;  // nullptr: none
  };
  // Reduces the routes' different result types to a plain success flag, so that they fit into one
  // table.
  auto ok = [](auto task) -> QCoro::Task<bool> { co_return static_cast<bool>(co_await task); };
  // Paths include the "/base" prefix of the service URL. The key "k+/=" shows both treatments:
  // unchanged in the registration body, "k-_" in the removal path. Bodies like "ignored" and
  // "anything" show that routes without a result don't read them.
  const Row rows[] = {
      {"createAccount", [&] { return ok(api.createAccount()); }, 201,
       R"({"account_number":"1234567890123456","device_slots":5})", "POST", "/base/v1/accounts",
       false, nullptr},
      {"accountInfo", [&] { return ok(api.accountInfo(n)); }, 200, R"({"device_slots":5})", "GET",
       "/base/v1/account", true, nullptr},
      {"deleteAccount", [&] { return ok(api.deleteAccount(n)); }, 204, "ignored", "DELETE",
       "/base/v1/account", true, nullptr},
      {"registerDevice", [&] { return ok(api.registerDevice(n, "k+/=")); }, 201,
       R"({"wg_public_key":"k+/=","device_credential":"c"})", "POST", "/base/v1/devices", true,
       R"({"wg_public_key":"k+/="})"},
      {"deviceList", [&] { return ok(api.deviceList(n)); }, 200, R"({"devices":[]})", "GET",
       "/base/v1/devices", true, nullptr},
      {"removeDevice", [&] { return ok(api.removeDevice(n, "k+/=")); }, 204, "", "DELETE",
       "/base/v1/devices/k-_", true, nullptr},
      {"recoveryEmailStatus", [&] { return ok(api.recoveryEmailStatus(n)); }, 200,
       R"({"bound":false})", "GET", "/base/v1/account/email", true, nullptr},
      {"addRecoveryEmail", [&] { return ok(api.addRecoveryEmail(n, "a@b", QString("en"))); }, 202,
       "anything", "POST", "/base/v1/account/email", true, R"({"email":"a@b","locale":"en"})"},
      {"confirmRecoveryEmail", [&] { return ok(api.confirmRecoveryEmail(n, "123456")); }, 204, "",
       "POST", "/base/v1/account/email/confirm", true, R"({"code":"123456"})"},
      {"removeRecoveryEmail", [&] { return ok(api.removeRecoveryEmail(n)); }, 204, "", "DELETE",
       "/base/v1/account/email", true, nullptr},
      {"startEmailRecovery", [&] { return ok(api.startEmailRecovery("a@b", QString("ja"))); }, 202,
       "", "POST", "/base/v1/recover/email", false, R"({"email":"a@b","locale":"ja"})"},
      {"finishEmailRecovery", [&] { return ok(api.finishEmailRecovery("a@b", "1")); }, 200,
       R"({"account_number":"1234567890123456"})", "POST", "/base/v1/recover/email/finish", false,
       R"({"code":"1","email":"a@b"})"},
      {"directory", [&] { return ok(api.directory()); }, 200,
       R"({"key_id":"a","payload":"b","signature":"c","domain":"d"})", "GET", "/base/v1/directory",
       false, nullptr},
  };
  for (const Row& r : rows) {
    // The check for exactly one request per row needs the record of the previous row gone.
    http->clear();
    // The answer refers to r, which is valid only during this iteration; the next one installs its
    // own answer before it calls.
    http->answer = [&](const HttpRequest&) {
      return FakeHttpClient::Answer(answerOf(r.status, r.body));
    };
    EXPECT_TRUE(run(r.call())) << r.name;
    const auto reqs = http->requests();
    // Must be an ASSERT, since reqs[0] is read next.
    ASSERT_EQ(reqs.size(), 1u) << r.name;
    const HttpRequest& q = reqs[0];
    EXPECT_EQ(q.method.toStdString(), r.method) << r.name;
    EXPECT_EQ(q.url.host().toStdString(), "acct.example") << r.name;
    EXPECT_EQ(q.url.path(QUrl::FullyEncoded).toStdString(), r.path) << r.name;
    EXPECT_EQ(q.header("Accept"), QByteArray("application/json")) << r.name;
    if (r.bearer) {
      EXPECT_EQ(q.header("Authorization"), QByteArray("Bearer 1234567890123456")) << r.name;
    } else {
      // Routes used without an account number must send no Authorization header at all.
      EXPECT_FALSE(q.header("Authorization")) << r.name;
    }
    if (r.requestBody) {
      EXPECT_EQ(q.body, QByteArray(r.requestBody)) << r.name;
      EXPECT_EQ(q.header("Content-Type"), QByteArray("application/json")) << r.name;
      // Counting the headers catches extras: Accept and Content-Type make two, and a bearer token
      // makes three.
      EXPECT_EQ(q.headers.size(), r.bearer ? 3 : 2) << r.name;
    } else {
      EXPECT_FALSE(q.body) << r.name;
      EXPECT_FALSE(q.header("Content-Type")) << r.name;
      EXPECT_EQ(q.headers.size(), r.bearer ? 2 : 1) << r.name;
    }
    // Written out as 20 seconds instead of using kRequestTimeout, so a change of that constant
    // shows up here.
    EXPECT_EQ(q.idleTimeout, std::chrono::seconds(20)) << r.name;
  }
}

// One case for each way a call can end other than by its plain success, plus the answers that void
// routes accept.
TEST(AccountAPI, AnswersOtherThanTheExpectedOne) {
  auto http = std::make_shared<FakeHttpClient>();
  AccountAPI api(QUrl("https://acct.example"), http);
  auto answer = [&](std::optional<HttpAnswer> a) {
    // Captures a by value because the stored function is called after this helper has returned.
    http->answer = [a](const HttpRequest&) { return FakeHttpClient::Answer(a); };
  };
  // The body would decode, but createAccount expects 201, so the status decides first and the
  // result is a server failure with 200.
  answer(answerOf(200, R"({"account_number":"1","device_slots":1})"));
  auto created = run(api.createAccount());
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error(), server(200));
  EXPECT_EQ(created.error().description().shown().toStdString(),
            "The server couldn’t complete the request (200). Try again later.");

  // An empty optional stands for an exchange that brought no answer.
  answer(std::nullopt);
  EXPECT_EQ(run(api.accountInfo("1")).error(), AccountFailure::of(K::transport));

  // The status is right and the slot count is text, so the failure comes from the decoder.
  answer(answerOf(200, R"({"device_slots":"5"})"));
  EXPECT_EQ(run(api.accountInfo("1")).error(), AccountFailure::of(K::decoding));

  // A void route goes by status alone: a 204 with an unexpected body passes, and a 200 with no
  // body fails.
  answer(answerOf(204, R"({"unexpected":"body"})"));
  EXPECT_TRUE(run(api.removeRecoveryEmail("1")));
  answer(answerOf(200, ""));
  EXPECT_EQ(run(api.removeRecoveryEmail("1")).error(), server(200));

  // Runs the path through devices, keysOf and deviceList, and checks that the keys keep their
  // order.
  answer(answerOf(200, R"({"devices":[{"wg_public_key":"a"},{"wg_public_key":"b"}]})"));
  EXPECT_EQ(run(api.devices("1")).value(), (QStringList{"a", "b"}));
}

}  // namespace
}  // namespace veskar
