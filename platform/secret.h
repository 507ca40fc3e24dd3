// Containers for secret material: storage is zeroed on release and there is no printable form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace veskar {

// Overwrites memory in a way the optimiser may not drop.
void secure_zero(void* data, std::size_t size);

// Zeroes a std::string's whole capacity, then empties it.
void secure_clear(std::string& text);
void secure_clear(std::vector<std::uint8_t>& bytes);

// A string holding a secret (token, key text). Not streamable; compare and read explicitly.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string value) : value_(std::move(value)) {}
  explicit SecretString(std::string_view value) : value_(value) {}
  SecretString(const SecretString& other) : value_(other.value_) {}
  SecretString(SecretString&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretString& operator=(const SecretString& other);
  SecretString& operator=(SecretString&& other) noexcept;
  ~SecretString() { wipe(); }

  std::string_view reveal() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  void wipe() { secure_clear(value_); }

  bool operator==(const SecretString& other) const;

 private:
  std::string value_;
};

// Secret bytes (key material); zeroed on release.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::vector<std::uint8_t> value) : value_(std::move(value)) {}
  explicit SecretBytes(std::span<const std::uint8_t> value) : value_(value.begin(), value.end()) {}
  SecretBytes(const SecretBytes& other) : value_(other.value_) {}
  SecretBytes(SecretBytes&& other) noexcept : value_(std::move(other.value_)) { other.wipe(); }
  SecretBytes& operator=(const SecretBytes& other);
  SecretBytes& operator=(SecretBytes&& other) noexcept;
  ~SecretBytes() { wipe(); }

  std::span<const std::uint8_t> reveal() const { return value_; }
  std::span<std::uint8_t> mutable_bytes() { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  void wipe() { secure_clear(value_); }

  bool operator==(const SecretBytes& other) const;

 private:
  std::vector<std::uint8_t> value_;
};

}  // namespace veskar
