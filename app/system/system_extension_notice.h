// The small notice that shows the tunnel service's activation state, with a way to ask again after
// a refusal: what it shows for each state (a rule, tested without a display), and the model its
// view binds to.
#pragma once

#include <string>

#include <QObject>
#include <QString>

#include "app/system/system_extension_activator.h"

namespace veskar {

namespace SystemExtensionNoticeText {
inline constexpr const char* installedOnFirstConnect = "Starts on first connect";
inline constexpr const char* installing = "Starting the VPN service\u2026";
inline constexpr const char* updating = "Updating the VPN service\u2026";
inline constexpr const char* allow =
    "Approve starting the VESKAR service in the password dialog to connect.";
inline constexpr const char* installedAndEnabled = "Installed and running";
inline constexpr const char* tryAgain = "Try Again";
}  // namespace SystemExtensionNoticeText

struct SystemExtensionNoticeContent {
  enum class Layout { nothing, label, progress };
  enum class Tone { none, secondary, yellow, red, green };
  Layout layout = Layout::nothing;
  std::string text;
  std::string symbol;  // a SymbolCatalog name; empty for the progress row
  Tone tone = Tone::none;
  bool retryButton = false;
  bool operator==(const SystemExtensionNoticeContent&) const = default;

  static SystemExtensionNoticeContent of(const SystemExtensionActivator::State& state,
                                         bool showsInstalled);
};

// The view model: the activator's state as the notice shows it.
class SystemExtensionNotice final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool showsInstalled READ showsInstalled WRITE setShowsInstalled NOTIFY changed)
  Q_PROPERTY(QString layout READ layout NOTIFY changed)
  Q_PROPERTY(QString text READ text NOTIFY changed)
  Q_PROPERTY(QString symbol READ symbol NOTIFY changed)
  Q_PROPERTY(QString tone READ tone NOTIFY changed)
  Q_PROPERTY(bool retryButton READ retryButton NOTIFY changed)
  Q_PROPERTY(QString buttonText READ buttonText CONSTANT)
 public:
  explicit SystemExtensionNotice(SystemExtensionActivator& activator, QObject* parent = nullptr);
  ~SystemExtensionNotice() override;

  bool showsInstalled() const { return showsInstalled_; }
  void setShowsInstalled(bool shows);
  const SystemExtensionNoticeContent& content() const { return content_; }
  // "nothing", "label", "progress".
  QString layout() const;
  QString text() const { return QString::fromStdString(content_.text); }
  QString symbol() const { return QString::fromStdString(content_.symbol); }
  // "none", "secondary", "yellow", "red", "green".
  QString tone() const;
  bool retryButton() const { return content_.retryButton; }
  QString buttonText() const { return QString::fromUtf8(SystemExtensionNoticeText::tryAgain); }

  // Activates again, which asks polkit again.
  Q_INVOKABLE void tryAgain();

 Q_SIGNALS:
  void changed();

 private:
  void update();

  SystemExtensionActivator& activator_;
  bool showsInstalled_ = false;
  SystemExtensionNoticeContent content_;
  app::Published<SystemExtensionActivator::State>::Token token_ = 0;
};

}  // namespace veskar
