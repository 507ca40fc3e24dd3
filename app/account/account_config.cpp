// Account service configuration from the information values.
#include "app/account/account_config.h"

#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/base64.h"
#include "platform/info.h"

namespace veskar {
namespace {

// Length of the directory signer's public key.
constexpr std::size_t kDirectoryKeyBytes = 32;

// The value as text with spaces and tabs trimmed from both ends; empty when missing or not text.
QString trimmedText(const AccountConfig::Lookup& lookup, std::string_view key) {
  auto v = lookup(key);
  if (!v || !v->asString()) return {};
  QString s = QString::fromStdString(*v->asString());
  // begin and end bound a half-open range: " a\t" ends with begin 1 and end 2, so one character is
  // kept. For all blanks begin meets end and the result is empty.
  qsizetype begin = 0, end = s.size();
  while (begin < end && (s[begin] == u' ' || s[begin] == u'\t')) ++begin;
  while (end > begin && (s[end - 1] == u' ' || s[end - 1] == u'\t')) --end;
  return s.mid(begin, end - begin);
}

}  // namespace

std::optional<QUrl> AccountConfig::checkServiceURL(const QString& text) {
  // A URL has no whitespace or control characters; the parser would otherwise trim or encode
  // them.
  for (QChar c : text) {
    // trimmedText strips only spaces and tabs, so a trailing newline gets this far and is refused.
    if (c.isSpace() || c.category() == QChar::Other_Control) return std::nullopt;
  }
  // Strict mode rejects malformed text instead of repairing it.
  const QUrl url(text, QUrl::StrictMode);
  if (text.isEmpty() || !url.isValid()) return std::nullopt;
  if (url.host().isEmpty()) return std::nullopt;
  if (url.scheme().isEmpty()) return std::nullopt;
  // The scheme compares as written: the parser lower-cases it.
  if (url.scheme() != QLatin1String("https") || !text.startsWith(QLatin1String("https:"))) {
    return std::nullopt;
  }
  return url;
}

// The two fields are independent: an unusable URL doesn't discard a good key, or the reverse.
AccountConfig AccountConfig::fromValues(const Lookup& lookup) {
  AccountConfig config;
  config.baseURL = checkServiceURL(trimmedText(lookup, kBaseURLKey));
  const QString key = trimmedText(lookup, kDirectoryKeyKey);
  // 32 bytes take 44 characters in padded Base64; any other decoded length leaves the field
  // absent.
  if (auto bytes = base64_decode(key.toStdString()); bytes && bytes->size() == kDirectoryKeyBytes) {
    config.directoryPublicKey = QByteArray(reinterpret_cast<const char*>(bytes->data()),
                                           static_cast<qsizetype>(bytes->size()));
  }
  return config;
}

const AccountConfig& AccountConfig::shared() {
  // Fixed at the first call, so loadAppConfig has to run before it; values loaded later aren't
  // seen here.
  static const AccountConfig config = fromValues(info::value);
  return config;
}

QList<QSslCertificate> AccountConfig::extraCaCertificates(const Lookup& lookup) {
  auto v = lookup(kExtraCAKey);
  if (!v || !v->asString() || v->asString()->empty()) return {};
  // FixedString takes the path literally, so characters such as * in it aren't wildcards.
  return QSslCertificate::fromPath(QString::fromStdString(*v->asString()), QSsl::Pem,
                                   QSslCertificate::PatternSyntax::FixedString);
}

// The first variable that is set and not empty wins. VESKAR_APP_CONFIG names the file itself, the
// other two only a base: HOME=/home/u gives /home/u/.config/veskar/veskar.json.
std::filesystem::path appConfigFile() {
  if (const char* path = std::getenv("VESKAR_APP_CONFIG"); path && *path) return path;
  std::filesystem::path base;
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg) {
    base = xdg;
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    base = std::filesystem::path(home) / ".config";
  } else {
    // The empty path tells loadAppConfig that there is no user file.
    return {};
  }
  return base / "veskar" / "veskar.json";
}

AppConfigFiles appConfigFiles() {
  AppConfigFiles files;
  files.user = appConfigFile();
  return files;
}

// Returns which of the two files were loaded; problems go to standard error and don't stop the
// other file.
AppConfigLoad loadAppConfig(const AppConfigFiles& files) {
  const std::set<std::string, std::less<>> machineKeys = {
      std::string(AccountConfig::kBaseURLKey), std::string(AccountConfig::kDirectoryKeyKey)};
  std::set<std::string, std::less<>> userKeys = machineKeys;
  userKeys.emplace(AccountConfig::kExtraCAKey);
  auto load = [](const std::filesystem::path& file, const std::set<std::string, std::less<>>& keys,
                 info::FileOwner owner) {
    // Having no path isn't a problem, so nothing is printed.
    if (file.empty()) return false;
    const info::FileLoad loaded = info::load_file(file, keys, owner);
    if (!loaded.problem.empty()) {
      std::fprintf(stderr, "veskar: %s %s; not read\n", file.c_str(), loaded.problem.c_str());
    }
    for (const std::string& key : loaded.ignored) {
      std::fprintf(stderr, "veskar: %s may not set %s; left out\n", file.c_str(), key.c_str());
    }
    return loaded.loaded;
  };
  AppConfigLoad result;
  // The machine's file goes first so that the user's values can replace it, and it must belong to
  // root.
  result.machine = load(files.machine, machineKeys, info::FileOwner::root);
  result.user = load(files.user, userKeys, info::FileOwner::anyone);
  return result;
}

}  // namespace veskar
