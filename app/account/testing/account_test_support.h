// Test support for the account models: a core application for the event loop, a way to run a
// task to its end, QString printing, and an HTTP client that tests answer by hand.
#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTimer>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include "app/account/http_client.h"
#include "app/testing/qt_test_application.h"

inline void PrintTo(const QString& s, std::ostream* os) {
  *os << '"' << s.toStdString() << '"';
}

namespace veskar::testing {

inline void ensureCoreApplication() {
  ensureApplication("veskar_app_tests");
}

// Runs the event loop until the task finishes and returns its value.
template <class T>
T run(QCoro::Task<T> task) {
  ensureCoreApplication();
  if constexpr (std::is_void_v<T>) {
    QCoro::waitFor(std::move(task));
  } else {
    // Results have no empty state, so the value waits in an optional.
    std::optional<T> out;
    QCoro::waitFor([](QCoro::Task<T> t, std::optional<T>& o) -> QCoro::Task<void> {
      o.emplace(co_await t);
    }(std::move(task), out));
    return std::move(*out);
  }
}

// Lets queued events and zero timers run.
inline void settle() {
  for (int i = 0; i < 20; ++i) QCoreApplication::processEvents(QEventLoop::AllEvents);
}

// An HTTP client whose answers come from `answer` (nothing there: the exchange waits until the
// test completes it with `complete`). Every exchange finishes from the event loop.
class FakeHttpClient final : public HttpClient {
 public:
  struct Exchange {
    HttpRequest request;
    std::optional<HttpAnswer> answer;
    bool done = false;
    QTimer gate;
  };
  // The answer of a request: an HTTP answer, std::nullopt (inside) for a transport failure, or
  // nothing at all to hold the exchange.
  using Answer = std::optional<std::optional<HttpAnswer>>;
  std::function<Answer(const HttpRequest&)> answer = [](const HttpRequest&) { return Answer{}; };

  std::vector<HttpRequest> requests() const {
    std::vector<HttpRequest> out;
    for (const auto& e : exchanges_) out.push_back(e->request);
    return out;
  }
  // Held exchanges not yet completed, oldest first.
  std::vector<std::shared_ptr<Exchange>> held() const {
    std::vector<std::shared_ptr<Exchange>> out;
    for (const auto& e : exchanges_) {
      if (!e->done && !e->gate.isActive()) out.push_back(e);
    }
    return out;
  }
  void complete(const std::shared_ptr<Exchange>& exchange, std::optional<HttpAnswer> answer) {
    exchange->answer = std::move(answer);
    exchange->gate.start(0);
  }
  void clear() { exchanges_.clear(); }

  QCoro::Task<std::optional<HttpAnswer>> send(HttpRequest request) override {
    auto exchange = std::make_shared<Exchange>();
    exchange->request = request;
    exchange->gate.setSingleShot(true);
    exchanges_.push_back(exchange);
    if (Answer a = answer(request)) complete(exchange, *a);
    co_await qCoro(&exchange->gate, &QTimer::timeout);
    exchange->done = true;
    co_return exchange->answer;
  }

 private:
  std::deque<std::shared_ptr<Exchange>> exchanges_;
};

inline HttpAnswer answerOf(int status, const char* body = "") {
  return HttpAnswer{status, body};
}

// The answer of an exchange that gets no HTTP answer at all.
inline FakeHttpClient::Answer noAnswer() {
  return FakeHttpClient::Answer(std::in_place, std::nullopt);
}

}  // namespace veskar::testing
