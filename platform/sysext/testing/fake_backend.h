// A system-extension backend for tests: records each request and lets the test play the
// system's answers, delivered through the executor as the real system delivers them.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "platform/sysext/sysext_backend.h"

namespace veskar::sysext::testing {

// Plays the system's side of a request by hand. Submitting only appends a Request and returns its
// id; nothing is answered until the test calls one of the answering methods with that id. Those
// find the recorded delegate through deliver and hand a callback on it to the executor, which
// decides when and on which thread it runs. The delegate is held as a bare pointer, so it must
// live until the executor has run its callbacks.
class FakeBackend final : public Backend {
 public:
  using Executor = std::function<void(std::function<void()>)>;
  enum class Kind { properties, activation };
  struct Request {
    RequestId id = 0;
    Kind kind = Kind::properties;
    RequestDelegate* delegate = nullptr;
  };

  explicit FakeBackend(Executor executor) : executor_(std::move(executor)) {}

  RequestId submitPropertiesRequest(RequestDelegate& delegate) override {
    return add(Kind::properties, delegate);
  }
  RequestId submitActivationRequest(RequestDelegate& delegate) override {
    return add(Kind::activation, delegate);
  }

  std::vector<Request> requests;
  // Answers the delegate gave to replacement questions, in order.
  std::vector<ReplacementAction> replacementAnswers;

  std::size_t count(Kind kind) const {
    std::size_t n = 0;
    for (const auto& r : requests) n += r.kind == kind ? 1 : 0;
    return n;
  }
  // The latest request of a kind (0 when none).
  RequestId last(Kind kind) const {
    // Searches from the newest end: after properties 1, activation 2 and properties 3, the last
    // properties request is 3.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      if (it->kind == kind) return it->id;
    }
    return 0;
  }

  void answerProperties(RequestId id, std::vector<ExtensionProperties> properties) {
    deliver(id, [id, properties](RequestDelegate& d) { d.foundProperties(id, properties); });
  }
  void needsApproval(RequestId id) {
    deliver(id, [id](RequestDelegate& d) { d.needsUserApproval(id); });
  }
  void finish(RequestId id) {
    deliver(id, [id](RequestDelegate& d) { d.didFinish(id); });
  }
  void fail(RequestId id, Error error) {
    deliver(id, [id, error](RequestDelegate& d) { d.didFail(id, error); });
  }
  void askReplacement(RequestId id, Version existing, Version replacement) {
    // The answer is stored when the executor runs the callback, so with a deferring executor the
    // test must let it run before reading replacementAnswers. The captured this must still be
    // alive then.
    deliver(id, [this, id, existing, replacement](RequestDelegate& d) {
      replacementAnswers.push_back(d.actionForReplacing(id, existing, replacement));
    });
  }

 private:
  RequestId add(Kind kind, RequestDelegate& delegate) {
    // Incremented before use, so ids start at 1 and 0 stays free to mean no request.
    requests.push_back(Request{++next_, kind, &delegate});
    return next_;
  }
  // An unknown id delivers nothing. Requests stay listed after an answer, so one id can get
  // needsApproval and later finish.
  void deliver(RequestId id, std::function<void(RequestDelegate&)> call) {
    for (const auto& r : requests) {
      if (r.id == id) {
        // Copied out because a reference into requests would dangle if a later submission made the
        // vector grow before the callback ran.
        RequestDelegate* delegate = r.delegate;
        executor_([delegate, call] { call(*delegate); });
        return;
      }
    }
  }

  Executor executor_;
  RequestId next_ = 0;
};

}  // namespace veskar::sysext::testing
