// An in-memory account service behind FakeHttpClient: accounts, devices with slots, recovery
// e-mail and a directory envelope, with scripted answers and held exchanges per route for the
// cases where timing matters. The real lab service is used where TLS and the wire matter.
#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/account/testing/account_test_support.h"

namespace veskar::testing {

// Answers HTTP requests from accounts kept in memory. The constructor installs answer() on the
// shared FakeHttpClient, and each request becomes a method-and-path string that selects the reply.
// A queued scripted answer wins, then a held route, and only then the model, which reads or
// changes the accounts. Account creation, the directory and e-mail recovery are handled before the
// authorization check; the remaining routes work on the account named in the Authorization header.
class FakeAccountService {
 public:
  struct Device {
    std::string key;
    std::string credential;
    int index = 0;
  };
  struct Account {
    int deviceSlots = 5;
    std::vector<Device> devices;
    bool emailBound = false;
    std::string email;
  };

  std::map<std::string, Account> accounts;
  std::string pendingCode = "123456";
  std::string directoryBody = R"({"error":"no_directory"})";
  int directoryStatus = 404;
  // Next answers of a route ("GET v1/account"), used before the model answers.
  std::map<std::string, std::deque<FakeHttpClient::Answer>> scripted;
  // Routes whose exchanges wait for the test.
  std::set<std::string> held;
  // Starts at 2 because index 1 and "cred-1" are what StoreFixture gives the device it registers
  // by hand.
  int nextDevice = 2;
  int nextAccount = 0;

  explicit FakeAccountService(std::shared_ptr<FakeHttpClient> http) : http_(std::move(http)) {
    // The closure holds this object's address, so the service must stay alive and in place for as
    // long as the client can be asked.
    http_->answer = [this](const HttpRequest& r) { return answer(r); };
  }

  static std::string route(const HttpRequest& r) {
    // The query is not part of the route and the leading slash is dropped: a GET of
    // /v1/account?x=1 becomes "GET v1/account".
    QString path = r.url.path(QUrl::FullyEncoded);
    if (path.startsWith(u'/')) path.remove(0, 1);
    return r.method.toStdString() + " " + path.toStdString();
  }
  // Requests made so far, as routes.
  std::vector<std::string> routes() const {
    std::vector<std::string> out;
    for (const auto& r : http_->requests()) out.push_back(route(r));
    return out;
  }
  std::string addAccount(const std::string& number, int deviceSlots = 5) {
    accounts[number].deviceSlots = deviceSlots;
    return number;
  }

 private:
  using json = nlohmann::json;

  static FakeHttpClient::Answer reply(int status, const json& body) {
    return FakeHttpClient::Answer(HttpAnswer{status, QByteArray::fromStdString(body.dump())});
  }
  static FakeHttpClient::Answer status(int s) { return FakeHttpClient::Answer(HttpAnswer{s, {}}); }
  static FakeHttpClient::Answer refusal(int s, const char* code) {
    return reply(s, json{{"error", code}});
  }

  json interfaceOf(const Device& d) const {
    return json{{"addresses",
                 {"10.64.0." + std::to_string(d.index) + "/32",
                  "fc00:bbbb::" + std::to_string(d.index) + "/128"}},
                {"dns", {"10.64.0.1"}}};
  }

  FakeHttpClient::Answer answer(const HttpRequest& r) {
    const std::string rt = route(r);
    // Returned before the model runs, so a scripted success changes no account; once the queue is
    // empty the route falls back to the checks below.
    if (auto it = scripted.find(rt); it != scripted.end() && !it->second.empty()) {
      auto a = it->second.front();
      it->second.pop_front();
      return a;
    }
    if (held.count(rt)) return FakeHttpClient::Answer{};
    const json body = r.body ? json::parse(r.body->toStdString(), nullptr, false) : json();
    Account* account = nullptr;
    std::string number;
    if (auto auth = r.header("Authorization")) {
      // Drops the seven characters of "Bearer " and takes the rest as the account number.
      number = auth->mid(7).toStdString();
      if (auto it = accounts.find(number); it != accounts.end()) account = &it->second;
    }
    if (rt == "POST v1/accounts") {
      char digits[17];
      // Sixteen digits and the terminator fill the buffer: the first account is
      // "0000000000900000".
      std::snprintf(digits, sizeof digits, "%016d", 900000 + nextAccount++);
      accounts[digits].deviceSlots = 5;
      return reply(201, json{{"account_number", digits}, {"device_slots", 5}});
    }
    if (rt == "GET v1/directory") return reply(directoryStatus, json::parse(directoryBody));
    if (rt == "POST v1/recover/email") return status(202);
    if (rt == "POST v1/recover/email/finish") {
      // Needs the confirmed flag as well as the address, because removing the e-mail clears only
      // the flag and leaves the text. If two accounts share an address, the lowest number wins by
      // map order.
      for (auto& [n, a] : accounts) {
        if (a.emailBound && a.email == body.value("email", "") &&
            body.value("code", "") == pendingCode) {
          return reply(200, json{{"account_number", n}});
        }
      }
      return refusal(400, "invalid_code");
    }
    // From here on account is non-null. An unknown route without a known account therefore gets
    // 401, not the final 404.
    if (!account) return refusal(401, "unauthorized");
    if (rt == "GET v1/account") return reply(200, json{{"device_slots", account->deviceSlots}});
    if (rt == "DELETE v1/account") {
      accounts.erase(number);
      return status(204);
    }
    if (rt == "GET v1/devices") {
      json list = json::array();
      for (const auto& d : account->devices) {
        list.push_back(json{{"wg_public_key", d.key}, {"wg_interface", interfaceOf(d)}});
      }
      return reply(200, json{{"devices", list}});
    }
    if (rt == "POST v1/devices") {
      const std::string key = body.value("wg_public_key", "");
      // Checked before the slot count, so registering a known key on a full account reports the
      // duplicate and not the lack of slots.
      for (const auto& d : account->devices) {
        if (d.key == key) return refusal(409, "wg_public_key_registered");
      }
      if (static_cast<int>(account->devices.size()) >= account->deviceSlots) {
        return refusal(409, "device_slots_full");
      }
      // One counter gives both the credential and the address: the first device added here is
      // "cred-2" at 10.64.0.2. Removing a device does not lower it, so its values are not handed
      // out again.
      Device d{key, "cred-" + std::to_string(nextDevice), nextDevice};
      ++nextDevice;
      account->devices.push_back(d);
      return reply(201, json{{"wg_public_key", key},
                             {"device_credential", d.credential},
                             {"wg_interface", interfaceOf(d)}});
    }
    if (rt.rfind("DELETE v1/devices/", 0) == 0) {
      const std::string url = rt.substr(std::string("DELETE v1/devices/").size());
      for (auto it = account->devices.begin(); it != account->devices.end(); ++it) {
        QString k = QString::fromStdString(it->key);
        // The path carries the URL-safe form of base64 without padding, so a stored "a+b/c=" is
        // compared as "a-b_c".
        k.replace(u'+', u'-').replace(u'/', u'_').remove(u'=');
        if (k.toStdString() == url) {
          account->devices.erase(it);
          return status(204);
        }
      }
      return refusal(404, "not_found");
    }
    if (rt == "GET v1/account/email") return reply(200, json{{"bound", account->emailBound}});
    if (rt == "POST v1/account/email") {
      account->email = body.value("email", "");
      return status(202);
    }
    if (rt == "POST v1/account/email/confirm") {
      if (body.value("code", "") != pendingCode) return refusal(400, "invalid_code");
      account->emailBound = true;
      return status(204);
    }
    if (rt == "DELETE v1/account/email") {
      account->emailBound = false;
      return status(204);
    }
    return status(404);
  }

  std::shared_ptr<FakeHttpClient> http_;
};

}  // namespace veskar::testing
