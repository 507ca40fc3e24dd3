// The account service's configuration: its base URL (https with a host, nothing else) and the
// directory signer's Ed25519 public key. Read from the application's information values: the
// build's (CMake values, none by default), replaced by the machine's configuration file and then
// by the user's, each only for the keys it may set.
#pragma once

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QUrl>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "platform/value.h"

namespace veskar {

struct AccountConfig {
  // Information value keys.
  static constexpr std::string_view kBaseURLKey = "VESKARAPIBaseURL";
  static constexpr std::string_view kDirectoryKeyKey = "VESKARDirectoryPublicKey";
  // A PEM file of certificates the account service session trusts besides the system's (the lab
  // CA); only ever an explicit setting.
  static constexpr std::string_view kExtraCAKey = "VESKARAccountExtraCAFile";

  std::optional<QUrl> baseURL;
  std::optional<QByteArray> directoryPublicKey;  // exactly 32 bytes when present
  bool operator==(const AccountConfig&) const = default;

  using Lookup = std::function<std::optional<Value>(std::string_view key)>;
  // Reads the two keys; a missing or unusable value leaves its field absent.
  static AccountConfig fromValues(const Lookup& lookup);
  // The configuration of this process (the information values), read once on first use.
  static const AccountConfig& shared();
  // The base-URL policy: the URL when the text parses with a host and the scheme "https".
  static std::optional<QUrl> checkServiceURL(const QString& text);

  // The extra trusted certificates the information values name (none when unset or unreadable).
  static QList<QSslCertificate> extraCaCertificates(const Lookup& lookup);
};

// The application's configuration files, JSON dictionaries of information values:
// - the machine's, /etc/veskar/veskar.json: root's, writable by nobody else; the account
//   service's URL and directory key for every user;
// - the user's, $XDG_CONFIG_HOME/veskar/veskar.json unless VESKAR_APP_CONFIG names another: the
//   same two and the account service's extra CA (the lab).
// Every other key (the build's identity, update feeds and keys, diagnostics) stays the build's:
// such keys are left out, and said so on standard error.
struct AppConfigFiles {
  std::filesystem::path machine = "/etc/veskar/veskar.json";
  std::filesystem::path user;
};
struct AppConfigLoad {
  bool machine = false;
  bool user = false;
};
std::filesystem::path appConfigFile();
AppConfigFiles appConfigFiles();
AppConfigLoad loadAppConfig(const AppConfigFiles& files = appConfigFiles());

}  // namespace veskar
