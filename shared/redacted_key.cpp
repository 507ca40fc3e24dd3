// RedactedKey construction.
#include "shared/redacted_key.h"

#include "platform/text.h"

namespace veskar {

RedactedKey::RedactedKey(std::string_view base64) : base64_(trim_whitespace(base64)) {}

}  // namespace veskar
