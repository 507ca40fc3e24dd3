// What the lab programs read from the files they are given: whole files, and secrets that come
// from a file so that they never show in the process list.
#pragma once

#include <optional>
#include <string>

#include "platform/secret.h"

namespace veskar::lab {

// The file's bytes; nothing when it cannot be opened.
std::optional<std::string> read_file(const std::string& path);
// The file's first line (empty when it cannot be read).
SecretString read_secret_line(const std::string& path);

}  // namespace veskar::lab
