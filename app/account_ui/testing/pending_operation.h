// A form operation that waits until the test answers it, recording what it was given.
#pragma once

#include <QString>
#include <vector>

#include "app/account_ui/form_operation.h"
#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"

namespace veskar::testing {

class PendingOperation {
 public:
  FormOperation operation() {
    return [this](QString argument) -> QCoro::Task<FormFailure> {
      calls.push_back(argument);
      app::Completion gate = gate_;
      co_await gate.wait();
      co_return answer_;
    };
  }
  FormAction action() {
    return [this]() -> QCoro::Task<FormFailure> {
      calls.push_back({});
      app::Completion gate = gate_;
      co_await gate.wait();
      co_return answer_;
    };
  }
  // Ends every waiting call with `failure` (none: success).
  void answer(FormFailure failure = std::nullopt) {
    answer_ = std::move(failure);
    app::Completion gate = gate_;
    gate_ = app::Completion();
    gate.finish();
    app::drainMainLoop();
  }

  std::vector<QString> calls;

 private:
  app::Completion gate_;
  FormFailure answer_;
};

}  // namespace veskar::testing
