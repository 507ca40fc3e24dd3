// veskar-lab-tokens: makes a throw-away token issuer, writes its public key record (a JSON array
// of one issuer key, for the relay) and mints access tokens from it (one header value a line,
// for the lab client). The issuer's private key dies with the process.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "lab/tokens.h"

int main(int argc, char** argv) {
  std::string keys_out, tokens_out;
  std::size_t count = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--issuer-keys-out")
      keys_out = argv[i + 1];
    else if (arg == "--tokens-out")
      tokens_out = argv[i + 1];
    else if (arg == "--count")
      count = std::strtoul(argv[i + 1], nullptr, 10);
  }
  if (keys_out.empty() || tokens_out.empty() || count == 0 || count > 100) {
    std::cerr
        << "usage: veskar-lab-tokens --issuer-keys-out FILE --tokens-out FILE [--count 1..100]\n";
    return 2;
  }
  auto issuer = veskar::testing::TestIssuer::generate();
  auto tokens = veskar::lab::mint_tokens(issuer, count);
  if (!tokens) {
    std::cerr << "veskar-lab-tokens: " << tokens.error() << "\n";
    return 1;
  }
  std::ofstream keys(keys_out, std::ios::trunc);
  keys << "[" << issuer.issuer_key_json() << "]\n";
  // Tokens are bearer credentials: readable by the owner only.
  const mode_t old = ::umask(077);
  std::ofstream out(tokens_out, std::ios::trunc);
  ::umask(old);
  for (const auto& t : *tokens) out << t.reveal() << "\n";
  if (!keys || !out) {
    std::cerr << "veskar-lab-tokens: cannot write output\n";
    return 1;
  }
  return 0;
}
