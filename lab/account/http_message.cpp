// HTTP/1.1 request reading and response writing for the lab account service.
#include "lab/account/http_message.h"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

namespace veskar::lab {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 302:
      return "Found";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 409:
      return "Conflict";
    case 411:
      return "Length Required";
    case 413:
      return "Content Too Large";
    case 415:
      return "Unsupported Media Type";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

std::optional<std::string> HttpRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (iequals(key, name)) return std::string(trim(value));
  return std::nullopt;
}

HttpParse parse_http_request(std::string_view buffer) {
  HttpParse out;
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) {
    out.state =
        buffer.size() > kMaxHeadBytes ? HttpParse::State::bad : HttpParse::State::incomplete;
    return out;
  }
  if (end > kMaxHeadBytes) {
    out.state = HttpParse::State::bad;
    return out;
  }
  std::string_view head = buffer.substr(0, end);
  auto line_end = head.find("\r\n");
  std::string_view line = head.substr(0, line_end);
  head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
  const auto sp1 = line.find(' ');
  const auto sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1 ||
      line.substr(sp2 + 1).rfind("HTTP/1.", 0) != 0) {
    out.state = HttpParse::State::bad;
    return out;
  }
  out.request.method = std::string(line.substr(0, sp1));
  out.request.target = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
  while (!head.empty()) {
    line_end = head.find("\r\n");
    line = head.substr(0, line_end);
    head = line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      out.state = HttpParse::State::bad;
      return out;
    }
    out.request.headers.emplace_back(std::string(line.substr(0, colon)),
                                     std::string(trim(line.substr(colon + 1))));
  }
  if (out.request.header("Transfer-Encoding")) {
    out.state = HttpParse::State::bad;
    return out;
  }
  std::size_t length = 0;
  if (auto text = out.request.header("Content-Length")) {
    const auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), length);
    if (ec != std::errc() || ptr != text->data() + text->size() || length > kMaxBodyBytes) {
      out.state = HttpParse::State::bad;
      return out;
    }
  }
  const std::size_t body_at = end + 4;
  if (buffer.size() - body_at < length) return out;  // incomplete
  out.request.body = std::string(buffer.substr(body_at, length));
  out.used = body_at + length;
  out.state = HttpParse::State::complete;
  return out;
}

std::string write_http_response(const HttpResponse& response) {
  std::string out =
      "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
  if (!response.body.empty()) out += "Content-Type: " + response.content_type + "\r\n";
  out += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
  for (const auto& [key, value] : response.headers) out += key + ": " + value + "\r\n";
  out += "Connection: close\r\n\r\n";
  out += response.body;
  return out;
}

HttpResponse error_response(int status, std::string_view code) {
  return {status, nlohmann::json{{"error", code}}.dump(), {}, "application/json"};
}

}  // namespace veskar::lab
