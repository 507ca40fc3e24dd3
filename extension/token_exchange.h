// Pure rules of the token client: the request inputs from the provider configuration, the
// reading of the service's answers, the back-off after each outcome and the reported reasons.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "extension/token_supply.h"

namespace veskar::TokenExchange {

// Path component appended to the account service base URL.
inline constexpr std::string_view tokensPath = "v1/tokens";
// Keychain item holding the token credential.
inline constexpr std::string_view credentialService = "com.veskar.ios.token-credential";
// Back-offs, in seconds, before the next request may start.
inline constexpr double transportBackoff = 30;
inline constexpr double quotaBackoff = 600;
inline constexpr double refusalBackoff = 900;
// Largest answer body read; an issuer answer for 16 tokens is a few kilobytes.
inline constexpr std::size_t maxAnswerBytes = 1 << 20;

// The base URL with blanks trimmed, checked (https, a host) and "v1/tokens" appended as a path
// component; none when unusable.
std::optional<std::string> tokensURL(std::string_view baseURL);
// "issuerKeys" bytes: each object of a JSON array rewritten with sorted keys; none when the data
// is not an array of objects.
std::optional<std::vector<std::string>> issuerKeys(std::string_view json);
// The credential as stored: lossy UTF-8, white space trimmed; none when empty.
std::optional<SecretString> credential(std::span<const std::uint8_t> stored);

// The "error" text of a refusal body; none for any body that is not an object with a string
// "error".
std::optional<std::string> errorCode(std::string_view body);
// The codes of a 400 that send the request on to the next issuer key.
bool triesNextKey(long status, const std::optional<std::string>& code);
// The outcome of an answer that is neither 200 nor a key refusal.
TokenSupply::Outcome refusal(long status, const std::optional<std::string>& code);

double backoff(const TokenSupply::Outcome& outcome);
std::optional<std::string> reason(const std::optional<TokenSupply::Outcome>& outcome);

}  // namespace veskar::TokenExchange
