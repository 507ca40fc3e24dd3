// The system clock's sleeps on Qt timers, and the hand-moved clock of tests.
#include "app/runtime/app_clock.h"

#include <chrono>

#include <QCoreApplication>
#include <QCoro/QCoroTimer>
#include <QEventLoop>

namespace veskar::app {

// Implements sleeping for real and for manual time, and the value-less time limit on top of the
// template one. A manual sleep parks its coroutine handle in a sorted map, and advance() takes the
// handles out and resumes them.
QCoro::Task<> SystemAppClock::sleep(double seconds) {
  // Rounds to the nearest millisecond: 0.0004 s becomes 0 and 0.0016 s becomes 2.
  const auto ms = seconds <= 0 ? 0 : static_cast<long long>(seconds * 1000.0 + 0.5);
  co_await QCoro::sleepFor(std::chrono::milliseconds(ms));
}

void ManualAppClock::Awaiter::await_suspend(std::coroutine_handle<> h) const {
  // The counter keeps sleeps with equal deadlines apart; without it the second would not be stored
  // and never wake.
  clock->sleepers_.emplace(std::make_pair(deadline, clock->order_++), h);
}

QCoro::Task<> ManualAppClock::sleep(double seconds) {
  co_await Awaiter{this, now_ + (seconds < 0 ? 0 : seconds)};
}

void ManualAppClock::advance(double seconds) {
  const Date target = now_ + seconds;
  // Work posted earlier may begin sleeps, which have to be in the map before time moves.
  drainMainLoop();
  while (!sleepers_.empty() && sleepers_.begin()->first.first <= target) {
    auto it = sleepers_.begin();
    // A sleeper that sleeps again counts from its own deadline, so within advance(10) two sleeps
    // of 3 in a row end at 3 and 6.
    now_ = it->first.first;
    auto handle = it->second;
    sleepers_.erase(it);
    handle.resume();
    drainMainLoop();
  }
  now_ = target;
  drainMainLoop();
}

void drainMainLoop() {
  // Posted work may post more; a bounded number of rounds keeps a runaway loop from hanging.
  for (int round = 0; round < 10000; ++round) {
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents(QEventLoop::AllEvents);
    if (pendingPosts() == 0) break;
  }
}

QCoro::Task<bool> withTimeLimit(AppClock& clock, double seconds,
                                std::function<QCoro::Task<>()> operation) {
  auto wait = [operation]() -> QCoro::Task<bool> {
    co_await operation();
    co_return true;
  };
  auto ended = co_await withTimeLimit<bool>(clock, seconds, wait);
  co_return ended.has_value();
}

}  // namespace veskar::app
