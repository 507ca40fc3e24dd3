// PSI memory-pressure triggers: set up on the real pressure file, cancelled cleanly, and a clear
// error where the kernel has no pressure information.
#include "platform/net/memory_pressure.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace veskar::net {
namespace {

TEST(MemoryPressureTest, MissingPressureFileIsAnError) {
  auto source = make_memory_pressure_source("/nonexistent/pressure/memory");
  ASSERT_FALSE(source.ok());
  EXPECT_EQ(source.error().domain, domain::kPressure);
  EXPECT_EQ(source.error().code, ENOENT);
}

TEST(MemoryPressureTest, TriggersStartAndCancel) {
  if (::access("/proc/pressure/memory", R_OK) != 0) GTEST_SKIP() << "kernel without PSI";
  auto source = make_memory_pressure_source();
  if (!source.ok() && (source.error().code == EPERM || source.error().code == EACCES)) {
    GTEST_SKIP() << "PSI triggers need privileges here: " << source.error().description;
  }
  ASSERT_TRUE(source.ok()) << source.error().description << " (" << source.error().code << ")";
  (*source)->start({}, [](MemoryPressure) {});
  (*source)->cancel();
  source.value().reset();  // joins the watcher, which must have woken up
}

}  // namespace
}  // namespace veskar::net
