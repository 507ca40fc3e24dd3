// Drives the application's Qt Quick windows as a person would: finds shown items by object name,
// clicks with synthesized input events, waits for states with bounded timeouts and
// writes screenshots. Main thread only; every wait keeps the event loop running.
#pragma once

#include <chrono>
#include <functional>

#include <QDir>
#include <QMenu>
#include <QMessageBox>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

namespace veskar::walkthrough {

class WindowDriver {
 public:
  explicit WindowDriver(QDir shots) : shots_(std::move(shots)) {}

  // The first shown item of that object name in any shown window, or null.
  static QQuickItem* find(const QString& objectName);
  // Waits until such an item is shown (and enabled, for one that is to be clicked).
  QQuickItem* waitForItem(const QString& objectName, std::chrono::milliseconds limit,
                          bool enabled = false);
  // Scrolls the item into its list's view.
  static void reveal(QQuickItem* item);
  // Scrolls the item into its list's view, then clicks its centre.
  void click(QQuickItem* item);
  // The shown message box, or null.
  static QMessageBox* messageBox();
  // Clicks the box's button of that role where a person would; false when it has none.
  static bool clickButton(QMessageBox& box, QMessageBox::ButtonRole role);
  // Clicks the menu's item of that object name where a person would.
  bool clickMenuItem(QMenu& menu, const QString& objectName);

  // Runs the event loop until `done` holds; false after `limit`.
  static bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
  // Lets queued work and animations settle for a moment.
  static void settle(std::chrono::milliseconds time = std::chrono::milliseconds(400));

  // NN-<name>.png of the window (every shown application window: the frontmost one) or of the
  // whole screen; the file's path, empty when it could not be written.
  QString shotWindow(const QString& name);
  QString shotScreen(const QString& name);

 private:
  QString nextFile(const QString& name);

  QDir shots_;
  int taken_ = 0;
};

}  // namespace veskar::walkthrough
