// Zeroing and constant-time comparison for secret containers.
#include "platform/secret.h"

#include <sodium.h>

namespace veskar {

void secure_zero(void* data, std::size_t size) {
  // An empty container may give a null pointer, so a zero size never reaches libsodium.
  if (size != 0) sodium_memzero(data, size);
}

void secure_clear(std::string& text) {
  // Zero the full capacity: a shrunk string may still hold earlier secret bytes.
  text.resize(text.capacity());
  secure_zero(text.data(), text.size());
  text.clear();
}

void secure_clear(std::vector<std::uint8_t>& bytes) {
  // Growing to the existing capacity does not reallocate, so the bytes left behind by an earlier
  // shrink are in the very buffer that gets zeroed.
  bytes.resize(bytes.capacity());
  secure_zero(bytes.data(), bytes.size());
  bytes.clear();
}

namespace {
bool equal_in_constant_time(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
  // A difference in length returns early; only the comparison of contents takes constant time.
  if (a_size != b_size) return false;
  return a_size == 0 || sodium_memcmp(a, b, a_size) == 0;
}
}  // namespace

SecretString& SecretString::operator=(const SecretString& other) {
  if (this != &other) {
    // Wiped before the assignment, which may free the old buffer with its bytes still in it. The
    // self-assignment check keeps this from destroying the value being copied.
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretString& SecretString::operator=(SecretString&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    // A short string is stored inside the object, so moving it copies the characters and can leave
    // them in the source.
    other.wipe();
  }
  return *this;
}

bool SecretString::operator==(const SecretString& other) const {
  return equal_in_constant_time(value_.data(), value_.size(), other.value_.data(),
                                other.value_.size());
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other) {
  if (this != &other) {
    wipe();
    value_ = other.value_;
  }
  return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
  if (this != &other) {
    wipe();
    value_ = std::move(other.value_);
    other.wipe();
  }
  return *this;
}

bool SecretBytes::operator==(const SecretBytes& other) const {
  return equal_in_constant_time(value_.data(), value_.size(), other.value_.data(),
                                other.value_.size());
}

}  // namespace veskar
