// The application's one account model: the account number in use, the sign-in phase, this
// device's registration and the account's devices, the recovery e-mail, the relay directory.
// Lives on the main thread; operations are coroutines that suspend during requests, and each
// acts on what it finds when it resumes.
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QStringList>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/account/account_api.h"
#include "app/account/account_config.h"
#include "app/account/directory_sync.h"
#include "app/secrets/secret_store.h"
#include "platform/defaults.h"
#include "platform/result.h"

namespace veskar {

// The standard Base64 X25519 public key of a standard Base64 32-byte private key.
std::optional<QString> publicKeyOf(const QString& privateKey);

class AccountStore : public QObject {
  Q_OBJECT
  Q_PROPERTY(Phase phase READ phase NOTIFY phaseChanged)
  Q_PROPERTY(QString newAccountNumber READ newAccountNumberText NOTIFY newAccountNumberChanged)
  Q_PROPERTY(NewNumberReason newNumberReason READ newNumberReason NOTIFY newNumberReasonChanged)
  Q_PROPERTY(QStringList devices READ devices NOTIFY devicesChanged)
  Q_PROPERTY(QString thisDeviceKey READ thisDeviceKeyText NOTIFY thisDeviceKeyChanged)
  Q_PROPERTY(bool needsDeviceSlot READ needsDeviceSlot NOTIFY needsDeviceSlotChanged)
  Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)

 public:
  enum class Phase { signedOut, signedIn };
  Q_ENUM(Phase)
  enum class NewNumberReason { created, recovered };
  Q_ENUM(NewNumberReason)
  enum class DeviceKeyError { unreadable };

  // This device's registration: its public key and the credential the service issued.
  struct StoredDevice {
    QString publicKey;   // standard Base64
    QString credential;  // the device credential
    bool operator==(const StoredDevice&) const = default;
    QByteArray encode() const;
    static std::optional<StoredDevice> decode(const QByteArray& json);
  };

  // The WireGuard device record the tunnel reads (keys "privateKey", "ipv4Addresses",
  // "ipv6Addresses", "dnsServers", "mtu").
  struct WgDeviceRecord {
    QString privateKey;  // standard Base64 of the 32-byte key
    QStringList ipv4Addresses;
    QStringList ipv6Addresses;
    QStringList dnsServers;
    quint16 mtu = kDeviceMtu;
    bool operator==(const WgDeviceRecord&) const = default;
    QByteArray encode() const;
    static std::optional<WgDeviceRecord> decode(const QByteArray& json);
    static WgDeviceRecord make(const QString& privateKey,
                               const std::optional<AccountAPI::WgInterface>& interface);
  };
  static constexpr quint16 kDeviceMtu = 1280;

  // What a store operation that can fail reports: a service failure, a keychain failure, or
  // unreadable device keys.
  struct Error {
    std::variant<AccountFailure, SecretStoreError, DeviceKeyError> cause;
    UserText description() const;
    bool operator==(const Error&) const = default;
  };
  template <class T = void>
  using Outcome = Result<T, Error>;

  // Waits the given time; resumes at once when the wait is cancelled.
  using Sleeper = std::function<QCoro::Task<void>(std::chrono::milliseconds)>;
  using Now = std::function<DirectorySync::Clock::time_point()>;

  // Look-ups of device items while the keychain answers "unreadable", and the wait between them.
  static constexpr int kDeviceLookups = 4;
  static constexpr std::chrono::milliseconds kDeviceLookupWait{1000};
  // Numbers kept in the previous-numbers list.
  static constexpr int kPreviousNumbersKept = 5;
  // Defaults key of the last delivered directory serial.
  static constexpr const char* kDirectorySerialKey = "account.directorySerial";

  AccountStore(const AccountConfig& config, std::shared_ptr<HttpClient> session, SecretStore& store,
               Defaults defaults, QObject* parent = nullptr);
  ~AccountStore() override;

  // The application's one account-service session, made on first use from the information
  // values (extra CA included).
  static std::shared_ptr<HttpClient> sharedSession();

  // Test seams: the wait between unreadable look-ups and the clock of the directory check.
  void setSleeper(Sleeper sleeper) { sleep_ = std::move(sleeper); }
  void setNow(Now now) { now_ = std::move(now); }

  // Published fields.
  Phase phase() const { return phase_; }
  const std::optional<QString>& newAccountNumber() const { return newAccountNumber_; }
  NewNumberReason newNumberReason() const { return newNumberReason_; }
  const std::optional<bool>& recoveryEmailBound() const { return recoveryEmailBound_; }
  const std::optional<QString>& recoveryEmail() const { return recoveryEmail_; }
  const std::optional<AccountAPI::AccountInfo>& info() const { return info_; }
  const QStringList& devices() const { return devices_; }
  const std::optional<QString>& thisDeviceKey() const { return thisDeviceKey_; }
  bool needsDeviceSlot() const { return needsDeviceSlot_; }
  bool busy() const { return busy_; }
  const std::optional<UserText>& lastError() const { return lastError_; }
  // The screens reset the new number once shown; they may also clear the message.
  void setNewAccountNumber(std::optional<QString> number);
  void setLastError(std::optional<UserText> message);
  // The device-slot sheet's "Later" writes false; only the store sets it.
  void setNeedsDeviceSlot(bool needs);
  bool needsOnboarding() const;

  // Callbacks, called on the main thread.
  std::function<void(const QByteArray&)> onRelays;
  std::function<void(const QByteArray&)> onIssuerKeys;
  std::function<void(Phase)> onPhaseChange;
  std::function<void()> onAccountSwitch;

  // The number in use (also the bearer credential).
  const std::optional<QString>& number() const { return number_; }

  // Account-number items.
  std::optional<QString> storedNumber() const;
  std::optional<QString> savedNumber() const;
  std::optional<QString> deviceNumber() const;
  void setDeviceNumber(const QString& number);
  std::optional<StoredDevice> storedDevice() const;
  QStringList previousNumbers() const;
  Result<void, SecretStoreError> storePreviousNumbers(const QStringList& numbers);
  Result<void, SecretStoreError> saveNumber(const QString& number);
  void forgetNumber(const QString& number);
  void clearLocalRecoveryEmail();
  void rememberRecoveryEmail(const QString& email);

  // Refresh and switching.
  QCoro::Task<void> refresh();
  QCoro::Task<void> refreshRecoveryEmail();
  QCoro::Task<void> switchAccount(const QString& to, const QString& from);

  // Sign-in and account creation.
  QCoro::Task<void> signIn(const QString& typed);
  QCoro::Task<void> createAccount();
  QCoro::Task<void> useSavedNumber();

  // Device key and registration.
  QCoro::Task<Outcome<>> ensureDevice();
  void updateDeviceRecord(const std::vector<AccountAPI::DeviceEntry>& list);

  // Sign-out, log-out, deletion and the synced number.
  void signOut(bool keepSavedNumber, bool keepInHistory);
  QCoro::Task<void> logOut(bool keepSavedNumber);
  QCoro::Task<bool> deleteAccount();
  std::optional<QString> syncedNumber() const;
  QCoro::Task<void> switchToSyncedNumber();
  std::optional<QString> rememberedNumber() const;

  // Devices.
  QCoro::Task<void> removeDevice(const QString& key);
  QCoro::Task<void> retryDeviceSetup();

  // Recovery e-mail and recovery by e-mail: failures go to the caller.
  QCoro::Task<Outcome<>> addRecoveryEmail(const QString& email);
  QCoro::Task<Outcome<>> confirmRecoveryEmail(const QString& email, const QString& code);
  QCoro::Task<Outcome<>> removeRecoveryEmail();
  QCoro::Task<Outcome<>> startEmailRecovery(const QString& email);
  QCoro::Task<Outcome<>> finishEmailRecovery(const QString& email, const QString& code);

  // Directory refresh.
  QCoro::Task<void> syncDirectory();
  // The stored serial (0 when absent or unreadable).
  std::uint64_t storedDirectorySerial() const;

 Q_SIGNALS:
  void phaseChanged();
  // The number in use changed: signed in, created, recovered, switched or signed out.
  void numberChanged();
  void newAccountNumberChanged();
  void newNumberReasonChanged();
  void recoveryEmailBoundChanged();
  void recoveryEmailChanged();
  void infoChanged();
  void devicesChanged();
  void thisDeviceKeyChanged();
  void needsDeviceSlotChanged();
  void busyChanged();
  void lastErrorChanged();

 private:
  QString newAccountNumberText() const { return newAccountNumber_.value_or(QString()); }
  QString thisDeviceKeyText() const { return thisDeviceKey_.value_or(QString()); }
  QString lastErrorText() const { return lastError_ ? lastError_->shown() : QString(); }

  void setPhase(Phase phase);
  void setNumber(std::optional<QString> number);
  void setNewNumberReason(NewNumberReason reason);
  void setRecoveryEmailBound(std::optional<bool> bound);
  void setRecoveryEmail(std::optional<QString> email);
  void setInfo(std::optional<AccountAPI::AccountInfo> info);
  void setDevices(QStringList devices);
  void setThisDeviceKey(std::optional<QString> key);
  void setBusy(bool busy);

  std::optional<QString> readText(SecretItem item) const;
  std::optional<QByteArray> readBytes(SecretItem item) const;
  Result<void, SecretStoreError> writeItem(const QByteArray& bytes, SecretItem item);
  std::optional<QString> readNumber(SecretItem item) const;
  void deleteDeviceItems();
  // The operations' bodies. Coroutines take only copies of named values: GCC 12 may destroy a
  // temporary argument of a coroutine twice, so the public entries make the copies.
  QCoro::Task<void> switchAccountImpl(QString to, QString from);
  QCoro::Task<void> signInImpl(QString typed);
  QCoro::Task<void> removeDeviceImpl(QString key);
  QCoro::Task<Outcome<>> addRecoveryEmailImpl(QString email);
  QCoro::Task<Outcome<>> confirmRecoveryEmailImpl(QString email, QString code);
  QCoro::Task<Outcome<>> startEmailRecoveryImpl(QString email);
  QCoro::Task<Outcome<>> finishEmailRecoveryImpl(QString email, QString code);
  // The entry convention of screen operations.
  QCoro::Task<void> entry(std::function<QCoro::Task<Outcome<>>()> operation);
  QCoro::Task<Outcome<>> signInSteps(QString number);
  QCoro::Task<Outcome<>> createAccountSteps();
  QCoro::Task<void> handleRejectedNumber(QString starting);
  QCoro::Task<Outcome<>> ensureDeviceSteps();

  std::optional<AccountAPI> api_;
  std::shared_ptr<HttpClient> session_;
  SecretStore& store_;
  std::optional<QByteArray> directoryKey_;
  Defaults defaults_;
  std::optional<QString> number_;
  Sleeper sleep_;
  Now now_;

  Phase phase_ = Phase::signedOut;
  std::optional<QString> newAccountNumber_;
  NewNumberReason newNumberReason_ = NewNumberReason::created;
  std::optional<bool> recoveryEmailBound_;
  std::optional<QString> recoveryEmail_;
  std::optional<AccountAPI::AccountInfo> info_;
  QStringList devices_;
  std::optional<QString> thisDeviceKey_;
  bool needsDeviceSlot_ = false;
  bool busy_ = false;
  std::optional<UserText> lastError_;
};

}  // namespace veskar
