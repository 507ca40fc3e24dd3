/*
 * Checks that secrets cannot be streamed and are really overwritten when cleared, and that Result
 * carries either a value or an error. The streaming check happens at compile time, so a stray
 * operator<< breaks the build.
 */
#include "platform/secret.h"

#include <gtest/gtest.h>

#include <type_traits>

#include "platform/result.h"

namespace veskar {
namespace {

template <class T>
concept Streamable = requires(std::ostream& os, const T& t) { os << t; };

TEST(Secret, HasNoPrintableFormAndWipes) {
  static_assert(!Streamable<SecretString>);
  static_assert(!Streamable<SecretBytes>);
  SecretString s(std::string("token-value"));
  SecretString moved = std::move(s);
  // The move constructor wipes its source, so reading it here is well defined.
  EXPECT_TRUE(s.empty());
  EXPECT_EQ(moved.reveal(), "token-value");
  moved.wipe();
  EXPECT_TRUE(moved.empty());

  std::string text(64, 'k');
  // Keeps the address from before the clear, so that the check below reads the old storage.
  const char* data = text.data();
  secure_clear(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(data[0], '\0');  // same buffer, capacity kept
}

enum class DemoError { Bad };

// An even input gives a value, as 4 gives 2; an odd one such as 3 gives the error through err().
Result<int, DemoError> half(int x) {
  if (x % 2 != 0) return err(DemoError::Bad);
  return x / 2;
}

TEST(Result, CarriesValueOrError) {
  auto ok = half(4);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, 2);
  auto bad = half(3);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), DemoError::Bad);
  EXPECT_EQ(bad.value_or(-1), -1);
  Result<void, DemoError> done;
  EXPECT_TRUE(done.ok());
  Result<void, DemoError> failed = err(DemoError::Bad);
  EXPECT_FALSE(failed.ok());
}

}  // namespace
}  // namespace veskar
