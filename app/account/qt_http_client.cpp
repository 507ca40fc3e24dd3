// Qt Network exchanges for the account service.
#include "app/account/qt_http_client.h"

#include <QNetworkCookie>
#include <QNetworkCookieJar>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

#include <qcoro/qcoronetworkreply.h>

namespace veskar {
namespace {

// Keeps nothing and offers nothing: the session has no cookie storage.
class NoCookies final : public QNetworkCookieJar {
 public:
  using QNetworkCookieJar::QNetworkCookieJar;
  QList<QNetworkCookie> cookiesForUrl(const QUrl&) const override { return {}; }
  bool setCookiesFromUrl(const QList<QNetworkCookie>&, const QUrl&) override { return false; }
};

// Errors after which the reply carries no usable HTTP answer: the network and proxy ranges of
// QNetworkReply::NetworkError. Qt files some status codes (a 400 among them) under its protocol
// range, so a reply with a status line is an answer whatever range its error is in.
bool isTransportError(QNetworkReply::NetworkError e) {
  const int code = static_cast<int>(e);
  return code > 0 && code < 200;
}

struct DeleteLater {
  void operator()(QNetworkReply* reply) const {
    reply->disconnect();  // the handlers point into the finished call
    reply->deleteLater();
  }
};

}  // namespace

QtHttpClient::QtHttpClient(QList<QSslCertificate> extraCaCertificates) {
  manager_.setCookieJar(new NoCookies(&manager_));
  manager_.setCache(nullptr);
  manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_.setStrictTransportSecurityEnabled(false);
  tls_ = QSslConfiguration::defaultConfiguration();
  tls_.setProtocol(QSsl::TlsV1_3OrLater);
  tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!extraCaCertificates.isEmpty()) tls_.addCaCertificates(extraCaCertificates);
}

QtHttpClient::~QtHttpClient() = default;

QCoro::Task<std::optional<HttpAnswer>> QtHttpClient::send(HttpRequest request) {
  QNetworkRequest req(request.url);
  req.setSslConfiguration(tls_);
  req.setTransferTimeout(static_cast<int>(request.idleTimeout.count()));
  req.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
  req.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  req.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  req.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
  req.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
  for (const auto& [name, value] : request.headers) req.setRawHeader(name, value);

  std::unique_ptr<QNetworkReply, DeleteLater> reply(
      request.body ? manager_.sendCustomRequest(req, request.method, *request.body)
                   : manager_.sendCustomRequest(req, request.method));
  // Read as it arrives, so that an answer over the limit is cut off rather than held whole.
  QNetworkReply* r = reply.get();
  QByteArray body;
  bool tooLarge = false;
  auto take = [r, &body, &tooLarge, limit = request.maxReplyBytes] {
    if (tooLarge) return;
    body += r->readAll();
    if (static_cast<std::size_t>(body.size()) > limit) {
      tooLarge = true;
      body.clear();
      r->abort();
    }
  };
  QObject::connect(r, &QNetworkReply::readyRead, r, take);
  co_await qCoro(r).waitForFinished();
  take();
  if (tooLarge) co_return std::nullopt;

  const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (!status.isValid() || isTransportError(reply->error())) co_return std::nullopt;
  co_return HttpAnswer{status.toInt(), std::move(body)};
}

}  // namespace veskar
