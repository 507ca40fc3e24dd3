// Validation of HTTP/3 request and response field sections.
#include "transport/h3/headers.h"

#include <array>

namespace veskar::h3 {

namespace {

// Converts requests and responses to field lists and back, with the checks on the way in. Both
// parsers make one pass: names starting with a colon fill the pseudo fields, and the rest go
// through a shared check that also collects them in order. What must be present, and in which
// combination, is judged only after the pass. Failures carry MessageError and a short reason. The
// writers check nothing and emit fields as given.
H3Error malformed(std::string reason) {
  return H3Error{ErrorCode::MessageError, std::move(reason)};
}

bool is_tchar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  static constexpr std::string_view kOther = "!#$%&'*+-.^_`|~";
  // The view excludes the literal's closing NUL, so a NUL character is not found and is refused.
  return kOther.find(c) != std::string_view::npos;
}

bool is_valid_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    if (!is_tchar(c)) return false;  // upper case is refused here too
  }
  return true;
}

// Fields that belong to a single hop of HTTP/1.1 (RFC 9114 section 4.2).
bool is_connection_specific(std::string_view name) {
  static constexpr std::array<std::string_view, 5> kNames = {
      "connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"};
  for (auto n : kNames) {
    if (name == n) return true;
  }
  return false;
}

// Checks the regular fields after the pseudo fields and collects them.
H3Result<void> take_regular(const Field& field, Fields& out) {
  if (!is_valid_name(field.name)) return err(malformed("invalid field name"));
  if (!is_valid_field_value(field.value) ||
      field.value.find_first_of("\r\n", 0) != std::string::npos) {
    return err(malformed("invalid field value"));
  }
  // An exact comparison is enough, because names with upper-case letters were already refused
  // above.
  if (is_connection_specific(field.name)) return err(malformed("connection-specific field"));
  if (field.name == "te" && field.value != "trailers")
    return err(malformed("te other than trailers"));
  out.push_back(field);
  return {};
}

}  // namespace

// Reading bytes as unsigned matters: with a signed char, 0x80 and up would be negative and fail
// the test against 0x20.
bool is_valid_field_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// The view points into this Request's own storage, so it must not outlive the Request or a change
// to its headers. Names are compared exactly, so pass lower case.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& field : headers) {
    if (field.name == name) return std::string_view(field.value);
  }
  return std::nullopt;
}

// Absent optional fields are left out. Pseudo fields must stay ahead of the headers, since
// `parse_request` refuses the opposite order.
Fields request_fields(const Request& request) {
  Fields fields;
  fields.push_back({":method", request.method});
  if (request.protocol) fields.push_back({":protocol", *request.protocol});
  if (request.scheme) fields.push_back({":scheme", *request.scheme});
  if (request.authority) fields.push_back({":authority", *request.authority});
  if (request.path) fields.push_back({":path", *request.path});
  fields.insert(fields.end(), request.headers.begin(), request.headers.end());
  return fields;
}

Fields response_fields(const Response& response) {
  Fields fields;
  fields.push_back({":status", std::to_string(response.status)});
  fields.insert(fields.end(), response.headers.begin(), response.headers.end());
  return fields;
}

H3Result<Request> parse_request(const Fields& fields) {
  Request request;
  bool have_method = false;
  bool regular_seen = false;
  for (const auto& field : fields) {
    // The empty test protects `name[0]`; an empty name then fails in `take_regular`.
    if (field.name.empty() || field.name[0] != ':') {
      regular_seen = true;
      if (auto r = take_regular(field, request.headers); !r) return err(r.error());
      continue;
    }
    if (regular_seen) return err(malformed("pseudo field after regular field"));
    if (!is_valid_field_value(field.value) || field.value.empty()) {
      return err(malformed("invalid pseudo field value"));
    }
    // Points at the optional to fill, so four fields share one duplicate check. `:method` is a
    // plain string and needs its own flag.
    std::optional<std::string>* slot = nullptr;
    if (field.name == ":method") {
      if (have_method) return err(malformed("duplicate pseudo field"));
      have_method = true;
      request.method = field.value;
      continue;
    }
    if (field.name == ":protocol")
      slot = &request.protocol;
    else if (field.name == ":scheme")
      slot = &request.scheme;
    else if (field.name == ":authority")
      slot = &request.authority;
    else if (field.name == ":path")
      slot = &request.path;
    else
      return err(malformed("unknown pseudo field"));
    if (slot->has_value()) return err(malformed("duplicate pseudo field"));
    *slot = field.value;
  }
  if (!have_method) return err(malformed("missing :method"));
  // CONNECT without `:protocol` needs an authority and nothing else; every other request, extended
  // CONNECT included, needs scheme and path.
  if (request.method == "CONNECT" && !request.protocol) {
    // Classic CONNECT names only an authority (RFC 9114 section 4.4).
    if (!request.authority || request.scheme || request.path) {
      return err(malformed("malformed CONNECT"));
    }
  } else {
    if (request.protocol && request.method != "CONNECT") {
      return err(malformed(":protocol without CONNECT"));
    }
    if (!request.scheme || !request.path) return err(malformed("missing :scheme or :path"));
    // Only extended CONNECT must name an authority here; a GET without one passes.
    if (request.protocol && !request.authority) return err(malformed("missing :authority"));
  }
  return request;
}

H3Result<Response> parse_response(const Fields& fields) {
  Response response;
  bool have_status = false;
  bool regular_seen = false;
  for (const auto& field : fields) {
    if (field.name.empty() || field.name[0] != ':') {
      regular_seen = true;
      if (auto r = take_regular(field, response.headers); !r) return err(r.error());
      continue;
    }
    if (regular_seen) return err(malformed("pseudo field after regular field"));
    // `:status` is the only pseudo field a response may have, so request fields such as `:path`
    // fail here.
    if (field.name != ":status") return err(malformed("unknown pseudo field"));
    if (have_status) return err(malformed("duplicate :status"));
    have_status = true;
    const auto& v = field.value;
    // The size is tested first, which keeps the three index reads in range. Accepts 100 to 999:
    // "099" fails on its first digit, "2000" on its length.
    if (v.size() != 3 || v[0] < '1' || v[0] > '9' || v[1] < '0' || v[1] > '9' || v[2] < '0' ||
        v[2] > '9') {
      return err(malformed("invalid :status"));
    }
    // "501" gives 5 * 100 + 0 * 10 + 1 = 501.
    response.status = (v[0] - '0') * 100 + (v[1] - '0') * 10 + (v[2] - '0');
  }
  if (!have_status) return err(malformed("missing :status"));
  return response;
}

}  // namespace veskar::h3
