// The self-clearing copy of the account number.
#include "app/account_ui/account_number_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <cstdint>
#include <optional>

#include "app/runtime/task.h"

namespace veskar {

void SystemClipboard::write(std::unique_ptr<QMimeData> data) {
  QGuiApplication::clipboard()->setMimeData(data.release(), QClipboard::Clipboard);
}

const QMimeData* SystemClipboard::current() const {
  if (!qGuiApp) return nullptr;
  return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

void SystemClipboard::clear() {
  if (!qGuiApp) return;
  QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}

namespace {

// Whether the clipboard still holds our copy of `number`. Qt frees a replaced QMimeData, and a
// later one may be allocated at its address: only the contents tell copies apart.
bool holdsCopyOf(const ClipboardPort& clipboard, const QString& number) {
  const QMimeData* data = clipboard.current();
  if (!data || !data->hasText() || data->text() != number) return false;
  return data->data(QString::fromLatin1(AccountNumberClipboard::kSecretHintFormat)) ==
         QByteArray(AccountNumberClipboard::kSecretHintValue);
}

}  // namespace

// Shared with the pending clearings, which may outlive the copier.
struct AccountNumberClipboard::State {
  bool alive = true;
  // Counts our copies: a clearing acts only for the latest one.
  std::uint64_t copies = 0;
  // The number of our latest copy while its clearing is pending.
  std::optional<QString> latest;
};

AccountNumberClipboard::AccountNumberClipboard(ClipboardPort& clipboard, app::AppClock& clock)
    : clipboard_(clipboard), clock_(clock), state_(std::make_shared<State>()) {}

AccountNumberClipboard::~AccountNumberClipboard() {
  state_->alive = false;
  if (state_->latest && holdsCopyOf(clipboard_, *state_->latest)) clipboard_.clear();
}

void AccountNumberClipboard::copy(const QString& number) {
  auto data = std::make_unique<QMimeData>();
  data->setText(number);
  data->setData(QString::fromLatin1(kSecretHintFormat), QByteArray(kSecretHintValue));
  clipboard_.write(std::move(data));
  const std::uint64_t copy = ++state_->copies;
  state_->latest = number;
  app::spawn([state = state_, &clipboard = clipboard_, &clock = clock_, number,
              copy](app::CancelToken) -> QCoro::Task<> {
    co_await clock.sleep(kClearAfter);
    if (!state->alive || state->copies != copy) co_return;
    if (holdsCopyOf(clipboard, number)) clipboard.clear();
    state->latest.reset();
  });
}

AccountNumberClipboard& AccountNumberClipboard::shared() {
  static SystemClipboard clipboard;
  static app::SystemAppClock clock;
  // Cleared when the application quits, while its clipboard is still there.
  static std::unique_ptr<AccountNumberClipboard> instance;
  if (!instance) {
    instance = std::make_unique<AccountNumberClipboard>(clipboard, clock);
    QObject::connect(qApp, &QCoreApplication::aboutToQuit, [] { instance.reset(); });
  }
  return *instance;
}

}  // namespace veskar
