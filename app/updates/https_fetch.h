// GET over https only, for the update feed and its artifacts: every redirect must stay https,
// the body is handed on as it arrives and stops at a byte limit.
#pragma once

#include <QByteArrayView>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QUrl>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace veskar::app {

struct FetchFailure {
  enum class Kind {
    network,           // connect, TLS, time-out; `code` is Qt's network error
    httpStatus,        // an answer other than 200; `code` is the status
    insecureRedirect,  // a redirect to anything but an https URL with a host
    tooManyRedirects,
    tooLarge,  // more bytes than allowed arrived (or were announced)
    refused,   // the sink stopped the transfer
  };
  Kind kind = Kind::network;
  int code = 0;
  std::string reason;
};

class HttpsFetcher {
 public:
  static constexpr int maxRedirects = 5;

  // `extraCaCertificates` are trusted in addition to the system's (the lab's CA in tests).
  explicit HttpsFetcher(QList<QSslCertificate> extraCaCertificates = {});

  // Reads `url`; `sink` gets the final answer's body piece by piece and returns false to stop.
  // None when the whole body arrived within `maxBytes`.
  QCoro::Task<std::optional<FetchFailure>> get(QUrl url, std::uint64_t maxBytes,
                                               std::function<bool(QByteArrayView)> sink);

 private:
  QNetworkAccessManager manager_;
  QSslConfiguration tls_;
};

}  // namespace veskar::app
