// File reading for the lab programs.
#include "lab/files.h"

#include <fstream>
#include <sstream>

namespace veskar::lab {

std::optional<std::string> read_file(const std::string& path) {
  // Binary mode keeps the bytes as they are on disk.
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

SecretString read_secret_line(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  // The newline is dropped; a failed open leaves text empty.
  std::getline(in, text);
  SecretString secret(text);
  // Wipes the plain string, so secret must be built first.
  secure_clear(text);
  return secret;
}

}  // namespace veskar::lab
