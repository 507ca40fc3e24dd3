// Test fixture: a private container root and standard-defaults directory for one test, so the
// shared defaults, notifications and usage file of the two programs live in a temporary place.
#pragma once

#include <gtest/gtest.h>

#include "platform/container.h"
#include "platform/defaults.h"
#include "platform/testing/temp_dir.h"
#include "shared/veskar_shared.h"

namespace veskar::testing {

class SharedContainerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    container::set_root(dir_ / "group");
    std::filesystem::create_directories(dir_ / "standard");
    Defaults::set_standard_directory(dir_ / "standard");
    ASSERT_TRUE(container::create(VESKARShared::appGroup()));
  }
  void TearDown() override {
    container::set_root({});
    Defaults::set_standard_directory({});
  }
  std::filesystem::path containerPath() const { return dir_ / "group" / VESKARShared::appGroup(); }

  TempDir dir_;
};

}  // namespace veskar::testing
