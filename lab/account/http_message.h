// The lab account service's HTTP/1.1 messages: one request read from the bytes of a connection,
// one response written back. Only what the service's clients send is understood.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veskar::lab {

// Largest head and body the service reads; its clients send a few kilobytes at most.
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: "/v1/devices/abc"
  HttpHeaders headers;
  std::string body;
  // The first header of that name (case-insensitive), trimmed.
  std::optional<std::string> header(std::string_view name) const;
  bool operator==(const HttpRequest&) const = default;
};

struct HttpResponse {
  int status = 200;
  std::string body;     // sent with Content-Type: application/json unless empty
  HttpHeaders headers;  // extra ones, e.g. Location
  std::string content_type = "application/json";
  bool operator==(const HttpResponse&) const = default;
};

struct HttpParse {
  enum class State { complete, incomplete, bad };
  State state = State::incomplete;
  HttpRequest request;   // complete
  std::size_t used = 0;  // complete: bytes of the buffer the request took
};

// Reads a request with a Content-Length body (chunked bodies are refused).
HttpParse parse_http_request(std::string_view buffer);
// The response's bytes; every response closes its connection.
std::string write_http_response(const HttpResponse& response);
// "{\"error\":\"<code>\"}" with the status.
HttpResponse error_response(int status, std::string_view code);

}  // namespace veskar::lab
