// Request checks and route handlers of the lab account service.
#include "lab/account/account_routes.h"

#include <nlohmann/json.hpp>

#include "platform/base64.h"

namespace veskar::lab {
namespace {

using json = nlohmann::json;

// What the Authorization header must carry: nothing at all, an account number, or a device
// credential. With none, a header that is present is refused rather than ignored.
enum class Bearer { none, account, device };

struct Route {
  const char* method;
  const char* path;  // a trailing "*" takes one more path segment
  Bearer bearer;
};

// handle() takes the method and bearer checks from this table, but picks the action by its own
// path comparisons. An entry added here without a branch there passes the checks and ends in the
// final 404.
constexpr Route kRoutes[] = {
    {"POST", "/v1/accounts", Bearer::none},
    {"GET", "/v1/account", Bearer::account},
    {"DELETE", "/v1/account", Bearer::account},
    {"POST", "/v1/devices", Bearer::account},
    {"GET", "/v1/devices", Bearer::account},
    {"DELETE", "/v1/devices/*", Bearer::account},
    {"GET", "/v1/account/email", Bearer::account},
    {"POST", "/v1/account/email", Bearer::account},
    {"DELETE", "/v1/account/email", Bearer::account},
    {"POST", "/v1/account/email/confirm", Bearer::account},
    {"POST", "/v1/recover/email", Bearer::none},
    {"POST", "/v1/recover/email/finish", Bearer::none},
    {"GET", "/v1/directory", Bearer::none},
    {"POST", "/v1/tokens", Bearer::device},
};

bool path_matches(std::string_view pattern, std::string_view path, std::string& tail) {
  if (pattern.ends_with('*')) {
    pattern.remove_suffix(1);
    if (!path.starts_with(pattern)) return false;
    tail = std::string(path.substr(pattern.size()));
    return !tail.empty() && tail.find('/') == std::string::npos;
  }
  return pattern == path;
}

HttpResponse reply(int status, const json& body) {
  return {status, body.dump(), {}, "application/json"};
}
HttpResponse empty(int status) {
  return {status, {}, {}, "application/json"};
}

bool accepts_json(const HttpRequest& r) {
  const auto accept = r.header("Accept");
  return accept && accept->find("application/json") != std::string::npos;
}

json interface_json(const LabDevice& d, const std::vector<std::string>& dns) {
  return {{"addresses", d.addresses}, {"dns", dns}};
}

// A JSON object body, or nothing.
std::optional<json> object_body(const HttpRequest& r) {
  // An empty body fails to parse as well, so a route that needs members answers it with its usual
  // 400.
  auto j = json::parse(r.body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

// A member of another type counts as absent: {"code": 123456} yields nothing, {"code": "123456"}
// yields the text.
std::optional<std::string> string_member(const json& j, const char* key) {
  const auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// 32 bytes make 44 characters in padded Base64: 30 bytes give 40, the last two give three and a
// "=". The length check insists on that padding, which matters because the book compares keys as
// text.
bool valid_wg_key(std::string_view text) {
  const auto bytes = base64_decode(text);
  return bytes && bytes->size() == 32 && text.size() == 44;
}

}  // namespace

AccountRoutes::AccountRoutes(std::shared_ptr<AccountBook> book,
                             std::shared_ptr<const testing::TestIssuer> issuer,
                             IssuerOptions issuer_options,
                             std::shared_ptr<const testing::DirectorySigner> signer,
                             DirectoryOptions directory, std::function<std::uint64_t()> now)
    : book_(std::move(book)),
      issuer_(std::move(issuer)),
      issuer_options_(issuer_options),
      signer_(std::move(signer)),
      directory_(std::move(directory)),
      now_(std::move(now)) {}

// The key is published with the same not_after that tokens() checks, so the directory and the
// token route agree on when it ends.
std::vector<IssuerKey> AccountRoutes::issuer_keys() const {
  return {issuer_->issuer_key(TokenClass::standard, issuer_options_.not_after)};
}

std::string AccountRoutes::directory_payload() const {
  Directory d;
  d.schema_version = 1;
  d.serial = directory_.serial;
  // Zero means no fixed expiry: each request then counts from the present, so at time 1000 with a
  // lifetime of 600 the directory expires at 1600.
  d.expires_at = directory_.expires_at ? directory_.expires_at : now_() + directory_.lifetime;
  d.relays = directory_.relays;
  d.issuer_keys = issuer_keys();
  return testing::write_directory(d);
}

// The first failed check decides the answer, in this order: path, method, Accept, body against
// Content-Type, Authorization, then the bearer's lookup in the book. The branches after that rely
// on all of these, so they look only at the members of the body.
HttpResponse AccountRoutes::handle(const HttpRequest& request) const {
  // Without a "?", find() returns npos and substr() keeps the whole target.
  std::string path = request.target.substr(0, request.target.find('?'));
  const Route* route = nullptr;
  std::string tail;
  bool path_known = false;
  for (const auto& r : kRoutes) {
    // Fresh for each entry, since a failed match can leave text in it.
    std::string t;
    if (!path_matches(r.path, path, t)) continue;
    // Tells 405 from 404: PUT on /v1/account matches a path but no method, so the search goes on
    // to the end with the path known.
    path_known = true;
    if (request.method == r.method) {
      route = &r;
      tail = t;
      break;
    }
  }
  if (!path_known) return error_response(404, "not_found");
  if (!route) return error_response(405, "method_not_allowed");
  if (!accepts_json(request)) return error_response(406, "not_acceptable");
  const auto content_type = request.header("Content-Type");
  // An exact comparison, so a body sent with "application/json; charset=utf-8" or with no
  // Content-Type gets 415.
  if (!request.body.empty() && content_type != "application/json")
    return error_response(415, "unsupported_media_type");
  if (request.body.empty() && content_type) return error_response(400, "unexpected_content_type");

  const auto authorization = request.header("Authorization");
  std::string bearer;
  if (authorization) {
    if (!authorization->starts_with("Bearer ")) return error_response(401, "unauthorized");
    bearer = authorization->substr(7);
  }
  if (route->bearer == Bearer::none && authorization)
    return error_response(400, "unexpected_authorization");
  // Covers a missing header and also "Bearer " with nothing behind it, which leaves the text
  // empty.
  if (route->bearer != Bearer::none && bearer.empty()) return error_response(401, "unauthorized");

  const std::string method = request.method;
  // Device routes end here and never load an account; the table has one, /v1/tokens.
  if (route->bearer == Bearer::device) {
    const auto device = book_->device_by_credential(bearer);
    if (!device) return error_response(401, "unauthorized");
    return tokens(*device, request.body);
  }

  // Filled only for Bearer::account routes. The branches below that dereference it depend on their
  // table entries saying so.
  std::optional<LabAccount> account;
  if (route->bearer == Bearer::account) {
    account = book_->account(bearer);
    if (!account) return error_response(401, "unauthorized");
  }

  if (path == "/v1/accounts") {
    const auto created = book_->create_account();
    return reply(201, {{"account_number", created.number}, {"device_slots", created.device_slots}});
  }
  if (path == "/v1/account") {
    if (method == "GET") return reply(200, {{"device_slots", account->device_slots}});
    // The table lets only GET and DELETE reach this path, so what is not GET is a deletion. The
    // devices go with the account, and their credentials stop working.
    book_->delete_account(account->number);
    return empty(204);
  }
  if (path == "/v1/devices") {
    if (method == "GET") {
      json devices = json::array();
      for (const auto& d : account->devices)
        devices.push_back({{"wg_public_key", d.wg_public_key},
                           {"wg_interface", interface_json(d, book_->dns())}});
      return reply(200, {{"devices", devices}});
    }
    const auto body = object_body(request);
    const auto key = body ? string_member(*body, "wg_public_key") : std::nullopt;
    if (!key) return error_response(400, "invalid_request");
    if (!valid_wg_key(*key)) return error_response(400, "invalid_key");
    auto [result, device] = book_->add_device(account->number, *key);
    switch (result) {
      case AccountBook::AddDevice::added:
        return reply(201, {{"wg_public_key", device.wg_public_key},
                           {"device_credential", device.credential},
                           {"wg_interface", interface_json(device, book_->dns())}});
      case AccountBook::AddDevice::slots_full:
        return error_response(409, "device_slots_full");
      case AccountBook::AddDevice::key_registered:
        return error_response(409, "wg_public_key_registered");
      // Possible although the account was found above: the lookup and add_device() lock
      // separately, and another request may delete the account between them.
      case AccountBook::AddDevice::unknown_account:
        return error_response(401, "unauthorized");
    }
  }
  // Compares the table's pattern, as the path itself ends in a key that varies.
  if (route->path == std::string_view("/v1/devices/*")) {
    // The key is in the URL-safe alphabet because the "/" of standard Base64 would split the path
    // segment. It is encoded again in the standard alphabet below, the form the book stores.
    const auto raw = base64url_decode(tail);
    if (!raw || raw->size() != 32) return error_response(404, "not_found");
    if (!book_->remove_device(account->number, base64_encode(*raw)))
      return error_response(404, "not_found");
    return empty(204);
  }
  if (path == "/v1/account/email") {
    if (method == "GET") return reply(200, {{"bound", !account->email.empty()}});
    if (method == "DELETE") {
      book_->remove_email(account->number);
      return empty(204);
    }
    const auto body = object_body(request);
    const auto email = body ? string_member(*body, "email") : std::nullopt;
    if (!email || email->find('@') == std::string::npos)
      return error_response(400, "invalid_email");
    // The body is known to be present, since the e-mail came from it. A missing or non-text locale
    // becomes empty, and the outbox line then has none.
    book_->add_email(account->number, *email, string_member(*body, "locale").value_or(""));
    return empty(202);
  }
  if (path == "/v1/account/email/confirm") {
    const auto body = object_body(request);
    const auto code = body ? string_member(*body, "code") : std::nullopt;
    // A missing code, a wrong one and an account with nothing pending all get the same answer.
    if (!code || !book_->confirm_email(account->number, *code))
      return error_response(400, "invalid_code");
    return empty(204);
  }
  if (path == "/v1/recover/email") {
    const auto body = object_body(request);
    const auto email = body ? string_member(*body, "email") : std::nullopt;
    if (!email) return error_response(400, "invalid_email");
    // The answer is 202 whether or not an account has this address, so it does not tell the caller
    // which addresses are bound.
    book_->start_recovery(*email, string_member(*body, "locale").value_or(""));
    return empty(202);
  }
  if (path == "/v1/recover/email/finish") {
    const auto body = object_body(request);
    const auto email = body ? string_member(*body, "email") : std::nullopt;
    const auto code = body ? string_member(*body, "code") : std::nullopt;
    // The book is asked only when both members are present. The number returned is what the
    // account routes take as their bearer.
    const auto number = email && code ? book_->finish_recovery(*email, *code) : std::nullopt;
    if (!number) return error_response(400, "invalid_code");
    return reply(200, {{"account_number", *number}});
  }
  if (path == "/v1/directory") {
    // The envelope is JSON text already; passing it through reply() would encode it a second time
    // as a quoted string.
    return {200, signer_->envelope_json(directory_payload()), {}, "application/json"};
  }
  return error_response(404, "not_found");
}

// The device is unnamed because only its existence counts: handle() has found it by its
// credential, and the answer does not depend on which one it is.
HttpResponse AccountRoutes::tokens(const LabDevice&, const std::string& body) const {
  const auto request = json::parse(body, nullptr, false);
  if (request.is_discarded() || !request.is_object()) return error_response(400, "invalid_request");
  const auto key_id = string_member(request, "key_id");
  const auto token_class = string_member(request, "class");
  const auto messages = request.find("blinded_messages");
  if (!key_id || !token_class || messages == request.end() || !messages->is_array())
    return error_response(400, "invalid_request");
  if (*key_id != issuer_->key_id()) return error_response(400, "unknown_key_id");
  if (*token_class != "standard") return error_response(400, "class_mismatch");
  // The key is refused from the moment of not_after itself: with not_after 1000, a request at 999
  // passes and one at 1000 does not.
  if (issuer_options_.not_after <= now_()) return error_response(400, "key_expired");
  // Bounds the work before the issuer is called: a batch of exactly kMaxBatch passes, one more or
  // none at all is refused.
  if (messages->empty() || messages->size() > testing::TestIssuer::kMaxBatch)
    return error_response(400, "invalid_request");
  // The issuer gets the original text rather than the parsed value; the parsing above serves only
  // to choose the error code.
  auto answer = issuer_->respond(body);
  if (!answer) return error_response(400, "invalid_request");
  return {200, std::move(*answer), {}, "application/json"};
}

Result<std::vector<Relay>, std::string> read_relay_list(std::string_view json_text) {
  // The list is read as the relays of a directory, so it takes exactly the directory's form.
  const std::string wrapped =
      R"({"schema_version":1,"serial":1,"expires_at":1,"issuer_keys":[],"relays":)" +
      std::string(json_text) + "}";
  // The other members are fillers to complete the form, and only the relays are kept. Bad syntax
  // in the list also shows up here, as an error of the whole.
  auto directory = read_directory(std::string_view(wrapped));
  if (!directory) return err("relay list: " + directory.error().description);
  return std::move(directory).value().relays;
}

}  // namespace veskar::lab
