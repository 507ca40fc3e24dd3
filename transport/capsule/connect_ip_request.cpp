// Request path of CONNECT-IP; prefix targets are percent-encoded as one path segment.
#include "transport/capsule/connect_ip_request.h"

namespace veskar {
namespace {

// Keeps A-Z, a-z, 0-9, '-' and '.'; everything else becomes %XX with upper-case digits.
std::string percent_encode(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    }
  }
  return out;
}

}  // namespace

std::string ConnectIpRequest::to_path() const {
  std::string path = "/.well-known/masque/ip/";
  if (std::holds_alternative<IpTarget::Any>(target.value)) {
    path += "*";
  } else if (const auto* p = std::get_if<IpTarget::Prefix>(&target.value)) {
    path += percent_encode(p->address.to_string() + "/" + std::to_string(p->prefix_len));
  } else {
    path += std::get<IpTarget::Hostname>(target.value).name;
  }
  path += "/";
  path += ip_protocol ? std::to_string(*ip_protocol) : std::string("*");
  path += "/";
  return path;
}

}  // namespace veskar
