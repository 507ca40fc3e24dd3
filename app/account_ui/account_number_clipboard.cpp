// The self-clearing copy of the account number.
#include "app/account_ui/account_number_clipboard.h"

#include <QClipboard>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QMimeData>
#include <cstdint>

#include "app/runtime/task.h"

namespace veskar {

const void* SystemClipboard::write(std::unique_ptr<QMimeData> data) {
  QClipboard* clipboard = QGuiApplication::clipboard();
  clipboard->setMimeData(data.release(), QClipboard::Clipboard);
  return clipboard->mimeData(QClipboard::Clipboard);
}

const void* SystemClipboard::current() const {
  if (!qGuiApp) return nullptr;
  return QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard);
}

void SystemClipboard::clear() {
  if (!qGuiApp) return;
  QGuiApplication::clipboard()->clear(QClipboard::Clipboard);
}

// Shared with the pending clearings, which may outlive the copier.
struct AccountNumberClipboard::State {
  bool alive = true;
  // Counts our copies: a clearing acts only for the latest one.
  std::uint64_t copies = 0;
  // What identified our latest copy on the clipboard.
  const void* latest = nullptr;
};

AccountNumberClipboard::AccountNumberClipboard(ClipboardPort& clipboard, app::AppClock& clock)
    : clipboard_(clipboard), clock_(clock), state_(std::make_shared<State>()) {}

AccountNumberClipboard::~AccountNumberClipboard() {
  state_->alive = false;
  if (state_->latest && clipboard_.current() == state_->latest) clipboard_.clear();
}

void AccountNumberClipboard::copy(const QString& number) {
  auto data = std::make_unique<QMimeData>();
  data->setText(number);
  data->setData(QString::fromLatin1(kSecretHintFormat), QByteArray(kSecretHintValue));
  const void* mine = clipboard_.write(std::move(data));
  const std::uint64_t copy = ++state_->copies;
  state_->latest = mine;
  app::spawn([state = state_, &clipboard = clipboard_, &clock = clock_, mine,
              copy](app::CancelToken) -> QCoro::Task<> {
    co_await clock.sleep(kClearAfter);
    if (!state->alive || state->copies != copy) co_return;
    if (clipboard.current() == mine) clipboard.clear();
    state->latest = nullptr;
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
