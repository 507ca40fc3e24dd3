// Holds a WireGuard private key's Base64 text on the host side; no textual form shows it.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "platform/secret.h"

namespace veskar {

class RedactedKey {
 public:
  static constexpr const char* redactedText = "RedactedKey(<redacted>)";

  // Leading and trailing white space and newlines are removed; the text is not validated.
  explicit RedactedKey(std::string_view base64);

  const SecretString& base64() const { return base64_; }
  std::string description() const { return redactedText; }
  bool operator==(const RedactedKey&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const RedactedKey&) {
    return os << redactedText;
  }

 private:
  SecretString base64_;
};

}  // namespace veskar
