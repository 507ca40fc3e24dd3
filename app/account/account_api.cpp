// Requests of the account service client and the mapping of their answers.
#include "app/account/account_api.h"

namespace veskar {
namespace {

// Methods and success statuses of the service's routes.
const QByteArray kGet = "GET";
const QByteArray kPost = "POST";
const QByteArray kDelete = "DELETE";
constexpr int kOk = 200;
constexpr int kCreated = 201;
constexpr int kAccepted = 202;
constexpr int kNoContent = 204;

}  // namespace

HttpRequest AccountAPI::buildRequest(const QUrl& baseURL, const QByteArray& method,
                                     const QString& path, const std::optional<QString>& token,
                                     const std::optional<QByteArray>& body) {
  HttpRequest r;
  r.method = method;
  QUrl url = baseURL;
  QString joined = baseURL.path(QUrl::FullyEncoded);
  if (!joined.endsWith(u'/')) joined.append(u'/');
  joined.append(path);
  url.setPath(joined, QUrl::TolerantMode);
  r.url = url;
  r.idleTimeout = kRequestTimeout;
  r.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
  if (token) r.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token->toUtf8()));
  if (body) {
    r.body = *body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  }
  return r;
}

QString AccountAPI::removalPath(const QString& publicKey) {
  QString key = publicKey;
  key.replace(u'+', u'-').replace(u'/', u'_').remove(u'=');
  // The key comes from a service reply: keep anything odd in it inside its one path segment.
  return QStringLiteral("v1/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(key));
}

QCoro::Task<AccountAPI::Outcome<QByteArray>> AccountAPI::send(QByteArray method, QString path,
                                                              std::optional<QString> token,
                                                              std::optional<QByteArray> body,
                                                              int expect) const {
  auto answer = co_await session_->send(buildRequest(baseURL_, method, path, token, body));
  if (!answer) co_return err(Failure::of(Failure::Kind::transport));
  if (answer->status == expect) co_return std::move(answer->body);
  co_return err(account_api::failureFor(answer->status, answer->body));
}

template <class T, class Decode>
QCoro::Task<AccountAPI::Outcome<T>> AccountAPI::call(QByteArray method, QString path,
                                                     std::optional<QString> token,
                                                     std::optional<QByteArray> body, int expect,
                                                     Decode decode) const {
  auto answer =
      co_await send(std::move(method), std::move(path), std::move(token), std::move(body), expect);
  if (!answer) co_return err(answer.error());
  std::optional<T> reply = decode(answer.value());
  if (!reply) co_return err(Failure::of(Failure::Kind::decoding));
  co_return std::move(*reply);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::callVoid(QByteArray method, QString path,
                                                            std::optional<QString> token,
                                                            std::optional<QByteArray> body,
                                                            int expect) const {
  auto answer =
      co_await send(std::move(method), std::move(path), std::move(token), std::move(body), expect);
  if (!answer) co_return err(answer.error());
  co_return Outcome<void>{};
}

QCoro::Task<AccountAPI::Outcome<AccountAPI::CreatedAccount>> AccountAPI::createAccount() const {
  return call<CreatedAccount>(kPost, "v1/accounts", std::nullopt, std::nullopt, kCreated,
                              account_api::decodeCreatedAccount);
}

QCoro::Task<AccountAPI::Outcome<AccountAPI::AccountInfo>> AccountAPI::accountInfo(
    QString number) const {
  return call<AccountInfo>(kGet, "v1/account", number, std::nullopt, kOk,
                           account_api::decodeAccountInfo);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::deleteAccount(QString number) const {
  return callVoid(kDelete, "v1/account", number, std::nullopt, kNoContent);
}

QCoro::Task<AccountAPI::Outcome<AccountAPI::RegisteredDevice>> AccountAPI::registerDevice(
    QString number, QString publicKey) const {
  return call<RegisteredDevice>(kPost, "v1/devices", number,
                                account_api::encodeRegisterBody(publicKey), kCreated,
                                account_api::decodeRegisteredDevice);
}

QCoro::Task<AccountAPI::Outcome<std::vector<AccountAPI::DeviceEntry>>> AccountAPI::deviceList(
    QString number) const {
  return call<std::vector<DeviceEntry>>(kGet, "v1/devices", number, std::nullopt, kOk,
                                        account_api::decodeDeviceList);
}

QCoro::Task<AccountAPI::Outcome<QStringList>> AccountAPI::devices(QString number) const {
  auto list = co_await deviceList(std::move(number));
  if (!list) co_return err(list.error());
  QStringList keys;
  for (const auto& entry : list.value()) keys.push_back(entry.wgPublicKey);
  co_return keys;
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::removeDevice(QString number,
                                                                QString publicKey) const {
  return callVoid(kDelete, removalPath(publicKey), number, std::nullopt, kNoContent);
}

QCoro::Task<AccountAPI::Outcome<AccountAPI::RecoveryEmailStatus>> AccountAPI::recoveryEmailStatus(
    QString number) const {
  return call<RecoveryEmailStatus>(kGet, "v1/account/email", number, std::nullopt, kOk,
                                   account_api::decodeRecoveryEmailStatus);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::addRecoveryEmail(
    QString number, QString email, std::optional<QString> locale) const {
  return callVoid(kPost, "v1/account/email", number, account_api::encodeEmailBody(email, locale),
                  kAccepted);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::confirmRecoveryEmail(QString number,
                                                                        QString code) const {
  return callVoid(kPost, "v1/account/email/confirm", number, account_api::encodeCodeBody(code),
                  kNoContent);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::removeRecoveryEmail(QString number) const {
  return callVoid(kDelete, "v1/account/email", number, std::nullopt, kNoContent);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::startEmailRecovery(
    QString email, std::optional<QString> locale) const {
  return callVoid(kPost, "v1/recover/email", std::nullopt,
                  account_api::encodeEmailBody(email, locale), kAccepted);
}

QCoro::Task<AccountAPI::Outcome<AccountAPI::RecoveredAccount>> AccountAPI::finishEmailRecovery(
    QString email, QString code) const {
  return call<RecoveredAccount>(kPost, "v1/recover/email/finish", std::nullopt,
                                account_api::encodeFinishBody(email, code), kOk,
                                account_api::decodeRecoveredAccount);
}

QCoro::Task<AccountAPI::Outcome<AccountAPI::SignedEnvelope>> AccountAPI::directory() const {
  return call<SignedEnvelope>(kGet, "v1/directory", std::nullopt, std::nullopt, kOk,
                              account_api::decodeSignedEnvelope);
}

}  // namespace veskar
