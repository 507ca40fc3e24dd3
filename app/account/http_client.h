// One HTTP exchange as the account service client needs it, behind an interface so that tests
// can complete requests by hand; QtHttpClient is the real one.
#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QUrl>
#include <chrono>
#include <cstddef>
#include <optional>

#include <qcoro/qcorotask.h>

namespace veskar {

// Largest answer the client reads (the signed directory is the largest the service sends); a
// longer one is cut off and counts as no answer.
inline constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;

struct HttpRequest {
  QByteArray method;
  QUrl url;
  QList<QPair<QByteArray, QByteArray>> headers;  // in the order set
  std::optional<QByteArray> body;
  // The exchange fails when no data moves for this long.
  std::chrono::milliseconds idleTimeout{20000};
  std::size_t maxReplyBytes = kMaxReplyBytes;
  bool operator==(const HttpRequest&) const = default;

  // The value of a header (names compare without case), or nothing.
  std::optional<QByteArray> header(const QByteArray& name) const;
};

struct HttpAnswer {
  int status = 0;
  QByteArray body;
  bool operator==(const HttpAnswer&) const = default;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // The answer, or nothing when no HTTP answer arrived (no connection, TLS failure, time-out,
  // cancellation, an answer longer than the request allows). Called and completed on the main
  // thread.
  virtual QCoro::Task<std::optional<HttpAnswer>> send(HttpRequest request) = 0;
};

inline std::optional<QByteArray> HttpRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

}  // namespace veskar
