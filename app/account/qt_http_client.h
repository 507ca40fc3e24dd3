// The account service's HTTPS session over Qt Network: TLS 1.3 at least, the peer always
// verified (an extra CA only when the settings name one), no cookies, no cache, redirects
// answered as they are and never followed, nothing logged.
#pragma once

#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>
#include <QSslConfiguration>

#include "app/account/http_client.h"

namespace veskar {

class QtHttpClient final : public HttpClient {
 public:
  // `extraCaCertificates` are trusted in addition to the system's (the lab's CA in tests).
  explicit QtHttpClient(QList<QSslCertificate> extraCaCertificates = {});
  ~QtHttpClient() override;

  QCoro::Task<std::optional<HttpAnswer>> send(HttpRequest request) override;

 private:
  QNetworkAccessManager manager_;
  QSslConfiguration tls_;
};

}  // namespace veskar
