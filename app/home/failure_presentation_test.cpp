/*
 * Checks the failure card's rules as plain functions of their inputs, with no view or tunnel
 * running. One table runs reason codes through message, action class and code line together, so
 * the three cannot drift apart unnoticed. A second table feeds whole inputs, mostly built by
 * failed(), to the card and its action, which are expected to disagree in some states. The last
 * test passes the dismissal marker back in, as a caller would, and moves the snapshot's time to
 * see the card return.
 */
#include "app/home/failure_presentation.h"

#include <gtest/gtest.h>

namespace veskar::failure_presentation {
namespace {

using Phase = TunnelSnapshot::Phase;

// The texts are written out again here instead of being taken from the code under test, so a
// changed wording fails the test.
const QString onThisDevice = QStringLiteral("Something went wrong on this device. Try again.");
const QString generic = QStringLiteral("Try again, or pick another location.");
const QString reachServer = QString::fromUtf16(
    u"VESKAR couldn\u2019t reach the server. Check your internet connection and try again.");

TEST(FailurePresentationTest, EachCodeHasItsMessageKindAndCodeLine) {
  struct Row {
    std::optional<std::string> code;
    QString message;
    FailureKind kind;
    // Presence alone; the exact text of the line has its own test below.
    bool codeLine;
  };
  // The later rows probe the edges of matching. The bare prefix "network_settings_" already counts
  // as a device-settings code, while "network_setting", two characters shorter, is unlisted.
  // "retry_later" pairs the generic text with a retry, and "TIMEOUT" shows that case matters.
  const Row rows[] = {
      {"no_relays", "No servers are available right now. Try again in a moment.",
       FailureKind::pickLocation, false},
      {"unknown_relay",
       QString::fromUtf16(u"This location isn\u2019t available anymore. Pick another one."),
       FailureKind::pickLocation, false},
      {"timeout", reachServer, FailureKind::retry, false},
      {"all_transports_failed", reachServer, FailureKind::retry, false},
      {"network_settings_timeout", onThisDevice, FailureKind::retry, true},
      {"network_settings_", onThisDevice, FailureKind::retry, true},
      {"device_not_registered",
       "This device is no longer on your account. Open Account to add it again.",
       FailureKind::openAccount, false},
      {"token_quota",
       "Too many connections were started from this account. Wait a few minutes and try again.",
       FailureKind::retry, false},
      {"control_plane_unreachable",
       QString::fromUtf16(u"VESKAR couldn\u2019t reach its account service. Check your internet "
                          u"connection and try again."),
       FailureKind::retry, false},
      {"account_service_unavailable",
       QString::fromUtf16(
           u"VESKAR\u2019s account service is temporarily unavailable. Try again in a moment."),
       FailureKind::retry, false},
      {"not_provisioned", onThisDevice, FailureKind::retry, false},
      {"nothing_to_try",
       QString::fromUtf16(
           u"This location can\u2019t be used from this device right now. Pick another one."),
       FailureKind::pickLocation, false},
      {"runtime_unavailable", onThisDevice, FailureKind::retry, false},
      {"socket_protect_failed", onThisDevice, FailureKind::retry, false},
      {"retry_later", generic, FailureKind::retry, false},
      {"no_such_code", generic, FailureKind::pickLocation, false},
      {"network_setting", generic, FailureKind::pickLocation, false},
      {"TIMEOUT", generic, FailureKind::pickLocation, false},
      {std::nullopt, generic, FailureKind::pickLocation, false},
  };
  for (const Row& r : rows) {
    // Added to each expectation so that a failure names its row; a missing code has no text of its
    // own to print.
    const std::string name = r.code.value_or("(none)");
    EXPECT_EQ(failureMessage(r.code), r.message) << name;
    EXPECT_EQ(failureKind(r.code), r.kind) << name;
    EXPECT_EQ(codeLine(r.code).has_value(), r.codeLine) << name;
  }
}

TEST(FailurePresentationTest, CodeLineIsTheWholeCodeInsideIsolateMarks) {
  EXPECT_EQ(codeLine("network_settings_timeout"),
            QString::fromUtf16(u"\u2066network_settings_timeout\u2069"));
}

// A failed snapshot without a last error or a dismissal, so a test sets just what it varies. The
// time serves as the failure's identity, and the tests choose different values to stand for
// different failures.
Inputs failed(std::optional<std::string> detail, double at = 100) {
  Inputs in;
  in.phase = Phase::failed;
  in.detail = std::move(detail);
  in.updatedAt = Date::since2001(at);
  in.locationName = QStringLiteral("Stockholm 1");
  return in;
}

TEST(FailurePresentationTest, CardAndActionFollowLastErrorPhaseAndDismissal) {
  const QString start = QString::fromUtf16(startTitle);
  const QString connect = QString::fromUtf16(connectTitle);
  const Action pick{"Try Another Location", "globe", FailureKind::pickLocation};
  const Action account{"Account", "person.crop.circle", FailureKind::openAccount};
  const Action retry{"Try Again", "arrow.clockwise", FailureKind::retry};

  // The snapshot's code alone would give a retry and a code line; the last error must override
  // both.
  Inputs lastErrorWhileFailed = failed("network_settings_timeout");
  lastErrorWhileFailed.lastError = "Couldn\u2019t disconnect. Try again.";
  Inputs lastErrorWhileIdle;
  // Text that looks like markup has to reach the card's message unchanged.
  lastErrorWhileIdle.lastError = "<b>x</b>";
  Inputs dismissed = failed("timeout");
  // Equal times mean that this very failure was dismissed: its row expects no card but still the
  // retry action.
  dismissed.dismissedFailureAt = dismissed.updatedAt;
  Inputs dismissedEarlier = failed("timeout", 200);
  // The dismissal at 100 belongs to an earlier failure, so the one at 200 must still show.
  dismissedEarlier.dismissedFailureAt = Date::since2001(100);
  Inputs connected;
  connected.phase = Phase::connected;
  // A reason code left on a connected snapshot must produce neither a card nor a retry.
  connected.detail = "timeout";

  struct Row {
    const char* name;
    Inputs in;
    std::optional<Card> card;
    Action action;
  };
  const Row rows[] = {
      {"last error over a failed snapshot", lastErrorWhileFailed,
       Card{start, {}, QString::fromUtf16(u"Couldn\u2019t disconnect. Try again."), {}}, pick},
      {"last error as its key", lastErrorWhileIdle, Card{start, {}, "<b>x</b>", {}}, pick},
      {"failed without detail", failed(std::nullopt), Card{connect, "Stockholm 1", generic, {}},
       pick},
      {"device settings code", failed("network_settings_timeout"),
       Card{connect, "Stockholm 1", onThisDevice,
            QString::fromUtf16(u"\u2066network_settings_timeout\u2069")},
       retry},
      {"runtime unavailable", failed("runtime_unavailable"),
       Card{connect, "Stockholm 1", onThisDevice, {}}, retry},
      {"device not registered", failed("device_not_registered"),
       Card{connect, "Stockholm 1", failureMessage("device_not_registered"), {}}, account},
      {"this failure dismissed", dismissed, std::nullopt, retry},
      {"an earlier failure dismissed", dismissedEarlier,
       Card{connect, "Stockholm 1", reachServer, {}}, retry},
      {"not failed", connected, std::nullopt, pick},
  };
  // Card and action are checked on the same inputs, since each applies the last-error precedence
  // on its own.
  for (const Row& r : rows) {
    EXPECT_EQ(currentFailure(r.in), r.card) << r.name;
    EXPECT_EQ(failureAction(r.in), r.action) << r.name;
  }
}

TEST(FailurePresentationTest, DismissRemembersOnlyAFailedSnapshot) {
  Inputs onlyLastError;
  // Any phase but failed would do: dismissing a card that came from a last error has no snapshot
  // time to remember, so the marker stays at 5.
  onlyLastError.phase = Phase::racing;
  onlyLastError.lastError = "x";
  onlyLastError.dismissedFailureAt = Date::since2001(5);
  EXPECT_EQ(dismissedAfterDismiss(onlyLastError), Date::since2001(5));

  Inputs in = failed("timeout", 300);
  in.dismissedFailureAt = Date::since2001(5);
  // The failed snapshot's own time, 300, replaces the older marker 5.
  EXPECT_EQ(dismissedAfterDismiss(in), Date::since2001(300));
  // Closes the loop: with the marker at 300 and the snapshot at 300, the card goes away.
  in.dismissedFailureAt = dismissedAfterDismiss(in);
  EXPECT_EQ(currentFailure(in), std::nullopt);
  // The same code at a new time counts as a new failure, because 301 no longer equals the marker.
  in.updatedAt = Date::since2001(301);
  EXPECT_TRUE(currentFailure(in).has_value());
}

}  // namespace
}  // namespace veskar::failure_presentation
