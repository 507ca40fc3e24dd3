/*
 * Checks the mapping from tunnel phase to tray mark and label against a table, and the two asset
 * names against their literal spelling.
 */
#include "app/shell/tray_label.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

using Phase = TunnelSnapshot::Phase;
using TrayLabel::Mark;

TEST(TrayLabelTest, EachPhaseHasItsMarkAndLabel) {
  struct Row {
    Phase phase;
    Mark mark;
    std::string_view label;
  };
  const Row rows[] = {
      {Phase::idle, Mark::inactive, "Not Protected"},
      {Phase::racing, Mark::inactive, "Connecting"},
      {Phase::connected, Mark::active, "Protected"},
      {Phase::reasserting, Mark::inactive, "Reconnecting"},
      {Phase::blocking, Mark::inactive, "Traffic Paused"},
      {Phase::failed, Mark::inactive, "Connection Failed"},
  };
  for (const Row& r : rows) {
    // Printed on failure, since the loop's expectations would not otherwise tell which row failed.
    const auto raw = TunnelSnapshot::rawValue(r.phase);
    EXPECT_EQ(TrayLabel::mark(r.phase), r.mark) << raw;
    EXPECT_EQ(TrayLabel::text(r.phase), r.label) << raw;
  }
  // Spelled out here rather than taken from the constants, so that renaming an asset constant
  // fails the test.
  EXPECT_EQ(TrayLabel::markName(Mark::active), "VESKARMarkTemplate");
  EXPECT_EQ(TrayLabel::markName(Mark::inactive), "VESKARMarkTemplateInactive");
}

}  // namespace
}  // namespace veskar
