// The account store: number items, published state, and every account operation.
#include "app/account/account_store.h"

#include <QStringDecoder>
#include <QTimer>
#include <charconv>
#include <mutex>

#include <qcoro/qcorosignal.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

#include "app/account/account_number.h"
#include "app/account/qt_http_client.h"
#include "app/home/site_language.h"
#include "platform/base64.h"
#include "platform/info.h"
#include "platform/secret.h"
#include "trust/wg_key_pair.h"

namespace veskar {
namespace {

using nlohmann::json;
using K = AccountFailure::Kind;

// Both overloads put a service failure into the store's Error, whose cause can instead hold a
// SecretStoreError or a DeviceKeyError.
AccountStore::Error failed(AccountFailure f) {
  return {std::move(f)};
}
AccountStore::Error failed(K kind) {
  return {AccountFailure::of(kind)};
}

bool isKind(const AccountFailure& f, K kind) {
  return f.kind == kind;
}

// A missing member and one of another type give the same empty result, so the record decoders need
// a single test for each member.
std::optional<std::string> stringMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// One element that is not a string rejects the whole list, while an empty array is valid and gives
// an empty list.
std::optional<QStringList> stringsMember(const json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return std::nullopt;
  QStringList out;
  for (const auto& e : *it) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(QString::fromStdString(e.get<std::string>()));
  }
  return out;
}

std::optional<json> parseObject(const QByteArray& bytes) {
  // The last argument turns exceptions off; malformed text then comes back as a discarded value,
  // which the next line tests along with the object check.
  json j = json::parse(bytes.constData(), bytes.constData() + bytes.size(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  return j;
}

std::vector<std::string> toStd(const QStringList& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.toStdString());
  return out;
}

// An unsigned decimal serial; one leading "+", or "-" before zeros only.
std::optional<std::uint64_t> parseSerial(const std::string& s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  // Checking the digits first also rules out a second sign, as in "+-5", before the conversion
  // runs.
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint64_t value = 0;
  // A value too large for 64 bits sets an error code here and yields nothing. By the sign rule
  // below, "+7" gives 7, "-0" gives 0 and "-5" gives nothing.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (negative && value != 0) return std::nullopt;
  return value;
}

// A checked look-up: nothing when absent, the bytes, or the keychain's refusal.
Result<std::optional<QByteArray>, SecretStoreError> lookupItem(SecretStore& store,
                                                               SecretItem item) {
  // An absent item is a successful result holding nothing, and a refusal is an error. ensureDevice
  // relies on the difference: it waits and retries on a refusal but goes on to register when an
  // item is absent.
  SecretLookup found = store.lookup(item);
  if (!found) return std::optional<QByteArray>();
  if (!found->ok()) return err(found->error());
  const auto bytes = found->value().reveal();
  return std::optional<QByteArray>(QByteArray(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<qsizetype>(bytes.size())));
}

QCoro::Task<void> timerSleep(std::chrono::milliseconds duration) {
  // The timer lives in the coroutine frame, so it survives the suspension below while the event
  // loop keeps running.
  QTimer timer;
  timer.setSingleShot(true);
  timer.start(duration);
  co_await qCoro(&timer, &QTimer::timeout);
}

}  // namespace

// Derives the public half of a base64 private key. ensureDevice uses it to name a key on the
// service when just the tunnel record is left.
std::optional<QString> publicKeyOf(const QString& privateKey) {
  auto secret = base64_decode(privateKey.toStdString());
  // The multiplication below reads a fixed number of bytes from the scalar, so a key of any other
  // length has to be turned away first.
  if (!secret || secret->size() != crypto_scalarmult_curve25519_SCALARBYTES) return std::nullopt;
  SecretBytes scalar(std::move(*secret));
  std::array<std::uint8_t, crypto_scalarmult_curve25519_BYTES> pub{};
  // sodium_init returns a positive value when the library is already initialised, so just a
  // negative one counts as failure.
  if (sodium_init() < 0 ||
      crypto_scalarmult_curve25519_base(pub.data(), scalar.reveal().data()) != 0) {
    return std::nullopt;
  }
  return QString::fromStdString(base64_encode(pub));
}

// --- Records ---------------------------------------------------------------------------------

QByteArray AccountStore::StoredDevice::encode() const {
  json j = {{"publicKey", publicKey.toStdString()}, {"credential", credential.toStdString()}};
  // The replace handler substitutes invalid UTF-8 instead of letting dump throw.
  return QByteArray::fromStdString(j.dump(-1, ' ', false, json::error_handler_t::replace));
}

std::optional<AccountStore::StoredDevice> AccountStore::StoredDevice::decode(
    const QByteArray& bytes) {
  auto j = parseObject(bytes);
  if (!j) return std::nullopt;
  auto key = stringMember(*j, "publicKey");
  auto credential = stringMember(*j, "credential");
  // Both members are required. A record that lacks one decodes to nothing, and ensureDevice then
  // treats the device as having no stored credential.
  if (!key || !credential) return std::nullopt;
  return StoredDevice{QString::fromStdString(*key), QString::fromStdString(*credential)};
}

QByteArray AccountStore::WgDeviceRecord::encode() const {
  json j = {{"privateKey", privateKey.toStdString()},
            {"ipv4Addresses", toStd(ipv4Addresses)},
            {"ipv6Addresses", toStd(ipv6Addresses)},
            {"dnsServers", toStd(dnsServers)},
            {"mtu", mtu}};
  std::string out = j.dump(-1, ' ', false, json::error_handler_t::replace);
  QByteArray bytes = QByteArray::fromStdString(out);
  // The text contains the private key, so this buffer is cleared as soon as the bytes to return
  // have been copied from it.
  secure_clear(out);
  return bytes;
}

std::optional<AccountStore::WgDeviceRecord> AccountStore::WgDeviceRecord::decode(
    const QByteArray& bytes) {
  auto j = parseObject(bytes);
  if (!j) return std::nullopt;
  WgDeviceRecord r;
  auto key = stringMember(*j, "privateKey");
  auto v4 = stringsMember(*j, "ipv4Addresses");
  auto v6 = stringsMember(*j, "ipv6Addresses");
  auto dns = stringsMember(*j, "dnsServers");
  auto mtu = j->find("mtu");
  // The range is tested on the 64-bit value because the cast below would wrap: 70000 would become
  // 4464. 65535 passes, while 65536, -1 and a number written with a fraction are refused.
  if (!key || !v4 || !v6 || !dns || mtu == j->end() || !mtu->is_number_integer() ||
      mtu->get<std::int64_t>() < 0 || mtu->get<std::int64_t>() > 0xffff) {
    return std::nullopt;
  }
  r.privateKey = QString::fromStdString(*key);
  r.ipv4Addresses = *v4;
  r.ipv6Addresses = *v6;
  r.dnsServers = *dns;
  r.mtu = static_cast<quint16>(mtu->get<std::int64_t>());
  return r;
}

// Builds the record from the key and the interface the service assigned. Without an interface the
// address and DNS lists stay empty, and the record holds the key and the fixed MTU.
AccountStore::WgDeviceRecord AccountStore::WgDeviceRecord::make(
    const QString& privateKey, const std::optional<AccountAPI::WgInterface>& interface) {
  WgDeviceRecord r;
  r.privateKey = privateKey;
  if (interface) {
    // The service mixes both address families in one list. A colon appears in IPv6 text and not in
    // dotted IPv4 text, so it decides which list an address joins.
    for (const QString& a : interface->addresses) {
      (a.contains(u':') ? r.ipv6Addresses : r.ipv4Addresses).push_back(a);
    }
    r.dnsServers = interface->dns;
  }
  r.mtu = kDeviceMtu;
  return r;
}

// The final text covers the remaining cause, a DeviceKeyError, which has no description of its own
// here.
UserText AccountStore::Error::description() const {
  if (auto f = std::get_if<AccountFailure>(&cause)) return f->description();
  if (auto k = std::get_if<SecretStoreError>(&cause)) return k->description();
  return QStringLiteral(
      "VESKAR couldn’t read its saved keys. Make sure your keyring is running and unlocked, then "
      "try again.");
}

// --- Object ----------------------------------------------------------------------------------

AccountStore::AccountStore(const AccountConfig& config, std::shared_ptr<HttpClient> session,
                           SecretStore& store, Defaults defaults, QObject* parent)
    : QObject(parent),
      session_(std::move(session)),
      store_(store),
      defaults_(std::move(defaults)),
      sleep_(timerSleep),
      now_([] { return DirectorySync::Clock::now(); }) {
  // Without a base URL there is no API object. The operations below test for that and either
  // return quietly or report a transport failure.
  if (config.baseURL) api_.emplace(*config.baseURL, session_);
  directoryKey_ = config.directoryPublicKey;
  // This comes before the reads below, so they work on the items as the migration leaves them.
  store_.migrate();
  // This device's own number wins over the shared saved one, which another of the user's devices
  // may have replaced. The saved number is the fallback, and savedNumber withholds it if the user
  // signed out of it here.
  std::optional<QString> n = deviceNumber();
  if (!n) n = savedNumber();
  if (n) {
    // The fields are set directly rather than through the setters, so construction sends no
    // signals and does not call onPhaseChange.
    number_ = *n;
    phase_ = Phase::signedIn;
    if (auto device = storedDevice()) thisDeviceKey_ = device->publicKey;
    // A number that came from the shared item is now recorded as this device's own. If another
    // device later saves a different one, it shows up through syncedNumber instead of replacing
    // this account at the next start.
    setDeviceNumber(*n);
  }
  recoveryEmail_ = readText(SecretItem::recoveryEmail);
}

AccountStore::~AccountStore() = default;

std::shared_ptr<HttpClient> AccountStore::sharedSession() {
  // Kept to the end of the process on purpose: a static destructor would tear down the network
  // manager after the Qt application is gone.
  static const auto* session = new std::shared_ptr<HttpClient>(
      std::make_shared<QtHttpClient>(AccountConfig::extraCaCertificates(info::value)));
  return *session;
}

void AccountStore::setPhase(Phase phase) {
  // The signal goes out on each call, even when the phase stays the same, but the callback runs
  // just on a real change. Both come after the field is set, so listeners read the new phase.
  const Phase old = phase_;
  phase_ = phase;
  Q_EMIT phaseChanged();
  if (old != phase && onPhaseChange) onPhaseChange(phase);
}

void AccountStore::setNumber(std::optional<QString> number) {
  // An unchanged number sends no signal here. The setters below do not compare and signal on each
  // call.
  if (number == number_) return;
  number_ = std::move(number);
  Q_EMIT numberChanged();
}

void AccountStore::setNewAccountNumber(std::optional<QString> number) {
  newAccountNumber_ = std::move(number);
  Q_EMIT newAccountNumberChanged();
}

void AccountStore::setNewNumberReason(NewNumberReason reason) {
  newNumberReason_ = reason;
  Q_EMIT newNumberReasonChanged();
}

void AccountStore::setRecoveryEmailBound(std::optional<bool> bound) {
  recoveryEmailBound_ = bound;
  Q_EMIT recoveryEmailBoundChanged();
}

void AccountStore::setRecoveryEmail(std::optional<QString> email) {
  recoveryEmail_ = std::move(email);
  Q_EMIT recoveryEmailChanged();
}

void AccountStore::setInfo(std::optional<AccountAPI::AccountInfo> info) {
  info_ = info;
  Q_EMIT infoChanged();
}

void AccountStore::setDevices(QStringList devices) {
  devices_ = std::move(devices);
  Q_EMIT devicesChanged();
}

void AccountStore::setThisDeviceKey(std::optional<QString> key) {
  thisDeviceKey_ = std::move(key);
  Q_EMIT thisDeviceKeyChanged();
}

void AccountStore::setNeedsDeviceSlot(bool needs) {
  needsDeviceSlot_ = needs;
  Q_EMIT needsDeviceSlotChanged();
}

void AccountStore::setBusy(bool busy) {
  busy_ = busy;
  Q_EMIT busyChanged();
}

void AccountStore::setLastError(std::optional<UserText> message) {
  lastError_ = std::move(message);
  Q_EMIT lastErrorChanged();
}

// A number waiting to be shown keeps onboarding open although the phase is already signedIn, as
// happens after account creation and e-mail recovery.
bool AccountStore::needsOnboarding() const {
  return phase_ == Phase::signedOut || newAccountNumber_.has_value();
}

// --- Number items ----------------------------------------------------------------------------

std::optional<QByteArray> AccountStore::readBytes(SecretItem item) const {
  auto secret = store_.read(item);
  if (!secret) return std::nullopt;
  const auto bytes = secret->reveal();
  return QByteArray(reinterpret_cast<const char*>(bytes.data()),
                    static_cast<qsizetype>(bytes.size()));
}

Result<void, SecretStoreError> AccountStore::writeItem(const QByteArray& bytes, SecretItem item) {
  return store_.write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                static_cast<std::size_t>(bytes.size())),
                      item);
}

std::optional<QString> AccountStore::readText(SecretItem item) const {
  auto bytes = readBytes(item);
  if (!bytes) return std::nullopt;
  // Stateless decoding treats a sequence cut off at the end as an error instead of waiting for
  // more input. Text that is not valid UTF-8 is then reported as absent.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  QString s = decoder.decode(*bytes);
  if (decoder.hasError()) return std::nullopt;
  return s;
}

// The stored text is normalised again on reading, so an item that does not hold a well-formed
// number counts as no number.
std::optional<QString> AccountStore::readNumber(SecretItem item) const {
  auto s = readText(item);
  return s ? normalizeAccountNumber(*s) : std::nullopt;
}

std::optional<QString> AccountStore::storedNumber() const {
  return readNumber(SecretItem::accountNumber);
}

std::optional<QString> AccountStore::savedNumber() const {
  auto stored = storedNumber();
  if (!stored) return std::nullopt;
  auto signedOut = readText(SecretItem::signedOutNumber);
  // The marker matters just while it names the stored number. With A stored and marked, nothing is
  // offered; if another device then stores B, the marker for A no longer matches and B is offered.
  if (signedOut && *signedOut == *stored) return std::nullopt;
  return stored;
}

std::optional<QString> AccountStore::deviceNumber() const {
  return readNumber(SecretItem::deviceNumber);
}

void AccountStore::setDeviceNumber(const QString& number) {
  // An equal number is not written again. A failed write is not reported, and the next start then
  // goes by whatever the item still holds or by savedNumber.
  if (deviceNumber() == number) return;
  (void)writeItem(number.toUtf8(), SecretItem::deviceNumber);
}

std::optional<AccountStore::StoredDevice> AccountStore::storedDevice() const {
  auto bytes = readBytes(SecretItem::deviceCredential);
  return bytes ? StoredDevice::decode(*bytes) : std::nullopt;
}

// Returns the history in stored order, one number to a line, with the most recently replaced
// number at the front. Lines that do not normalise are dropped.
QStringList AccountStore::previousNumbers() const {
  QStringList out;
  auto s = readText(SecretItem::previousNumbers);
  if (!s) return out;
  for (const QString& line : s->split(u'\n', Qt::SkipEmptyParts)) {
    if (auto n = normalizeAccountNumber(line)) out.push_back(*n);
  }
  return out;
}

Result<void, SecretStoreError> AccountStore::storePreviousNumbers(const QStringList& numbers) {
  // Keeps the first occurrence of each number and stops at the limit, so the front of the list
  // survives. For example, A, B, A becomes A, B.
  QStringList kept;
  for (const QString& n : numbers) {
    if (!kept.contains(n)) kept.push_back(n);
    if (kept.size() == kPreviousNumbersKept) break;
  }
  if (kept == previousNumbers()) return {};
  // An empty history is stored as an absent item, which previousNumbers reads back as an empty
  // list.
  if (kept.isEmpty()) {
    store_.remove(SecretItem::previousNumbers);
    return {};
  }
  return writeItem(kept.join(u'\n').toUtf8(), SecretItem::previousNumbers);
}

// Makes a number the saved one and moves the number it replaces into the history. With A stored
// and a history of B, C, saving B writes the history A, C and then stores B.
Result<void, SecretStoreError> AccountStore::saveNumber(const QString& number) {
  QStringList history = previousNumbers();
  history.removeAll(number);
  if (auto stored = storedNumber(); stored && *stored != number) history.prepend(*stored);
  // The history is written before the account item is overwritten. In the other order, a failed
  // history write would leave the replaced number recorded nowhere.
  if (auto r = storePreviousNumbers(history); !r) return r;
  if (auto r = writeItem(number.toUtf8(), SecretItem::accountNumber); !r) return r;
  // Reached once both writes have succeeded, so a failure leaves the published number as it was.
  // Dropping the marker lets savedNumber offer this number again.
  store_.remove(SecretItem::signedOutNumber);
  setNumber(number);
  setDeviceNumber(number);
  return {};
}

// Touches the history alone; the saved account item keeps its value even if it holds the same
// number.
void AccountStore::forgetNumber(const QString& number) {
  QStringList history = previousNumbers();
  history.removeAll(number);
  (void)storePreviousNumbers(history);
}

void AccountStore::clearLocalRecoveryEmail() {
  store_.remove(SecretItem::recoveryEmail);
  setRecoveryEmail(std::nullopt);
  // An empty value means the status is unknown, which differs from false. Callers that know no
  // address is bound set false after this call.
  setRecoveryEmailBound(std::nullopt);
}

void AccountStore::rememberRecoveryEmail(const QString& email) {
  (void)writeItem(email.toUtf8(), SecretItem::recoveryEmail);
  // The address is published for this run whether or not the write above succeeded.
  setRecoveryEmail(email);
  setRecoveryEmailBound(true);
}

// Removes the tunnel key and the credentials tied to it as one group. The published device key is
// not changed here, so callers clear thisDeviceKey_ as well; account numbers and their history
// stay.
void AccountStore::deleteDeviceItems() {
  for (SecretItem item : {SecretItem::wgDevice, SecretItem::deviceCredential,
                          SecretItem::tokenCredential, SecretItem::prefetchedTokens}) {
    store_.remove(item);
  }
}

// The shared frame for signIn and createAccount: busy while the operation runs, old message
// cleared first, failure shown at the end. The function is taken by value, so its captures live as
// long as this coroutine.
QCoro::Task<void> AccountStore::entry(std::function<QCoro::Task<Outcome<>>()> operation) {
  setBusy(true);
  setLastError(std::nullopt);
  Outcome<> result = co_await operation();
  if (!result) setLastError(result.error().description());
  setBusy(false);
}

// --- Refresh and switching -------------------------------------------------------------------

QCoro::Task<void> AccountStore::refresh() {
  if (!number_ || !api_) co_return;
  // The account can change during any wait below. Comparing number_ with this copy afterwards
  // keeps one account's replies from being published under another.
  const QString starting = *number_;
  // Both requests are made before either is awaited, so they can overlap instead of running one
  // after the other.
  auto accountRequest = api_->accountInfo(starting);
  auto devicesRequest = api_->deviceList(starting);
  std::optional<Error> failure;

  auto account = co_await accountRequest;
  if (!account) {
    // A failed account request decides the outcome alone, and the device list is then not looked
    // at.
    failure = failed(account.error());
  } else {
    auto list = co_await devicesRequest;
    if (!list) {
      failure = failed(list.error());
    } else {
      if (number_ != starting) co_return;
      setInfo(account.value());
      QStringList keys;
      for (const auto& entry : list.value()) keys.push_back(entry.wgPublicKey);
      setDevices(keys);
      if (!thisDeviceKey_) {
        auto device = storedDevice();
        setThisDeviceKey(device ? std::optional<QString>(device->publicKey) : std::nullopt);
      }
      // This needs thisDeviceKey_, so it follows the lookup above. It also comes before the check
      // below, which may delete the record.
      updateDeviceRecord(list.value());

      bool setUp = false;
      if (thisDeviceKey_ && !devices_.contains(*thisDeviceKey_)) {
        // The account no longer has this device.
        deleteDeviceItems();
        setThisDeviceKey(std::nullopt);
        // Set-up runs when this device has vanished from the list or has no key at all. While
        // needsDeviceSlot_ is set and there is no key, refresh does not try again;
        // retryDeviceSetup does that.
        setUp = true;
      } else if (!thisDeviceKey_ && !needsDeviceSlot_) {
        setUp = true;
      }
      if (setUp) {
        Outcome<> device = co_await ensureDevice();
        if (!device) {
          failure = device.error();
        } else {
          // Set-up may have registered a new key, so the list published above can be out of date
          // and is fetched again.
          auto again = co_await api_->devices(starting);
          if (!again) {
            failure = failed(again.error());
          } else {
            if (number_ != starting) co_return;
            setDevices(again.value());
          }
        }
      }
    }
  }

  // Full slots raise a flag rather than a message, and a refused number is handled separately and
  // ends this refresh. Other failures show their message and still let the e-mail status and
  // directory steps run.
  if (failure) {
    const auto* f = std::get_if<AccountFailure>(&failure->cause);
    if (f && isKind(*f, K::deviceSlotsFull)) {
      setNeedsDeviceSlot(true);
    } else if (f && isKind(*f, K::unauthorized)) {
      co_await handleRejectedNumber(starting);
      co_return;
    } else {
      setLastError(failure->description());
    }
  }
  co_await refreshRecoveryEmail();
  co_await syncDirectory();
}

// Decides what to do once the service has refused this device's number. It either moves to the
// account now held in the shared item or signs out.
QCoro::Task<void> AccountStore::handleRejectedNumber(QString starting) {
  if (number_ != starting) co_return;
  const auto saved = storedNumber();
  if (saved && *saved != starting) {
    // Another of the user's devices saved a different account: take it if the service does.
    auto check = co_await api_->accountInfo(*saved);
    if (check) {
      if (number_ == starting) {
        // The refused number leaves the history before the switch, so rememberedNumber does not
        // offer it from there.
        forgetNumber(starting);
        co_await switchAccount(*saved, starting);
      }
      co_return;
    }
    // Just a refusal of the saved number as well leads to sign-out. If the check failed for
    // another reason, such as lost transport, the user stays signed in and sees that message.
    if (!isKind(check.error(), K::unauthorized)) {
      setLastError(check.error().description());
      co_return;
    }
    if (number_ != starting) co_return;
  }
  // The first argument keeps the saved item and marks it as signed out. The second drops the
  // refused number from the history when it differs from the saved one.
  signOut(true, false);
  setLastError(QStringLiteral("This account is no longer valid. Sign in again."));
}

QCoro::Task<void> AccountStore::refreshRecoveryEmail() {
  if (!number_ || !api_) co_return;
  const QString n = *number_;
  auto status = co_await api_->recoveryEmailStatus(n);
  // A failed request leaves the last known status in place.
  if (!status) co_return;
  // The answer is about the account asked for, not one adopted meanwhile.
  if (number_ != n) co_return;
  // Clearing sets the status to unknown, so the known answer has to be published after it.
  if (!status->bound) clearLocalRecoveryEmail();
  setRecoveryEmailBound(status->bound);
}

// Copies the strings before entering a coroutine that takes them by value, so the caller's
// references are not used after a suspension. signIn, removeDevice and the recovery operations
// that take text follow the same pattern.
QCoro::Task<void> AccountStore::switchAccount(const QString& to, const QString& from) {
  QString toCopy = to;
  QString fromCopy = from;
  return switchAccountImpl(toCopy, fromCopy);
}

QCoro::Task<void> AccountStore::switchAccountImpl(QString to, QString from) {
  setBusy(true);
  if (thisDeviceKey_ && api_) {
    // The key is taken off the old account while the old number and key are still at hand. The
    // result is ignored, so an unreachable service does not block the switch.
    const QString key = *thisDeviceKey_;
    (void)co_await api_->removeDevice(from, key);
  }
  setBusy(false);
  // The user may have signed out or moved to another account during the removal; the items then no
  // longer belong to this switch.
  if (number_ != from) co_return;
  deleteDeviceItems();
  setThisDeviceKey(std::nullopt);
  clearLocalRecoveryEmail();
  setNumber(to);
  setDeviceNumber(to);
  store_.remove(SecretItem::signedOutNumber);
  setInfo(std::nullopt);
  setDevices({});
  // Together with the cleared device key, this lets the refresh below register a key on the new
  // account. The callback runs in between, with the old account's state already gone.
  setNeedsDeviceSlot(false);
  if (onAccountSwitch) onAccountSwitch();
  co_await refresh();
}

// --- Sign-in and account creation ------------------------------------------------------------

QCoro::Task<void> AccountStore::signIn(const QString& typed) {
  QString typedCopy = typed;
  return signInImpl(typedCopy);
}

QCoro::Task<void> AccountStore::signInImpl(QString typed) {
  const auto n = normalizeAccountNumber(typed);
  if (!n) {
    setLastError(QStringLiteral("Enter all 16 digits of your account number."));
    co_return;
  }
  std::function<QCoro::Task<Outcome<>>()> steps = [this, number = *n] {
    return signInSteps(number);
  };
  co_await entry(steps);
  // The phase decides, not the result: signInSteps can sign in and still report a failed device
  // set-up. The refresh then gets another chance to set the device up.
  if (phase_ == Phase::signedIn) co_await refresh();
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::signInSteps(QString number) {
  if (!api_) co_return err(failed(K::transport));
  // The service has to accept the number before anything is stored. A refused number is also
  // dropped from the history.
  auto info = co_await api_->accountInfo(number);
  if (!info) {
    if (isKind(info.error(), K::unauthorized)) forgetNumber(number);
    co_return err(failed(info.error()));
  }
  // The recovery address belongs to the previous account. The comparison must come before
  // saveNumber, which makes number_ equal to the new number.
  if (number_ != number) clearLocalRecoveryEmail();
  if (auto saved = saveNumber(number); !saved) co_return err(Error{saved.error()});
  setInfo(info.value());
  // Signed in from here on, even if the device set-up below fails. That failure becomes a message
  // and does not undo the sign-in.
  setPhase(Phase::signedIn);
  Outcome<> device = co_await ensureDevice();
  co_return device;
}

QCoro::Task<void> AccountStore::createAccount() {
  std::function<QCoro::Task<Outcome<>>()> steps = [this] { return createAccountSteps(); };
  co_await entry(steps);
  if (phase_ == Phase::signedIn) co_await refresh();
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::createAccountSteps() {
  if (!api_) co_return err(failed(K::transport));
  auto created = co_await api_->createAccount();
  if (!created) co_return err(failed(created.error()));
  const auto n = normalizeAccountNumber(created->accountNumber);
  // A reply whose number does not normalise is reported as a decoding failure before anything is
  // saved.
  if (!n) co_return err(failed(K::decoding));
  if (auto saved = saveNumber(*n); !saved) co_return err(Error{saved.error()});
  setNewNumberReason(NewNumberReason::created);
  // Set before the phase changes, so listeners to the phase signal already find needsOnboarding
  // true and the number gets shown.
  setNewAccountNumber(*n);
  setPhase(Phase::signedIn);
  Outcome<> device = co_await ensureDevice();
  co_return device;
}

QCoro::Task<void> AccountStore::useSavedNumber() {
  // Applies just when signed out, with no new number on display and no other operation running.
  if (phase_ != Phase::signedOut || newAccountNumber_ || busy_) co_return;
  const auto saved = savedNumber();
  if (!saved) co_return;
  setNumber(*saved);
  setDeviceNumber(*saved);
  auto device = storedDevice();
  setThisDeviceKey(device ? std::optional<QString>(device->publicKey) : std::nullopt);
  // The service is not asked first. If it no longer accepts the number, the refresh below finds
  // out and handles the refusal.
  setPhase(Phase::signedIn);
  co_await refresh();
}

// --- Device key and registration -------------------------------------------------------------

QCoro::Task<AccountStore::Outcome<>> AccountStore::ensureDevice() {
  using Lookup = Result<std::optional<QByteArray>, SecretStoreError>;
  // Checked look-ups matter here: taking a locked keyring for missing items would register a
  // second key for a device that already has one.
  Lookup credential = lookupItem(store_, SecretItem::deviceCredential);
  Lookup record = lookupItem(store_, SecretItem::wgDevice);
  // The count starts at 1 for the reads just made. With a limit of 3, there would be three rounds
  // of reads and two waits before giving up.
  for (int lookups = 1; !credential.ok() || !record.ok(); ++lookups) {
    if (lookups == kDeviceLookups) co_return err(Error{DeviceKeyError::unreadable});
    co_await sleep_(kDeviceLookupWait);
    credential = lookupItem(store_, SecretItem::deviceCredential);
    record = lookupItem(store_, SecretItem::wgDevice);
  }

  const std::optional<StoredDevice> stored =
      credential.value() ? StoredDevice::decode(*credential.value()) : std::nullopt;
  if (stored) {
    setThisDeviceKey(stored->publicKey);
    // Credential and tunnel record together mean the device is set up, and no request is sent. A
    // credential without its record falls through to a new registration, since the private key is
    // gone.
    if (record.value()) {
      auto token = lookupItem(store_, SecretItem::tokenCredential);
      // The token credential is restored from the device credential when it is absent. A refused
      // look-up is not taken for absence, so nothing is overwritten then.
      if (token.ok() && !token.value()) {
        (void)writeItem(stored->credential.toUtf8(), SecretItem::tokenCredential);
      }
      setNeedsDeviceSlot(false);
      co_return Outcome<>{};
    }
  }
  if (!number_) co_return Outcome<>{};
  const QString number = *number_;

  // The old key comes from the credential if there is one, otherwise it is derived from the
  // private key in the record. Removing it first frees its slot for the key registered below.
  std::optional<QString> previousKey;
  if (stored) {
    previousKey = stored->publicKey;
  } else if (record.value()) {
    if (auto r = WgDeviceRecord::decode(*record.value())) previousKey = publicKeyOf(r->privateKey);
  }
  if (previousKey) {
    if (!api_) co_return err(failed(K::transport));
    auto removed = co_await api_->removeDevice(number, *previousKey);
    // A key the service does not know counts as removed. On any other failure the local items
    // stay, so a later attempt can name the same key again.
    if (!removed && !isKind(removed.error(), K::notFound)) co_return err(failed(removed.error()));
    // Signed out or switched meanwhile: the items may already belong to another account.
    if (number_ != number) co_return Outcome<>{};
    deleteDeviceItems();
    setThisDeviceKey(std::nullopt);
  }

  auto pair = generate_wg_key_pair();
  if (!pair) co_return err(Error{DeviceKeyError::unreadable});
  const QString publicKey = QString::fromStdString(pair->public_key);
  if (!api_) co_return err(failed(K::transport));
  auto registered = co_await api_->registerDevice(number, publicKey);
  if (!registered) {
    // Full slots are not an error to the caller: the flag is raised and the outcome is a success
    // without a device.
    if (isKind(registered.error(), K::deviceSlotsFull)) {
      setNeedsDeviceSlot(true);
      co_return Outcome<>{};
    }
    co_return err(failed(registered.error()));
  }
  if (number_ != number) {
    // Signed out or switched while registering: storing this key would hand the old account's
    // device to the tunnel. Take the key off the old account instead.
    (void)co_await api_->removeDevice(number, registered->wgPublicKey);
    co_return Outcome<>{};
  }

  const WgDeviceRecord device = WgDeviceRecord::make(
      QString::fromUtf8(pair->private_key.secret().reveal().data(),
                        static_cast<qsizetype>(pair->private_key.secret().size())),
      registered->wgInterface);
  // The order lets a later call recover. If writing stops after the record, its private key still
  // identifies the registered key for removal; if just the token write fails, the next call
  // restores the token from the credential.
  if (auto w = writeItem(device.encode(), SecretItem::wgDevice); !w)
    co_return err(Error{w.error()});
  const StoredDevice storedDevice{registered->wgPublicKey, registered->deviceCredential};
  if (auto w = writeItem(storedDevice.encode(), SecretItem::deviceCredential); !w) {
    co_return err(Error{w.error()});
  }
  if (auto w = writeItem(registered->deviceCredential.toUtf8(), SecretItem::tokenCredential); !w) {
    co_return err(Error{w.error()});
  }
  // Published once all three items are stored, so a known key means a complete set was written.
  setThisDeviceKey(registered->wgPublicKey);
  setNeedsDeviceSlot(false);
  co_return Outcome<>{};
}

void AccountStore::updateDeviceRecord(const std::vector<AccountAPI::DeviceEntry>& list) {
  if (!thisDeviceKey_) return;
  auto entry = std::find_if(list.begin(), list.end(),
                            [&](const auto& e) { return e.wgPublicKey == *thisDeviceKey_; });
  // An entry without an interface leaves the stored addresses alone rather than emptying them.
  if (entry == list.end() || !entry->wgInterface) return;
  auto bytes = readBytes(SecretItem::wgDevice);
  if (!bytes) return;
  auto stored = WgDeviceRecord::decode(*bytes);
  if (!stored) return;
  // Keeps the stored private key and takes addresses and DNS from the list. The record is written
  // again just when something differs.
  const WgDeviceRecord fresh = WgDeviceRecord::make(stored->privateKey, entry->wgInterface);
  if (fresh == *stored) return;
  (void)writeItem(fresh.encode(), SecretItem::wgDevice);
}

// --- Sign-out, log-out, deletion, synced number ----------------------------------------------

void AccountStore::signOut(bool keepSavedNumber, bool keepInHistory) {
  // Read before anything is removed, because the steps below depend on whether this device's
  // number is also the shared saved one.
  const auto stored = storedNumber();
  // A number that is not in the saved item would otherwise leave no trace, so it goes to the front
  // of the history or, if the caller asks, is forgotten.
  if (number_ && (!stored || *stored != *number_)) {
    if (keepInHistory) {
      (void)storePreviousNumbers(QStringList{*number_} + previousNumbers());
    } else {
      forgetNumber(*number_);
    }
  }
  for (SecretItem item : {SecretItem::deviceCredential, SecretItem::tokenCredential,
                          SecretItem::wgDevice, SecretItem::recoveryEmail, SecretItem::deviceNumber,
                          SecretItem::dismissedSyncedNumber, SecretItem::prefetchedTokens}) {
    store_.remove(item);
  }
  // With A in use and B saved by another device, B stays saved but is marked as signed out,
  // whatever keepSavedNumber says. Otherwise savedNumber would offer B straight after the
  // sign-out.
  if (number_ && stored && *number_ != *stored) {
    (void)writeItem(stored->toUtf8(), SecretItem::signedOutNumber);
  } else if (keepSavedNumber) {
    // The number stays saved but marked, so savedNumber withholds it while rememberedNumber can
    // still return it.
    if (number_) (void)writeItem(number_->toUtf8(), SecretItem::signedOutNumber);
  } else {
    store_.remove(SecretItem::accountNumber);
    store_.remove(SecretItem::signedOutNumber);
  }
  setNumber(std::nullopt);
  setRecoveryEmail(std::nullopt);
  setRecoveryEmailBound(std::nullopt);
  setInfo(std::nullopt);
  setDevices({});
  setThisDeviceKey(std::nullopt);
  setNeedsDeviceSlot(false);
  setNewAccountNumber(std::nullopt);
  // The phase changes last, so the phase signal and callback find the account state already
  // cleared.
  setPhase(Phase::signedOut);
}

QCoro::Task<void> AccountStore::logOut(bool keepSavedNumber) {
  setBusy(true);
  // The service is asked to drop this device's key while number and key are still known. The local
  // sign-out follows whatever the answer is.
  if (number_ && thisDeviceKey_ && api_) {
    const QString n = *number_, key = *thisDeviceKey_;
    (void)co_await api_->removeDevice(n, key);
  }
  setBusy(false);
  signOut(keepSavedNumber, true);
}

QCoro::Task<bool> AccountStore::deleteAccount() {
  if (!number_ || !api_) co_return false;
  setBusy(true);
  const QString n = *number_;
  auto deleted = co_await api_->deleteAccount(n);
  // A refused number is treated like a completed deletion, since the service no longer accepts the
  // account.
  if (deleted || isKind(deleted.error(), K::unauthorized)) {
    signOut(false, true);
    // Comes after signOut, which may just have put this number into the history.
    forgetNumber(n);
    setBusy(false);
    co_return true;
  }
  setLastError(deleted.error().description());
  setBusy(false);
  co_return false;
}

// Finds a different account that another device has saved, to be offered as a switch. Nothing is
// returned while a new number is on display, or if the user signed out of the saved number or
// dismissed it here.
std::optional<QString> AccountStore::syncedNumber() const {
  if (phase_ != Phase::signedIn || newAccountNumber_ || !number_) return std::nullopt;
  const auto stored = storedNumber();
  if (!stored || *stored == *number_) return std::nullopt;
  if (auto signedOut = readText(SecretItem::signedOutNumber); signedOut && *signedOut == *stored) {
    return std::nullopt;
  }
  // The dismissal item holds the last four digits, so a saved number ending in 1234 stays hidden
  // while the item reads 1234.
  if (auto dismissed = readText(SecretItem::dismissedSyncedNumber);
      dismissed && *dismissed == stored->right(4)) {
    return std::nullopt;
  }
  return stored;
}

QCoro::Task<void> AccountStore::switchToSyncedNumber() {
  if (busy_) co_return;
  const auto synced = syncedNumber();
  if (!synced || !number_) co_return;
  const QString current = *number_;
  // The current number goes to the front and the one being adopted leaves the history. With A
  // current, a history of B, C and B synced, the result is A, C.
  QStringList history{current};
  for (const QString& n : previousNumbers()) {
    if (n != *synced) history.push_back(n);
  }
  (void)storePreviousNumbers(history);
  // The account item already holds the synced number, so the switch does not need to write it.
  co_await switchAccount(*synced, current);
}

// Returns the first known number other than the current one, trying the saved item before the
// history. The signed-out marker is not consulted, so a number the user signed out of can still be
// suggested.
std::optional<QString> AccountStore::rememberedNumber() const {
  QStringList candidates;
  if (auto stored = storedNumber()) candidates.push_back(*stored);
  candidates += previousNumbers();
  for (const QString& n : candidates) {
    if (!number_ || n != *number_) return n;
  }
  return std::nullopt;
}

// --- Devices ---------------------------------------------------------------------------------

QCoro::Task<void> AccountStore::removeDevice(const QString& key) {
  QString keyCopy = key;
  return removeDeviceImpl(keyCopy);
}

QCoro::Task<void> AccountStore::removeDeviceImpl(QString key) {
  setBusy(true);
  setLastError(std::nullopt);
  std::optional<AccountFailure> failure;
  if (number_) {
    if (!api_) {
      failure = AccountFailure::of(K::transport);
    } else {
      const QString n = *number_;
      auto removed = co_await api_->removeDevice(n, key);
      if (!removed) {
        failure = removed.error();
      } else {
        QStringList left = devices_;
        left.removeAll(key);
        setDevices(left);
        // If the removed key is this device's own, its local items no longer match a registered
        // device and are deleted too.
        if (thisDeviceKey_ == key) {
          deleteDeviceItems();
          setThisDeviceKey(std::nullopt);
        }
      }
    }
  }
  if (failure) setLastError(failure->description());
  setBusy(false);
  // Removing a device may have freed a slot, so a device that waits for one or has no key is set
  // up straight away.
  if (needsDeviceSlot_ || !thisDeviceKey_) co_await retryDeviceSetup();
}

QCoro::Task<void> AccountStore::retryDeviceSetup() {
  setBusy(true);
  setLastError(std::nullopt);
  Outcome<> device = co_await ensureDevice();
  if (!device) setLastError(device.error().description());
  setBusy(false);
  // The list and account state are reloaded whether or not the set-up worked.
  co_await refresh();
}

// --- Recovery e-mail -------------------------------------------------------------------------
// These operations clear the last message when they start and never write one: their failures
// go to the form that called them.

QCoro::Task<AccountStore::Outcome<>> AccountStore::addRecoveryEmail(const QString& email) {
  QString emailCopy = email;
  return addRecoveryEmailImpl(emailCopy);
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::addRecoveryEmailImpl(QString email) {
  setLastError(std::nullopt);
  // Returns before busy is set, so this exit has nothing to reset.
  if (!number_) co_return err(failed(K::unauthorized));
  setBusy(true);
  Outcome<> result;
  if (!api_) {
    result = err(failed(K::transport));
  } else {
    auto sent = co_await api_->addRecoveryEmail(*number_, email, siteLanguage());
    if (!sent) result = err(failed(sent.error()));
  }
  setBusy(false);
  co_return result;
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::confirmRecoveryEmail(const QString& email,
                                                                        const QString& code) {
  QString emailCopy = email;
  QString codeCopy = code;
  return confirmRecoveryEmailImpl(emailCopy, codeCopy);
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::confirmRecoveryEmailImpl(QString email,
                                                                            QString code) {
  setLastError(std::nullopt);
  if (!number_) co_return err(failed(K::unauthorized));
  setBusy(true);
  Outcome<> result;
  if (!api_) {
    result = err(failed(K::transport));
  } else {
    auto confirmed = co_await api_->confirmRecoveryEmail(*number_, code);
    if (confirmed) {
      // The request carries just the code. The address is stored locally once the service has
      // accepted that code.
      rememberRecoveryEmail(email);
    } else {
      result = err(failed(confirmed.error()));
    }
  }
  setBusy(false);
  co_return result;
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::removeRecoveryEmail() {
  setLastError(std::nullopt);
  if (!number_) co_return err(failed(K::unauthorized));
  setBusy(true);
  Outcome<> result;
  if (!api_) {
    result = err(failed(K::transport));
  } else {
    auto removed = co_await api_->removeRecoveryEmail(*number_);
    if (removed) {
      clearLocalRecoveryEmail();
      // Clearing leaves the status unknown; the service has just confirmed the removal, so it is
      // set to false afterwards.
      setRecoveryEmailBound(false);
    } else {
      result = err(failed(removed.error()));
    }
  }
  setBusy(false);
  co_return result;
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::startEmailRecovery(const QString& email) {
  QString emailCopy = email;
  return startEmailRecoveryImpl(emailCopy);
}

// Needs no current number, unlike adding or removing an address, because it serves someone who is
// not signed in.
QCoro::Task<AccountStore::Outcome<>> AccountStore::startEmailRecoveryImpl(QString email) {
  setLastError(std::nullopt);
  setBusy(true);
  Outcome<> result;
  if (!api_) {
    result = err(failed(K::transport));
  } else {
    auto sent = co_await api_->startEmailRecovery(email, siteLanguage());
    if (!sent) result = err(failed(sent.error()));
  }
  setBusy(false);
  co_return result;
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::finishEmailRecovery(const QString& email,
                                                                       const QString& code) {
  QString emailCopy = email;
  QString codeCopy = code;
  return finishEmailRecoveryImpl(emailCopy, codeCopy);
}

QCoro::Task<AccountStore::Outcome<>> AccountStore::finishEmailRecoveryImpl(QString email,
                                                                           QString code) {
  setLastError(std::nullopt);
  setBusy(true);
  // The early exits below go through this helper, so busy is reset before each failure is
  // returned.
  auto fail = [this](Error e) {
    setBusy(false);
    return Outcome<>(err(std::move(e)));
  };
  if (!api_) co_return fail(failed(K::transport));
  auto recovered = co_await api_->finishEmailRecovery(email, code);
  if (!recovered) co_return fail(failed(recovered.error()));
  const auto n = normalizeAccountNumber(recovered->accountNumber);
  if (!n) co_return fail(failed(K::decoding));
  // The old items belong to whatever account was used before. Left in place, they would make
  // ensureDevice report the device as set up without registering it on the recovered account.
  deleteDeviceItems();
  setThisDeviceKey(std::nullopt);
  if (auto saved = saveNumber(*n); !saved) {
    // The device items are gone already; keep the recovered number in front of the user so that
    // it is not lost with them.
    setNewNumberReason(NewNumberReason::recovered);
    setNewAccountNumber(*n);
    co_return fail(Error{saved.error()});
  }
  // Completing the recovery showed that this address is bound to the account, so it is stored
  // without asking for the status.
  rememberRecoveryEmail(email);
  setNewNumberReason(NewNumberReason::recovered);
  setNewAccountNumber(*n);
  setPhase(Phase::signedIn);
  (void)co_await ensureDevice();
  // The set-up result above is dropped on purpose of the refresh below, which tries again if there
  // is still no key and no slot is awaited, and shows a failure itself.
  setBusy(false);
  co_await refresh();
  co_return Outcome<>{};
}

// --- Directory -------------------------------------------------------------------------------

std::uint64_t AccountStore::storedDirectorySerial() const {
  auto s = defaults_.string(kDirectorySerialKey);
  if (!s) return 0;
  // A missing or unreadable serial counts as 0, the lowest value.
  return parseSerial(*s).value_or(0);
}

QCoro::Task<void> AccountStore::syncDirectory() {
  // Failures in this sync end it without a message, and the serial stays as stored. Without a
  // directory key nothing is fetched, because the envelope could not be verified.
  if (!api_ || !directoryKey_) co_return;
  const std::uint64_t lastSerial = storedDirectorySerial();
  auto envelope = co_await api_->directory();
  if (!envelope) co_return;
  // The stored serial and the current time go into the check along with the key, so the reply is
  // judged against the last directory taken over here.
  auto directory = DirectorySync::verify(envelope.value(), directoryKey_, lastSerial, now_());
  if (!directory) co_return;
  if (onRelays) {
    auto relays = DirectorySync::relaysJSON(directory->relays);
    if (!relays) co_return;
    onRelays(relays.value());
  }
  if (onIssuerKeys) {
    auto keys = DirectorySync::issuerKeysJSON(directory->issuerKeys, now_());
    // Returning here, or after a failed relay conversion, skips the serial write below. The next
    // sync then still starts from the old serial and can take the same directory again.
    if (!keys) co_return;
    onIssuerKeys(keys.value());
  }
  (void)defaults_.set(kDirectorySerialKey, std::to_string(directory->serial));
}

}  // namespace veskar
