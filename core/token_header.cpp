// Token header codec: compact JSON of the token, Base64url without padding.
#include "core/token_header.h"

#include "platform/base64.h"
#include "platform/secret.h"

namespace veskar::auth {

Result<std::string, TokenError> encode_header(const AccessToken& token) {
  std::string json = write_access_token(token);
  std::string header =
      base64url_encode({reinterpret_cast<const std::uint8_t*>(json.data()), json.size()});
  // The plain JSON holds the token, so it is wiped once encoded. The returned header carries the
  // same data and is left to the caller.
  secure_clear(json);
  return header;
}

Result<AccessToken, TokenError> decode_header(std::string_view header_value) {
  // Checked first, so oversized input is never decoded; exactly 4096 characters still pass.
  if (header_value.size() > kMaxHeaderLength) {
    return err(TokenError::invalid("token header length"));
  }
  auto bytes = base64url_decode(header_value);
  if (!bytes) return err(TokenError::invalid("token header"));
  auto token = read_access_token({reinterpret_cast<const char*>(bytes->data()), bytes->size()});
  // Wiped after parsing, because the parser reads this buffer, but before the error check, so
  // refused tokens are wiped too.
  secure_clear(*bytes);
  if (!token) return err(TokenError::invalid("token json"));
  return std::move(token).value();
}

}  // namespace veskar::auth
