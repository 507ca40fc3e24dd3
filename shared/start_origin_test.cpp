/*
 * Checks how a session's origin is read from its start options, and that everything except an
 * exact "app" or "control" string counts as a system start. The table covers absent options, wrong
 * value types, wrong letter case and a wrong key.
 */
#include "shared/start_origin.h"

#include <gtest/gtest.h>

namespace veskar {
namespace {

TEST(StartOrigin, OfStartOptions) {
  struct Row {
    const char* name;
    std::optional<ValueDictionary> options;
    // A want of system is also the fallback, so the "app" and "control" rows are the ones that
    // prove the value is really read.
    StartOrigin want;
  } rows[] = {
      {"no options", std::nullopt, StartOrigin::system},
      {"empty", ValueDictionary{}, StartOrigin::system},
      {"app", ValueDictionary{{"veskar.startedBy", Value("app")}}, StartOrigin::app},
      {"control", ValueDictionary{{"veskar.startedBy", Value("control")}}, StartOrigin::control},
      {"system", ValueDictionary{{"veskar.startedBy", Value("system")}}, StartOrigin::system},
      {"letter case", ValueDictionary{{"veskar.startedBy", Value("App")}}, StartOrigin::system},
      {"number", ValueDictionary{{"veskar.startedBy", Value(1)}}, StartOrigin::system},
      {"data", ValueDictionary{{"veskar.startedBy", Value(Bytes{'a', 'p', 'p'})}},
       StartOrigin::system},
      {"other key", ValueDictionary{{"startedBy", Value("app")}}, StartOrigin::system},
  };
  for (const auto& row : rows) EXPECT_EQ(StartOriginRule::of(row.options), row.want) << row.name;
  // A control start counts as the user's own, just like one from the application.
  EXPECT_TRUE(StartOriginRule::isUser(StartOrigin::control));
  EXPECT_TRUE(StartOriginRule::isUser(StartOrigin::app));
  EXPECT_FALSE(StartOriginRule::isUser(StartOrigin::system));
  EXPECT_EQ(StartOriginRule::rawValue(StartOrigin::control), "control");
  // Here the unknown text shows as nullopt; of would have turned it into system.
  EXPECT_FALSE(StartOriginRule::fromRawValue("APP"));
}

}  // namespace
}  // namespace veskar
