// The lab account service over real TLS on loopback: its certificate, scripted faults, and state
// that survives a restart.
#include "lab/account/account_service.h"

#include <curl/curl.h>
#include <sys/stat.h>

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

struct Answer {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

struct Call {
  std::string method = "GET";
  std::string path;
  std::string bearer;
  std::string body;
  std::string ca_file;  // empty: the system's roots only
  long max_tls = CURL_SSLVERSION_MAX_DEFAULT;
  long timeout_ms = 10000;
};

size_t append(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

Answer fetch(const AccountService& service, const Call& call) {
  Answer answer;
  CURL* e = curl_easy_init();
  const std::string url = service.base_url() + call.path;
  curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  if (!call.bearer.empty())
    headers = curl_slist_append(headers, ("Authorization: Bearer " + call.bearer).c_str());
  if (!call.body.empty()) headers = curl_slist_append(headers, "Content-Type: application/json");
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  if (!call.body.empty()) curl_easy_setopt(e, CURLOPT_POSTFIELDS, call.body.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &append);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_PROXY, "");
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, call.timeout_ms);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, CURL_SSLVERSION_DEFAULT | call.max_tls);
  if (!call.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, call.ca_file.c_str());
  answer.code = curl_easy_perform(e);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &answer.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(e);
  return answer;
}

class AccountServiceTest : public ::testing::Test {
 protected:
  std::unique_ptr<AccountService> start() {
    AccountServiceOptions options;
    options.state_dir = dir / "state";
    auto service = AccountService::start(options);
    EXPECT_TRUE(service.ok()) << service.error();
    if (!service) return nullptr;
    std::ofstream(dir / "ca.pem") << (*service)->ca_pem();
    return std::move(service).value();
  }
  Call call(std::string method, std::string path, std::string bearer = {}, std::string body = {}) {
    return {std::move(method), std::move(path), std::move(bearer), std::move(body),
            (dir / "ca.pem").string()};
  }

  testing::TempDir dir;
};

TEST_F(AccountServiceTest, ServesTls13UnderItsOwnAuthority) {
  auto service = start();
  ASSERT_TRUE(service);
  const auto directory = fetch(*service, call("GET", "v1/directory"));
  ASSERT_EQ(directory.code, CURLE_OK) << curl_easy_strerror(directory.code);
  EXPECT_EQ(directory.status, 200);
  auto verified = verify_directory(directory.body, {service->directory_public_key()},
                                   static_cast<std::uint64_t>(std::time(nullptr)), 0);
  EXPECT_TRUE(verified.ok()) << verified.error().reason;

  Call old_tls = call("GET", "v1/directory");
  old_tls.max_tls = CURL_SSLVERSION_MAX_TLSv1_2;
  EXPECT_NE(fetch(*service, old_tls).code, CURLE_OK);
  Call unknown_ca = call("GET", "v1/directory");
  unknown_ca.ca_file.clear();
  EXPECT_EQ(fetch(*service, unknown_ca).code, CURLE_PEER_FAILED_VERIFICATION);
}

TEST_F(AccountServiceTest, ScriptedFaultsAreUsedOnceInOrder) {
  auto service = start();
  ASSERT_TRUE(service);
  service->script("GET /v1/directory", Fault::answer(502, "<html>bad gateway</html>"));
  service->script("GET /v1/directory", Fault::hang_up());
  Fault slow = Fault::error(503, "unavailable");
  slow.delay = std::chrono::milliseconds(50);
  service->script("GET /v1/directory", slow);
  service->script("DELETE /v1/devices/*", Fault::answer(204));
  service->script_connection(Fault::stall_forever());

  Call stalled = call("GET", "v1/directory");
  stalled.timeout_ms = 300;
  EXPECT_EQ(fetch(*service, stalled).code, CURLE_OPERATION_TIMEDOUT);
  const auto html = fetch(*service, call("GET", "v1/directory"));
  EXPECT_EQ(html.status, 502);
  EXPECT_EQ(html.body, "<html>bad gateway</html>");
  const auto hung_up = fetch(*service, call("GET", "v1/directory"));
  EXPECT_NE(hung_up.code, CURLE_OK);
  EXPECT_EQ(hung_up.status, 0);
  const auto refused = fetch(*service, call("GET", "v1/directory"));
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"unavailable"})");
  EXPECT_EQ(fetch(*service, call("GET", "v1/directory")).status, 200);
  // Scripted answers stand in for the route's own checks too.
  EXPECT_EQ(fetch(*service, call("DELETE", "v1/devices/abc")).status, 204);
  EXPECT_EQ(fetch(*service, call("DELETE", "v1/devices/abc")).status, 401);

  EXPECT_EQ(service->connections(), 7u);
  const auto requests = service->requests();
  ASSERT_EQ(requests.size(), 6u);
  EXPECT_EQ(requests[0].target, "/v1/directory");
  EXPECT_EQ(requests[0].header("accept"), "application/json");
}

TEST_F(AccountServiceTest, StateSurvivesARestart) {
  std::string number, credential, public_key, issuer_keys;
  {
    auto service = start();
    ASSERT_TRUE(service);
    const auto created = fetch(*service, call("POST", "v1/accounts"));
    ASSERT_EQ(created.status, 201) << created.body;
    number = json::parse(created.body)["account_number"];
    const auto device = fetch(
        *service,
        call("POST", "v1/devices", number,
             json{{"wg_public_key", base64_encode(std::vector<std::uint8_t>(32, 9))}}.dump()));
    ASSERT_EQ(device.status, 201) << device.body;
    credential = json::parse(device.body)["device_credential"];
    public_key = service->directory_public_key();
    issuer_keys = service->issuer_keys_json();
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir / "state" / "state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "state" / "issuer.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto service = start();
  ASSERT_TRUE(service);
  EXPECT_EQ(fetch(*service, call("GET", "v1/account", number)).status, 200);
  EXPECT_EQ(service->directory_public_key(), public_key);
  EXPECT_EQ(service->issuer_keys_json(), issuer_keys);
  const auto keys = json::parse(issuer_keys);
  auto batch = TokenBatch::create(keys[0].dump(), 4);
  ASSERT_TRUE(batch.ok());
  const auto tokens =
      fetch(*service, call("POST", "v1/tokens", credential, (*batch)->wire_request_json()));
  EXPECT_EQ(tokens.status, 200) << tokens.body;
}

}  // namespace
}  // namespace veskar::lab
