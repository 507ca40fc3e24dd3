/*
 * Runs one router through a fixed series of pops, replaces, pushes and a reset, comparing the
 * whole stack, its depth and its current route after each step. Alongside, it works out how many
 * change signals the steps should have caused and compares that with a spy's count at the end.
 */
#include "app/ui/router.h"

#include <gtest/gtest.h>
#include <QSignalSpy>

namespace veskar::ui {
namespace {

TEST(Router, StackOperations) {
  using E = Router::Entry;
  const QVariantMap relay{{QStringLiteral("relayId"), QStringLiteral("se-sto-2")}};
  struct Step {
    const char* op;
    const char* name;
    QList<E> expected;
  };
  // Rows build on each other: each starts from the stack the row before it left, so inserting or
  // moving one changes what later rows must expect.
  const Step steps[] = {
      {"pop", "", {}},  // nothing to pop
      {"replace", "home", {{"home", {}}}},
      {"push", "locations", {{"home", {}}, {"locations", {}}}},
      {"push", "relay", {{"home", {}}, {"locations", {}}, {"relay", relay}}},
      {"replace", "settings", {{"home", {}}, {"locations", {}}, {"settings", {}}}},
      {"pop", "", {{"home", {}}, {"locations", {}}}},
      {"pop", "", {{"home", {}}}},
      {"pop", "", {{"home", {}}}},  // the root stays
      {"push", "settings", {{"home", {}}, {"settings", {}}}},
      {"reset", "onboarding", {{"onboarding", {}}}},
  };
  Router router;
  QSignalSpy changed(&router, &Router::changed);
  int expected_changes = 0;
  for (const Step& s : steps) {
    const QString op = QString::fromLatin1(s.op);
    const QString name = QString::fromLatin1(s.name);
    // Must agree with the rows above, where "relay" is the one route expected to carry parameters.
    const QVariantMap params = name == QLatin1StringView("relay") ? relay : QVariantMap();
    const QList<E> before = router.entries();
    if (op == QLatin1StringView("push")) router.push(name, params);
    if (op == QLatin1StringView("pop")) router.pop();
    if (op == QLatin1StringView("replace")) router.replace(name, params);
    if (op == QLatin1StringView("reset")) router.reset(name, params);
    // A reset signals whatever the stack held, so it counts without a comparison. The ten steps
    // give eight signals; the pops on the empty stack and at the root give none. Replacing a route
    // with an equal one would signal without being counted here.
    if (router.entries() != before || op == QLatin1StringView("reset")) ++expected_changes;
    EXPECT_EQ(router.entries(), s.expected) << s.op << " " << s.name;
    EXPECT_EQ(router.depth(), s.expected.size());
    EXPECT_EQ(router.current(), s.expected.isEmpty() ? QString() : s.expected.last().name);
  }
  // One change signal per step that changed the stack, none for a refused pop.
  EXPECT_EQ(changed.count(), expected_changes);
  // One route is left after the reset, so index 5 is out of range.
  EXPECT_EQ(router.paramsAt(5), QVariantMap());
}

}  // namespace
}  // namespace veskar::ui
