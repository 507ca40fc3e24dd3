#include "shared/spare_token_policy.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(SpareTokenPolicy, MayStore) {
  SpareTokenPolicy policy("cred");
  EXPECT_TRUE(policy.mayStore("cred"));
  EXPECT_FALSE(policy.mayStore("other"));
  EXPECT_FALSE(policy.mayStore(std::nullopt));
  policy.noteRefill(true);
  policy.noteRefill(false);  // a refusal holds
  EXPECT_FALSE(policy.mayStore("cred"));

  EXPECT_FALSE(SpareTokenPolicy(std::nullopt).mayStore("cred"));
  SpareTokenPolicy ended("cred");
  ended.storedSessionEnded();
  EXPECT_TRUE(ended.accountRefused && ended.ended);
  EXPECT_FALSE(ended.mayStore("cred"));
}

}  // namespace
}  // namespace veskar
