// Rules of the e-mailed code form: what the code field keeps, and the wait before a resend.
#pragma once

#include <QString>

#include "platform/clock.h"

namespace veskar::code_entry_rules {

// Digits in a code.
constexpr int kCodeLength = 6;
// Seconds between two codes sent to one address.
constexpr double kResendWait = 60;

// The ASCII digits of `typed`, in order, cut to the first kCodeLength (other scripts' digits
// are dropped).
QString codeDigits(const QString& typed);

// Whole seconds from `now` up to `resendAt`, rounded up; 0 or less once it has passed.
long long secondsLeft(Date now, Date resendAt);

// The wait shown on the resend button as minutes and seconds ("1:00", "0:59"); empty once
// fewer than one second is left.
QString waitText(long long secondsLeft);

}  // namespace veskar::code_entry_rules
