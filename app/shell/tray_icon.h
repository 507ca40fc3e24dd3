// The tray icon: the phase's mark with its label, and a menu to connect or disconnect, open the
// window and quit. Only made where the desktop has a tray.
#pragma once

#include <QAction>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <string_view>

#include "app/shell/shell_model.h"
#include "app/shell/tray_label.h"

namespace veskar {

class TrayIcon final : public QObject {
  Q_OBJECT
 public:
  TrayIcon(ShellModel& model, std::function<void()> openWindow, QObject* parent = nullptr);

  // Whether the desktop shows tray icons at all.
  static bool available();
  // The mark's image from the module's resources; an empty icon when the asset is missing.
  static QIcon markIcon(TrayLabel::Mark mark);

  QSystemTrayIcon& icon() { return icon_; }
  QMenu& menu() { return menu_; }

 private:
  void update();
  void addCheckForUpdates();

  ShellModel& model_;
  QMenu menu_;
  QAction* status_ = nullptr;
  QAction* toggle_ = nullptr;
  QAction* open_ = nullptr;
  QAction* checkForUpdates_ = nullptr;
  QAction* quit_ = nullptr;
  QSystemTrayIcon icon_;
};

}  // namespace veskar
