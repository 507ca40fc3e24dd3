// The tray icon: the phase's mark with its label, and the menu of the tunnel's state: its
// switch, the split-tunnelling line, the location menu and its note, the last error, the window,
// update checks and quitting. Only made where the desktop has a tray.
#pragma once

#include <QAction>
#include <QActionGroup>
#include <QIcon>
#include <QMenu>
#include <QObject>
#include <QSystemTrayIcon>
#include <functional>
#include <string_view>
#include <vector>

#include "app/shell/shell_model.h"
#include "app/shell/tray_label.h"
#include "app/system/system_extension_notice.h"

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
  QMenu& locationMenu() { return locations_; }

 private:
  void update();
  void updateLocations();
  void addCheckForUpdates();

  ShellModel& model_;
  MenuBarContentModel& content_;
  QMenu menu_;
  QMenu locations_;
  QActionGroup* locationGroup_ = nullptr;
  std::vector<MenuBarContentModel::LocationEntry> shownLocations_;
  QAction* status_ = nullptr;
  QAction* caption_ = nullptr;
  QAction* toggle_ = nullptr;
  QAction* split_ = nullptr;
  QAction* location_ = nullptr;
  QAction* note_ = nullptr;
  QAction* error_ = nullptr;
  // The tunnel service's notice and, where it offers one, its button.
  SystemExtensionNotice sysextNotice_;
  QAction* sysext_ = nullptr;
  QAction* sysextButton_ = nullptr;
  QAction* open_ = nullptr;
  QAction* checkForUpdates_ = nullptr;
  QAction* quit_ = nullptr;
  QSystemTrayIcon icon_;
};

}  // namespace veskar
