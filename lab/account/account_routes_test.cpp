// The lab account service's routes: each route's success, then its refusals as one table.
#include "lab/account/account_routes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "platform/base64.h"
#include "platform/testing/temp_dir.h"
#include "trust/token_batch.h"
#include "trust/verify_directory.h"

namespace veskar::lab {
namespace {

using json = nlohmann::json;

// Fixed clock for the routes and for verify_directory, so expiry can be checked to the second: a
// directory fetched now ends at 1,800,086,400, and an issuer key whose last second is kNow - 1 has
// already expired.
constexpr std::uint64_t kNow = 1'800'000'000;

// Builds a distinct 32-byte key for each fill. The two bytes set by hand force both special Base64
// characters: with fill 1 the text starts "+/8B". The whole key encodes to 44 characters, the last
// one "=".
std::string wg_key(std::uint8_t fill) {
  std::vector<std::uint8_t> key(32, fill);
  key[0] = 0xfb;  // Base64 with "+" and "/"
  key[1] = 0xff;
  return base64_encode(key);
}

// An empty bearer or body means the header that goes with it is left out, so by default a request
// obeys the header rules. Tests of those rules start here and then add or remove one header.
HttpRequest request(std::string method, std::string target, std::string bearer = {},
                    std::string body = {}) {
  // The body is copied, not moved, because its emptiness is tested two lines down.
  HttpRequest r{std::move(method), std::move(target), {{"Accept", "application/json"}}, body};
  if (!bearer.empty()) r.headers.emplace_back("Authorization", "Bearer " + bearer);
  if (!body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// Parses without exceptions, so an empty or malformed body gives nullopt and the comparison with
// an expected code simply fails.
std::optional<std::string> error_code(const HttpResponse& response) {
  auto j = json::parse(response.body, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("error")) return std::nullopt;
  return j["error"].get<std::string>();
}

// A token request body for `key_json` of `count` blinded messages, as the client sends it.
std::string token_request(const std::string& key_json, std::uint32_t count) {
  // An ASSERT cannot be used in a function that returns a value, so a failed batch is recorded as
  // a test failure and an empty string goes back.
  auto batch = TokenBatch::create(key_json, count);
  EXPECT_TRUE(batch.ok());
  return batch ? (*batch)->wire_request_json() : std::string();
}

// Reads the whole outbox again on each call, one JSON object per line, so codes come back in the
// order they were written and earlier ones keep their index. A missing file gives an empty list.
std::vector<std::string> outbox_codes(const std::filesystem::path& path) {
  std::vector<std::string> codes;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) codes.push_back(json::parse(line)["code"]);
  return codes;
}

// Gives each test its own state folder, account book and directory key. Requests go straight to
// AccountRoutes::handle, with no listener or TLS in between.
class AccountRoutesTest : public ::testing::Test {
 protected:
  AccountRoutesTest() {
    // Two device slots per account: Refusals fills an account with two keys and expects the next
    // new one to be turned away.
    auto opened = AccountBook::open({dir.path(), 2});
    EXPECT_TRUE(opened.ok());
    book = std::move(opened).value();
    routes = make_routes(testing::TestIssuer::kFarFuture);
  }

  // Only the issuer key's last second varies. Routes made by a second call share the book and the
  // signer, so accounts and credentials created earlier still work with them.
  std::unique_ptr<AccountRoutes> make_routes(std::uint64_t not_after) {
    DirectoryOptions directory;
    // Differs from the default of 1, so the serial check in the directory test proves that the
    // option reached the signed payload. The expiry stays 0, which selects the default lifetime
    // counted from each fetch.
    directory.serial = 7;
    directory.relays = {Relay{"se-sto-001",
                              "se",
                              "sto",
                              Hosting::dedicated_ram_only,
                              {Endpoint{TransportKind::masque_h3, "relay.lab", 443, {}, {}, {}}},
                              5}};
    // TestIssuer::shared() hands out a reference to an object the routes must not free, so the
    // shared_ptr gets a deleter that does nothing.
    return std::make_unique<AccountRoutes>(
        book,
        std::shared_ptr<const testing::TestIssuer>(&testing::TestIssuer::shared(),
                                                   [](const testing::TestIssuer*) {}),
        IssuerOptions{not_after}, signer, directory, [] { return kNow; });
  }

  // Sends the request, checks the status and returns the parsed body. An empty body, as in the 204
  // replies, becomes a null value because parsing an empty string would throw.
  json ok(const HttpRequest& r, int status) {
    const auto response = routes->handle(r);
    EXPECT_EQ(response.status, status) << r.method << " " << r.target << ": " << response.body;
    if (response.body.empty()) return json();
    return json::parse(response.body);
  }

  // Declared first so that it is destroyed last, after the routes and the book that use the
  // folder.
  testing::TempDir dir;
  std::shared_ptr<AccountBook> book;
  // Initialised here, before the constructor body runs, because make_routes already needs it
  // there.
  std::shared_ptr<const testing::DirectorySigner> signer =
      std::make_shared<testing::DirectorySigner>(testing::DirectorySigner::generate());
  std::unique_ptr<AccountRoutes> routes;
};

// One account's life from creation to removal. The steps depend on each other: the account number
// is the bearer for the account and device routes, the device credential is the bearer for tokens,
// and removing the account has to come last.
TEST_F(AccountRoutesTest, EveryRouteSucceeds) {
  const json created = ok(request("POST", "/v1/accounts"), 201);
  const std::string number = created["account_number"];
  EXPECT_EQ(number.size(), 16u);
  EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(created["device_slots"], 2);
  EXPECT_EQ(ok(request("GET", "/v1/account", number), 200), json({{"device_slots", 2}}));

  const std::string key = wg_key(1);
  const json device =
      ok(request("POST", "/v1/devices", number, json{{"wg_public_key", key}}.dump()), 201);
  EXPECT_EQ(device["wg_public_key"], key);
  const std::string credential = device["device_credential"];
  EXPECT_GE(credential.size(), 32u);
  // The first device in a fresh book gets host number 2 in both address families; number 1 is the
  // DNS server.
  const json iface = {{"addresses", {"10.64.0.2/32", "fd00:64::2/128"}},
                      {"dns", {"10.64.0.1", "fd00:64::1"}}};
  EXPECT_EQ(device["wg_interface"], iface);
  // The comparison is exact, so a listing that also gave away the device credential would fail
  // here.
  EXPECT_EQ(ok(request("GET", "/v1/devices", number), 200),
            json({{"devices", {{{"wg_public_key", key}, {"wg_interface", iface}}}}}));

  // Recovery e-mail: the code goes to the outbox, not to a mailer.
  EXPECT_EQ(ok(request("GET", "/v1/account/email", number), 200), json({{"bound", false}}));
  // Accepting the address does not bind it yet; only the confirmation with the code from the
  // outbox turns "bound" to true.
  ok(request("POST", "/v1/account/email", number, R"({"email":"a@lab.test","locale":"en"})"), 202);
  auto codes = outbox_codes(book->outbox_path());
  ASSERT_EQ(codes.size(), 1u);
  ok(request("POST", "/v1/account/email/confirm", number, json{{"code", codes[0]}}.dump()), 204);
  EXPECT_EQ(ok(request("GET", "/v1/account/email", number), 200), json({{"bound", true}}));
  ok(request("POST", "/v1/recover/email", "", R"({"email":"a@lab.test"})"), 202);
  codes = outbox_codes(book->outbox_path());
  // The outbox only grows here: index 0 is still the confirmation code and index 1 is the recovery
  // code just requested.
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_EQ(ok(request("POST", "/v1/recover/email/finish", "",
                       json{{"code", codes[1]}, {"email", "a@lab.test"}}.dump()),
               200),
            json({{"account_number", number}}));

  const auto& issuer = testing::TestIssuer::shared();
  // The bearer is the device credential, not the account number, and 16 blinded messages must
  // bring back 16 signatures.
  const json signed_tokens = ok(
      request("POST", "/v1/tokens", credential, token_request(issuer.issuer_key_json(), 16)), 200);
  EXPECT_EQ(signed_tokens["blind_signatures"].size(), 16u);

  const auto directory = routes->handle(request("GET", "/v1/directory"));
  ASSERT_EQ(directory.status, 200);
  // Checks the served body as a client would, against the fixture's public key and the same fixed
  // clock the routes signed with.
  auto verified = verify_directory(directory.body, {signer->public_key_base64()}, kNow, 0);
  ASSERT_TRUE(verified.ok()) << verified.error().reason;
  EXPECT_EQ(verified->serial, 7u);
  EXPECT_EQ(verified->expires_at, kNow + 86400);
  ASSERT_EQ(verified->relays.size(), 1u);
  EXPECT_EQ(verified->relays[0].relay_id, "se-sto-001");
  EXPECT_EQ(verified->issuer_keys_json.size(), 1u);

  // The removal path carries the key in base64url without padding.
  std::string url_key = key;
  // Turns "+/8B..." into "-_8B..." and drops the padding, leaving 43 characters. A "/" left in the
  // key would read as another path segment.
  std::replace(url_key.begin(), url_key.end(), '+', '-');
  std::replace(url_key.begin(), url_key.end(), '/', '_');
  url_key.erase(std::remove(url_key.begin(), url_key.end(), '='), url_key.end());
  ok(request("DELETE", "/v1/devices/" + url_key, number), 204);
  EXPECT_EQ(ok(request("GET", "/v1/devices", number), 200), json({{"devices", json::array()}}));
  ok(request("DELETE", "/v1/account/email", number), 204);
  EXPECT_EQ(ok(request("GET", "/v1/account/email", number), 200), json({{"bound", false}}));
  ok(request("DELETE", "/v1/account", number), 204);
  // Once the account is gone its number is no longer a valid bearer, so the answer is
  // "unauthorized" and not "not_found".
  EXPECT_EQ(error_code(routes->handle(request("GET", "/v1/account", number))), "unauthorized");
}

// Many rows take a request that would pass and spoil one thing, so the expected code shows which
// check refused it. The setup leaves one account with a free slot and one with both slots taken.
TEST_F(AccountRoutesTest, Refusals) {
  const auto account = book->create_account();
  const auto [added, device] = book->add_device(account.number, wg_key(1));
  ASSERT_EQ(added, AccountBook::AddDevice::added);
  const auto full = book->create_account();
  book->add_device(full.number, wg_key(2));
  book->add_device(full.number, wg_key(3));
  const auto& issuer = testing::TestIssuer::shared();
  const std::string good_tokens = token_request(issuer.issuer_key_json(), 16);
  // Works on a copy, so the original stays intact, and matches the header name exactly, case
  // included.
  auto without = [](HttpRequest r, std::string_view name) {
    std::erase_if(r.headers, [&](const auto& h) { return h.first == name; });
    return r;
  };
  // Appends without replacing. To change a header, remove it with the other helper first, as the
  // row with another Accept type does.
  auto with = [](HttpRequest r, std::string name, std::string value) {
    r.headers.emplace_back(std::move(name), std::move(value));
    return r;
  };
  // Both variants keep the valid blinded messages and change a single field, so the key id or the
  // class is what gets refused.
  json other_key = json::parse(good_tokens);
  other_key["key_id"] = "other";
  json dedicated = json::parse(good_tokens);
  dedicated["class"] = "dedicated_ip";

  struct Row {
    const char* name;
    HttpRequest request;
    int status;
    // Optional, so that it compares directly with what error_code returns.
    std::optional<std::string> code;
  };
  // The row for a registered key uses the account whose slots are already full, so it also fixes
  // the order of the checks: a known key is reported before a lack of slots.
  const Row rows[] = {
      {"unknown path", request("GET", "/v1/nothing"), 404, "not_found"},
      {"wrong method", request("PUT", "/v1/account", account.number), 405, "method_not_allowed"},
      {"no Accept", without(request("GET", "/v1/directory"), "Accept"), 406, "not_acceptable"},
      {"Accept of another type",
       with(without(request("GET", "/v1/directory"), "Accept"), "Accept", "text/html"), 406,
       "not_acceptable"},
      {"body without Content-Type",
       without(request("POST", "/v1/devices", account.number, "{}"), "Content-Type"), 415,
       "unsupported_media_type"},
      {"Content-Type without body",
       with(request("GET", "/v1/account", account.number), "Content-Type", "application/json"), 400,
       "unexpected_content_type"},
      {"no bearer", request("GET", "/v1/account"), 401, "unauthorized"},
      {"unknown account", request("GET", "/v1/devices", "1234123412341234"), 401, "unauthorized"},
      {"not a bearer", with(request("GET", "/v1/account"), "Authorization", "Basic eDp5"), 401,
       "unauthorized"},
      {"bearer on account creation", request("POST", "/v1/accounts", account.number), 400,
       "unexpected_authorization"},
      {"bearer on the directory", request("GET", "/v1/directory", account.number), 400,
       "unexpected_authorization"},
      {"bearer on recovery",
       request("POST", "/v1/recover/email", account.number, R"({"email":"a@b"})"), 400,
       "unexpected_authorization"},
      {"device body not JSON", request("POST", "/v1/devices", account.number, "key"), 400,
       "invalid_request"},
      {"device key not 32 bytes",
       request("POST", "/v1/devices", account.number, R"({"wg_public_key":"AAAA"})"), 400,
       "invalid_key"},
      {"device key registered",
       request("POST", "/v1/devices", full.number, json{{"wg_public_key", wg_key(1)}}.dump()), 409,
       "wg_public_key_registered"},
      {"device slots full",
       request("POST", "/v1/devices", full.number, json{{"wg_public_key", wg_key(4)}}.dump()), 409,
       "device_slots_full"},
      {"removing another account's device",
       request("DELETE", "/v1/devices/" + base64url_encode(std::vector<std::uint8_t>(32, 2)),
               account.number),
       404, "not_found"},
      {"removing a key that is not base64url", request("DELETE", "/v1/devices/%%%", account.number),
       404, "not_found"},
      {"e-mail without @", request("POST", "/v1/account/email", account.number, R"({"email":"x"})"),
       400, "invalid_email"},
      {"confirmation with no pending e-mail",
       request("POST", "/v1/account/email/confirm", account.number, R"({"code":"000000"})"), 400,
       "invalid_code"},
      {"recovery with a wrong code",
       request("POST", "/v1/recover/email/finish", "", R"({"code":"1","email":"a@lab.test"})"), 400,
       "invalid_code"},
      {"tokens for an account number", request("POST", "/v1/tokens", account.number, good_tokens),
       401, "unauthorized"},
      {"tokens without a bearer", request("POST", "/v1/tokens", "", good_tokens), 401,
       "unauthorized"},
      {"tokens for an unknown key",
       request("POST", "/v1/tokens", device.credential, other_key.dump()), 400, "unknown_key_id"},
      {"tokens of another class",
       request("POST", "/v1/tokens", device.credential, dedicated.dump()), 400, "class_mismatch"},
      {"too many tokens",
       request("POST", "/v1/tokens", device.credential,
               [&] {
                 // Takes 100 messages and repeats the first, making 101, so the extra one is as
                 // well formed as the others.
                 json j = json::parse(token_request(issuer.issuer_key_json(), 100));
                 j["blinded_messages"].push_back(j["blinded_messages"][0]);
                 return j.dump();
               }()),
       400, "invalid_request"},
      {"tokens body not JSON", request("POST", "/v1/tokens", device.credential, "[1"), 400,
       "invalid_request"},
  };
  for (const auto& row : rows) {
    // The checks do not stop the loop, so one run reports every failing row by name.
    const auto response = routes->handle(row.request);
    EXPECT_EQ(response.status, row.status) << row.name;
    EXPECT_EQ(error_code(response), row.code) << row.name;
  }

  // Past the issuer key's last second the same request is refused as expired.
  const auto expired = make_routes(kNow - 1);
  // The book, credential and body are those of the setup; only the key's last second,
  // 1,799,999,999, now lies one second before the clock.
  const auto response =
      expired->handle(request("POST", "/v1/tokens", device.credential, good_tokens));
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(error_code(response), "key_expired");
}

// Covers one full relay, then two refusals: an entry that lacks its required fields, and a
// top-level object where an array is needed.
TEST(RelayListTest, ReadsRelaysInTheDirectoryForm) {
  auto relays = read_relay_list(
      R"([{"id":"se-sto-001","country":"se","city":"sto","hosting":"dedicated_ram_only",)"
      R"("endpoints":[{"transport":"masque_h3","host":"relay.lab","port":443,"addrs":["10.98.1.1"]}],)"
      R"("weight":5}])");
  ASSERT_TRUE(relays.ok()) << relays.error();
  ASSERT_EQ(relays->size(), 1u);
  // Uses at(), so a missing endpoint or address throws and fails the test instead of reading out
  // of bounds.
  EXPECT_EQ((*relays)[0].endpoints.at(0).addrs.at(0).to_string(), "10.98.1.1");
  EXPECT_FALSE(read_relay_list(R"([{"id":"x"}])").ok());
  EXPECT_FALSE(read_relay_list("{}").ok());
}

}  // namespace
}  // namespace veskar::lab
