// The application's client of the account service (HTTPS JSON under v1/): one exchange per
// operation, the reply decoded or the answer mapped to an AccountFailure. Keeps no state.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <memory>
#include <optional>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/account/account_failure.h"
#include "app/account/account_records.h"
#include "app/account/http_client.h"
#include "platform/result.h"

namespace veskar {

class AccountAPI {
 public:
  using Failure = AccountFailure;
  using CreatedAccount = account_api::CreatedAccount;
  using AccountInfo = account_api::AccountInfo;
  using WgInterface = account_api::WgInterface;
  using RegisteredDevice = account_api::RegisteredDevice;
  using DeviceEntry = account_api::DeviceEntry;
  using RecoveryEmailStatus = account_api::RecoveryEmailStatus;
  using RecoveredAccount = account_api::RecoveredAccount;
  using SignedEnvelope = account_api::SignedEnvelope;
  template <class T>
  using Outcome = Result<T, Failure>;

  // The exchange's idle time-out.
  static constexpr std::chrono::milliseconds kRequestTimeout{20000};

  AccountAPI(QUrl baseURL, std::shared_ptr<HttpClient> session)
      : baseURL_(std::move(baseURL)), session_(std::move(session)) {}

  const QUrl& baseURL() const { return baseURL_; }

  // `path` is relative ("v1/account"), appended to the base URL as path components.
  static HttpRequest buildRequest(const QUrl& baseURL, const QByteArray& method,
                                  const QString& path, const std::optional<QString>& token,
                                  const std::optional<QByteArray>& body);
  // The removal path of a device key given in standard Base64: "v1/devices/" and the key in
  // base64url without padding, percent-encoded as one path segment.
  static QString removalPath(const QString& publicKey);

  // One exchange: the body of an answer with status `expect`, or the failure.
  QCoro::Task<Outcome<QByteArray>> send(const QByteArray& method, const QString& path,
                                        const std::optional<QString>& token,
                                        const std::optional<QByteArray>& body, int expect) const;

  QCoro::Task<Outcome<CreatedAccount>> createAccount() const;
  QCoro::Task<Outcome<AccountInfo>> accountInfo(const QString& number) const;
  QCoro::Task<Outcome<void>> deleteAccount(const QString& number) const;
  QCoro::Task<Outcome<RegisteredDevice>> registerDevice(const QString& number,
                                                        const QString& publicKey) const;
  QCoro::Task<Outcome<std::vector<DeviceEntry>>> deviceList(const QString& number) const;
  QCoro::Task<Outcome<QStringList>> devices(const QString& number) const;
  QCoro::Task<Outcome<void>> removeDevice(const QString& number, const QString& publicKey) const;
  QCoro::Task<Outcome<RecoveryEmailStatus>> recoveryEmailStatus(const QString& number) const;
  QCoro::Task<Outcome<void>> addRecoveryEmail(const QString& number, const QString& email,
                                              const std::optional<QString>& locale) const;
  QCoro::Task<Outcome<void>> confirmRecoveryEmail(const QString& number, const QString& code) const;
  QCoro::Task<Outcome<void>> removeRecoveryEmail(const QString& number) const;
  QCoro::Task<Outcome<void>> startEmailRecovery(const QString& email,
                                                const std::optional<QString>& locale) const;
  QCoro::Task<Outcome<RecoveredAccount>> finishEmailRecovery(const QString& email,
                                                             const QString& code) const;
  QCoro::Task<Outcome<SignedEnvelope>> directory() const;

 private:
  // Coroutines here take only their own copies of named values: GCC 12 may destroy a temporary
  // argument of a coroutine twice.
  QCoro::Task<Outcome<QByteArray>> exchange(HttpRequest request, int expect) const;
  template <class T, class Decode>
  QCoro::Task<Outcome<T>> call(HttpRequest request, int expect, Decode decode) const;
  QCoro::Task<Outcome<void>> callVoid(HttpRequest request, int expect) const;
  QCoro::Task<Outcome<QStringList>> keysOf(QString number) const;
  HttpRequest request(const char* method, const QString& path, const std::optional<QString>& token,
                      const std::optional<QByteArray>& body = std::nullopt) const {
    return buildRequest(baseURL_, method, path, token, body);
  }

  QUrl baseURL_;
  std::shared_ptr<HttpClient> session_;
};

}  // namespace veskar
