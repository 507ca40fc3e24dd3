// The records that cross the account service's interface: replies the application decodes and
// bodies it encodes. Replies accept snake-case and camel-case keys; bodies have sorted keys.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <cstdint>
#include <optional>
#include <vector>

namespace veskar::account_api {

struct CreatedAccount {
  QString accountNumber;
  std::uint32_t deviceSlots = 0;
  bool operator==(const CreatedAccount&) const = default;
};

struct AccountInfo {
  std::uint32_t deviceSlots = 0;
  bool operator==(const AccountInfo&) const = default;
};

// The tunnel interface the service assigns to a device.
struct WgInterface {
  QStringList addresses;  // IPv4 and IPv6 mixed, as the service writes them
  QStringList dns;
  bool operator==(const WgInterface&) const = default;
};

struct RegisteredDevice {
  QString wgPublicKey;
  QString deviceCredential;
  std::optional<WgInterface> wgInterface;
  bool operator==(const RegisteredDevice&) const = default;
};

struct DeviceEntry {
  QString wgPublicKey;
  std::optional<WgInterface> wgInterface;
  bool operator==(const DeviceEntry&) const = default;
};

struct RecoveryEmailStatus {
  bool bound = false;
  bool operator==(const RecoveryEmailStatus&) const = default;
};

struct RecoveredAccount {
  QString accountNumber;
  bool operator==(const RecoveredAccount&) const = default;
};

// The signed directory as the service returns it; checked by DirectorySync.
struct SignedEnvelope {
  QString keyId;
  QString payload;
  QString signature;
  QString domain;
  bool operator==(const SignedEnvelope&) const = default;
};

// Reply decoders: nothing when the body is not a JSON object of the record's shape (a required
// member missing, null or of another type, a number out of range).
std::optional<CreatedAccount> decodeCreatedAccount(const QByteArray& body);
std::optional<AccountInfo> decodeAccountInfo(const QByteArray& body);
std::optional<RegisteredDevice> decodeRegisteredDevice(const QByteArray& body);
// The "devices" list of a device-list reply.
std::optional<std::vector<DeviceEntry>> decodeDeviceList(const QByteArray& body);
std::optional<RecoveryEmailStatus> decodeRecoveryEmailStatus(const QByteArray& body);
std::optional<RecoveredAccount> decodeRecoveredAccount(const QByteArray& body);
std::optional<SignedEnvelope> decodeSignedEnvelope(const QByteArray& body);
// The text "error" member of a refusal body; nothing for an empty, non-JSON or other body.
std::optional<QString> decodeErrorCode(const QByteArray& body);

// Request bodies, compact JSON with sorted keys.
QByteArray encodeEmailBody(const QString& email, const std::optional<QString>& locale);
QByteArray encodeCodeBody(const QString& code);
QByteArray encodeFinishBody(const QString& email, const QString& code);
QByteArray encodeRegisterBody(const QString& wgPublicKey);

}  // namespace veskar::account_api
