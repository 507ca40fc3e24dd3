// Requests of the account service client and the mapping of their answers.
#include "app/account/account_api.h"

namespace veskar {
namespace {

// Success statuses of the service's routes.
constexpr int kOk = 200;
constexpr int kCreated = 201;
constexpr int kAccepted = 202;
constexpr int kNoContent = 204;

}  // namespace

// Puts together a request without sending it; a token or body left out adds neither its header nor
// a value.
HttpRequest AccountAPI::buildRequest(const QUrl& baseURL, const QByteArray& method,
                                     const QString& path, const std::optional<QString>& token,
                                     const std::optional<QByteArray>& body) {
  HttpRequest r;
  r.method = method;
  QUrl url = baseURL;
  // Base path and given path are joined in encoded form, so an escape such as %3F from removalPath
  // stays one escape and isn't encoded again to %253F. The url copy keeps the base's port and
  // query.
  QString joined = baseURL.path(QUrl::FullyEncoded);
  // A base path of "/api" and one of "/api/" both give "/api/v1/account".
  if (!joined.endsWith(u'/')) joined.append(u'/');
  joined.append(path);
  url.setPath(joined, QUrl::TolerantMode);
  r.url = url;
  r.idleTimeout = kRequestTimeout;
  r.headers.append(qMakePair(QByteArray("Accept"), QByteArray("application/json")));
  if (token) r.headers.append(qMakePair(QByteArray("Authorization"), "Bearer " + token->toUtf8()));
  // Content-Type goes only with a body; without one r.body stays unset.
  if (body) {
    r.body = *body;
    r.headers.append(qMakePair(QByteArray("Content-Type"), QByteArray("application/json")));
  }
  return r;
}

// Example: "ab+c/d==" becomes "v1/devices/ab-c_d".
QString AccountAPI::removalPath(const QString& publicKey) {
  QString key = publicKey;
  // The slash has to go, because left in the key it would split the path into more segments.
  key.replace(u'+', u'-').replace(u'/', u'_').remove(u'=');
  // The key comes from a service reply: keep anything odd in it inside its one path segment.
  return QStringLiteral("v1/devices/") + QString::fromLatin1(QUrl::toPercentEncoding(key));
}

// Not a coroutine itself: it reads its reference arguments into r before it returns, so the task
// doesn't depend on them afterwards.
QCoro::Task<AccountAPI::Outcome<QByteArray>> AccountAPI::send(const QByteArray& method,
                                                              const QString& path,
                                                              const std::optional<QString>& token,
                                                              const std::optional<QByteArray>& body,
                                                              int expect) const {
  HttpRequest r = buildRequest(baseURL_, method, path, token, body);
  return exchange(r, expect);
}

// The single point where an HTTP answer becomes a body or a failure; call and callVoid both build
// on it.
QCoro::Task<AccountAPI::Outcome<QByteArray>> AccountAPI::exchange(HttpRequest request,
                                                                  int expect) const {
  auto answer = co_await session_->send(request);
  // No answer at all is a transport failure, kept apart from an answer with an unwanted status.
  if (!answer) co_return err(Failure::of(Failure::Kind::transport));
  // Only the exact status counts. A 200 where 201 is expected goes on to failureFor, and its body
  // is never decoded as a reply.
  if (answer->status == expect) co_return std::move(answer->body);
  co_return err(account_api::failureFor(answer->status, answer->body));
}

// Decodes only the body of an expected status. A decoder signals an unusable reply with an empty
// optional, which turns into a decoding failure here.
template <class T, class Decode>
QCoro::Task<AccountAPI::Outcome<T>> AccountAPI::call(HttpRequest request, int expect,
                                                     Decode decode) const {
  auto answer = co_await exchange(request, expect);
  if (!answer) co_return err(answer.error());
  std::optional<T> reply = decode(answer.value());
  if (!reply) co_return err(Failure::of(Failure::Kind::decoding));
  co_return std::move(*reply);
}

// The body is dropped unread, so a 204 that carries text still succeeds.
QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::callVoid(HttpRequest request, int expect) const {
  auto answer = co_await exchange(request, expect);
  if (!answer) co_return err(answer.error());
  co_return Outcome<void>{};
}

// Sends no token, since the account number only comes into being with the reply.
QCoro::Task<AccountAPI::Outcome<AccountAPI::CreatedAccount>> AccountAPI::createAccount() const {
  // The request gets a name before it is passed on: handing request(...) straight to call would
  // give a coroutine a temporary argument, which the class rules out for GCC 12.
  HttpRequest r = request("POST", "v1/accounts", std::nullopt);
  return call<CreatedAccount>(r, kCreated, account_api::decodeCreatedAccount);
}

// The account number itself is the bearer token; the path names no account.
QCoro::Task<AccountAPI::Outcome<AccountAPI::AccountInfo>> AccountAPI::accountInfo(
    const QString& number) const {
  HttpRequest r = request("GET", "v1/account", number);
  return call<AccountInfo>(r, kOk, account_api::decodeAccountInfo);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::deleteAccount(const QString& number) const {
  HttpRequest r = request("DELETE", "v1/account", number);
  return callVoid(r, kNoContent);
}

// The key travels unchanged in the JSON body, in contrast to removeDevice, which rewrites it for
// the path.
QCoro::Task<AccountAPI::Outcome<AccountAPI::RegisteredDevice>> AccountAPI::registerDevice(
    const QString& number, const QString& publicKey) const {
  HttpRequest r = request("POST", "v1/devices", number, account_api::encodeRegisterBody(publicKey));
  return call<RegisteredDevice>(r, kCreated, account_api::decodeRegisteredDevice);
}

// An empty "devices" array is a success with no entries; a reply lacking the array is a decoding
// failure.
QCoro::Task<AccountAPI::Outcome<std::vector<AccountAPI::DeviceEntry>>> AccountAPI::deviceList(
    const QString& number) const {
  HttpRequest r = request("GET", "v1/devices", number);
  return call<std::vector<DeviceEntry>>(r, kOk, account_api::decodeDeviceList);
}

QCoro::Task<AccountAPI::Outcome<QStringList>> AccountAPI::devices(const QString& number) const {
  // keysOf is a coroutine, so it gets a named copy rather than the caller's reference.
  QString n = number;
  return keysOf(n);
}

// Keeps the order of the reply and passes on a failure of deviceList unchanged.
QCoro::Task<AccountAPI::Outcome<QStringList>> AccountAPI::keysOf(QString number) const {
  auto list = co_await deviceList(number);
  if (!list) co_return err(list.error());
  QStringList keys;
  for (const auto& entry : list.value()) keys.push_back(entry.wgPublicKey);
  co_return keys;
}

// Takes the key as devices lists it; removalPath does the conversion.
QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::removeDevice(const QString& number,
                                                                const QString& publicKey) const {
  HttpRequest r = request("DELETE", removalPath(publicKey), number);
  return callVoid(r, kNoContent);
}

QCoro::Task<AccountAPI::Outcome<AccountAPI::RecoveryEmailStatus>> AccountAPI::recoveryEmailStatus(
    const QString& number) const {
  HttpRequest r = request("GET", "v1/account/email", number);
  return call<RecoveryEmailStatus>(r, kOk, account_api::decodeRecoveryEmailStatus);
}

// Success is a 202: the request was accepted, which doesn't say that the address is bound yet.
// Without a locale the field is left out of the body.
QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::addRecoveryEmail(
    const QString& number, const QString& email, const std::optional<QString>& locale) const {
  HttpRequest r =
      request("POST", "v1/account/email", number, account_api::encodeEmailBody(email, locale));
  return callVoid(r, kAccepted);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::confirmRecoveryEmail(const QString& number,
                                                                        const QString& code) const {
  HttpRequest r =
      request("POST", "v1/account/email/confirm", number, account_api::encodeCodeBody(code));
  return callVoid(r, kNoContent);
}

QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::removeRecoveryEmail(
    const QString& number) const {
  HttpRequest r = request("DELETE", "v1/account/email", number);
  return callVoid(r, kNoContent);
}

// Works without a token, for a caller who has only the email address.
QCoro::Task<AccountAPI::Outcome<void>> AccountAPI::startEmailRecovery(
    const QString& email, const std::optional<QString>& locale) const {
  HttpRequest r = request("POST", "v1/recover/email", std::nullopt,
                          account_api::encodeEmailBody(email, locale));
  return callVoid(r, kAccepted);
}

// With no token to identify the account, the body carries both the address and the code; the reply
// brings the account number.
QCoro::Task<AccountAPI::Outcome<AccountAPI::RecoveredAccount>> AccountAPI::finishEmailRecovery(
    const QString& email, const QString& code) const {
  HttpRequest r = request("POST", "v1/recover/email/finish", std::nullopt,
                          account_api::encodeFinishBody(email, code));
  return call<RecoveredAccount>(r, kOk, account_api::decodeRecoveredAccount);
}

// Decoding only splits the envelope into its fields; the signature isn't checked here.
QCoro::Task<AccountAPI::Outcome<AccountAPI::SignedEnvelope>> AccountAPI::directory() const {
  HttpRequest r = request("GET", "v1/directory", std::nullopt);
  return call<SignedEnvelope>(r, kOk, account_api::decodeSignedEnvelope);
}

}  // namespace veskar
