// https-only GET with manual redirects, so that each hop's target is checked before it is read.
#include "app/updates/https_fetch.h"

#include <QNetworkReply>
#include <QNetworkRequest>
#include <memory>

#include <qcoro/qcoronetworkreply.h>

#include "app/updates/https_url.h"

namespace veskar::app {
namespace {

// Fetches a URL over https in a coroutine, with one request per hop. get() checks the current URL,
// sends the request, and lets a readyRead handler pass a 200 answer's body to the sink while it
// waits for the reply to finish. It then looks at the handler's verdict, the status and the
// network error, in that order. A redirect restarts the loop with the resolved target. The
// constructor prepares the manager and TLS settings that get() uses, so the fetcher must outlive a
// running call.
constexpr int kTransferTimeoutMs = 30000;

// Deletion is left to the event loop because get() may be resumed from one of the reply's own
// signals, where deleting it at once would free an object still in use.
struct DeleteLater {
  void operator()(QNetworkReply* reply) const {
    reply->disconnect();  // the handlers point into the finished call
    reply->deleteLater();
  }
};

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

HttpsFetcher::HttpsFetcher(QList<QSslCertificate> extraCaCertificates) {
  manager_.setCache(nullptr);
  manager_.setCookieJar(nullptr);
  manager_.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
  manager_.setStrictTransportSecurityEnabled(false);
  tls_ = QSslConfiguration::defaultConfiguration();
  tls_.setProtocol(QSsl::TlsV1_2OrLater);
  tls_.setPeerVerifyMode(QSslSocket::VerifyPeer);
  if (!extraCaCertificates.isEmpty()) tls_.addCaCertificates(extraCaCertificates);
}

QCoro::Task<std::optional<FetchFailure>> HttpsFetcher::get(
    QUrl url, std::uint64_t maxBytes, std::function<bool(QByteArrayView)> sink) {
  using Kind = FetchFailure::Kind;
  // Hop 0 is the caller's URL, so with maxRedirects at 5 up to six requests go out; a redirect in
  // the sixth answer ends the loop as tooManyRedirects.
  for (int hop = 0; hop <= maxRedirects; ++hop) {
    const std::string text = url.toString(QUrl::FullyEncoded).toStdString();
    if (!isHttpsURLWithHost(text)) {
      co_return FetchFailure{hop == 0 ? Kind::network : Kind::insecureRedirect, 0,
                             "not an https URL: " + text};
    }
    QNetworkRequest request(url);
    request.setSslConfiguration(tls_);
    request.setTransferTimeout(kTransferTimeoutMs);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute,
                         QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    std::unique_ptr<QNetworkReply, DeleteLater> reply(manager_.get(request));
    QNetworkReply* r = reply.get();

    std::optional<FetchFailure> stopped;
    std::uint64_t received = 0;
    // Only a 200 answer's body reaches the sink; anything else is left unread.
    auto take = [&stopped, &received, &sink, maxBytes, r] {
      if (stopped) return;
      const int status = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
      if (status != 200) return;
      const QVariant announced = r->header(QNetworkRequest::ContentLengthHeader);
      if (announced.isValid() && announced.toULongLong() > maxBytes) {
        // Set before abort(), which emits finished() and so may let the waiting coroutine go on to
        // read it.
        stopped = FetchFailure{Kind::tooLarge, 0, "announced body exceeds the limit"};
        r->abort();
        return;
      }
      const QByteArray bytes = r->readAll();
      received += static_cast<std::uint64_t>(bytes.size());
      // The sum is checked before the sink sees the piece: with a limit of 100, pieces of 60 and
      // 50 make 110, and the sink has had 60 bytes when tooLarge is returned. Exactly 100 passes.
      if (received > maxBytes) {
        stopped = FetchFailure{Kind::tooLarge, 0, "body exceeds the limit"};
      } else if (!bytes.isEmpty() && !sink(QByteArrayView(bytes))) {
        stopped = FetchFailure{Kind::refused, 0, "transfer stopped"};
      }
      if (stopped) r->abort();
    };
    QObject::connect(r, &QNetworkReply::readyRead, r, take);
    co_await qCoro(r).waitForFinished();
    if (stopped) co_return stopped;

    const QVariant statusValue = r->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Qt sets an error for answers such as 404 too; the status test lets those go on to be
    // reported as httpStatus.
    if (r->error() != QNetworkReply::NoError && !statusValue.isValid()) {
      co_return FetchFailure{Kind::network, static_cast<int>(r->error()),
                             r->errorString().toStdString()};
    }
    const int status = statusValue.toInt();
    if (isRedirect(status)) {
      const QUrl target = r->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
      if (!target.isValid())
        co_return FetchFailure{Kind::httpStatus, status, "redirect without target"};
      // The target may be relative. The next turn checks the result, so an http target ends as
      // insecureRedirect.
      url = url.resolved(target);
      continue;
    }
    if (status != 200) {
      co_return FetchFailure{Kind::httpStatus, status, "HTTP status " + std::to_string(status)};
    }
    // Picks up bytes that arrived after the last readyRead; if none are left, the sink is not
    // called again.
    take();
    if (stopped) co_return stopped;
    if (r->error() != QNetworkReply::NoError) {
      co_return FetchFailure{Kind::network, static_cast<int>(r->error()),
                             r->errorString().toStdString()};
    }
    co_return std::nullopt;
  }
  co_return FetchFailure{Kind::tooManyRedirects, 0, "too many redirects"};
}

}  // namespace veskar::app
