// HTTP field sections as HTTP/3 carries them, and the checks on requests and responses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "transport/h3/frame.h"

namespace veskar::h3 {

struct Field {
  std::string name;
  std::string value;
  bool operator==(const Field&) const = default;
};
using Fields = std::vector<Field>;

struct Request {
  std::string method;
  std::optional<std::string> protocol;  // extended CONNECT (RFC 9220)
  std::optional<std::string> scheme;
  std::optional<std::string> authority;
  std::optional<std::string> path;
  Fields headers;  // regular fields, in order
  bool operator==(const Request&) const = default;
  // The first regular field named `name` (lower case), if any.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  int status = 0;
  Fields headers;
  bool operator==(const Response&) const = default;
};

// Field sections of requests and responses, pseudo-fields first.
Fields request_fields(const Request& request);
Fields response_fields(const Response& response);

// Checks a decoded field section (RFC 9114 section 4.2-4.3): lower-case valid names, pseudo
// fields first and once each, no connection-specific fields, values free of NUL, CR and LF.
// Malformed sections fail with H3_MESSAGE_ERROR.
H3Result<Request> parse_request(const Fields& fields);
H3Result<Response> parse_response(const Fields& fields);

// True for a byte string that may stand as a field value: no byte below 0x20 but tab, no 0x7f.
bool is_valid_field_value(std::string_view value);

}  // namespace veskar::h3
