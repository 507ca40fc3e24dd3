// The tray icon and its menu, kept in step with the shell model.
#include "app/shell/tray_icon.h"

#include <QApplication>
#include <QFile>

#include "app/ui/l10n.h"
#include "app/updates/app_updater.h"

namespace veskar {

namespace {

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

bool TrayIcon::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayIcon::markIcon(TrayLabel::Mark mark) {
  const QString path =
      QStringLiteral(":/qt/qml/Veskar/Shell/images/%1.svg").arg(qtext(TrayLabel::markName(mark)));
  if (!QFile::exists(path)) return QIcon();
  return QIcon(path);
}

TrayIcon::TrayIcon(ShellModel& model, std::function<void()> openWindow, QObject* parent)
    : QObject(parent), model_(model) {
  status_ = menu_.addAction(QString());
  status_->setEnabled(false);
  menu_.addSeparator();
  toggle_ = menu_.addAction(QString());
  connect(toggle_, &QAction::triggered, &model_, &ShellModel::toggle);
  open_ = menu_.addAction(ui::tr_text(QStringLiteral("Open VESKAR")));
  connect(open_, &QAction::triggered, this, [openWindow] { openWindow(); });
  addCheckForUpdates();
  menu_.addSeparator();
  quit_ = menu_.addAction(ui::tr_text(QStringLiteral("Quit VESKAR")));
  connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit);
  icon_.setContextMenu(&menu_);
  // A plain click opens the window, as the menu's item does.
  connect(&icon_, &QSystemTrayIcon::activated, this,
          [openWindow](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::Trigger) openWindow();
          });
  connect(&model_, &ShellModel::tunnelChanged, this, &TrayIcon::update);
  connect(&model_, &ShellModel::accountChanged, this, &TrayIcon::update);
  update();
}

// "Check for Updates…", usable while the updater can start a check.
void TrayIcon::addCheckForUpdates() {
  checkForUpdates_ = menu_.addAction(ui::tr_direct(QStringLiteral("Check for Updates…")));
  checkForUpdates_->setObjectName(QStringLiteral("checkForUpdates"));
  auto* updater = qobject_cast<app::AppUpdater*>(model_.updates());
  checkForUpdates_->setEnabled(updater && updater->canCheckForUpdates());
  if (!updater) return;
  connect(checkForUpdates_, &QAction::triggered, updater, &app::AppUpdater::checkForUpdates);
  connect(updater, &app::AppUpdater::canCheckForUpdatesChanged, this,
          [this, updater] { checkForUpdates_->setEnabled(updater->canCheckForUpdates()); });
}

void TrayIcon::update() {
  const TunnelSnapshot::Phase phase = model_.phase();
  const QString label = ui::tr_text(qtext(TrayLabel::text(phase)));
  icon_.setIcon(markIcon(TrayLabel::mark(phase)));
  icon_.setToolTip(label);
  status_->setText(label);
  toggle_->setText(
      ui::tr_text(model_.tunnelOn() ? QStringLiteral("Disconnect") : QStringLiteral("Connect")));
  toggle_->setEnabled(model_.signedIn() && model_.actionEnabled());
}

}  // namespace veskar
