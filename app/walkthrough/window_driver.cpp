// Synthesized input on the application's windows, bounded waits and screenshots.
#include "app/walkthrough/window_driver.h"

#include <algorithm>

#include <QAbstractButton>
#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QTest>
#include <QVariant>

namespace veskar::walkthrough {
namespace {

// opacity() is the item's own value and isn't multiplied by its ancestors', so an item inside a
// faded-out parent is caught only because findIn runs this test on each level on its way down.
bool shown(const QQuickItem* item) {
  return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

// Depth-first from the item itself, so a parent wins over a descendant of the same name, and among
// siblings the first in childItems() order wins. An item that isn't shown cuts off its whole
// subtree.
QQuickItem* findIn(QQuickItem* item, const QString& objectName) {
  if (!shown(item)) return nullptr;
  if (item->objectName() == objectName) return item;
  for (QQuickItem* child : item->childItems()) {
    if (QQuickItem* found = findIn(child, objectName)) return found;
  }
  return nullptr;
}

// The cast drops widget windows such as message boxes, which messageBox() looks up separately.
// Callers depend on the order kept here: find() takes the first match and shotWindow() starts from
// the last window.
QList<QQuickWindow*> shownWindows() {
  QList<QQuickWindow*> windows;
  for (QWindow* window : QGuiApplication::topLevelWindows()) {
    auto* quick = qobject_cast<QQuickWindow*>(window);
    if (quick && quick->isVisible()) windows << quick;
  }
  return windows;
}

// Lists (Flickables) only draw part of their content: move the item into the visible part.
void scrollIntoView(QQuickItem* item) {
  // Goes on past the nearest list, so with nested lists the inner one scrolls first and the outer
  // one is then positioned by where the item has ended up.
  for (QQuickItem* list = item->parentItem(); list; list = list->parentItem()) {
    // Matched by class name because Qt keeps this class in its private headers; inherits() also
    // accepts subclasses such as ListView.
    if (!list->inherits("QQuickFlickable")) continue;
    auto* content = list->property("contentItem").value<QQuickItem*>();
    if (!content) continue;
    // Measured in the content item's coordinates, the same scale as contentY, so the current
    // scroll position doesn't shift it.
    const qreal top = item->mapToItem(content, QPointF(0, 0)).y();
    const qreal viewTop = list->property("contentY").toReal();
    if (top >= viewTop && top + item->height() <= viewTop + list->height()) continue;
    // Content shorter than the list would give a negative limit, and std::clamp needs its lower
    // bound to be no greater than its upper one.
    const qreal most =
        std::max<qreal>(0, list->property("contentHeight").toReal() - list->height());
    // Centres the item, then clamps to the ends. A 40-high item at 900 in a 400-high list with
    // 1000 of content wants 720, is held to 600 and shows at 300 from the list's top.
    const qreal wanted = top - (list->height() - item->height()) / 2;
    list->setProperty("contentY", std::clamp<qreal>(wanted, 0, most));
  }
  WindowDriver::settle(std::chrono::milliseconds(100));
}

}  // namespace

QQuickItem* WindowDriver::find(const QString& objectName) {
  for (QQuickWindow* window : shownWindows()) {
    if (QQuickItem* found = findIn(window->contentItem(), objectName)) return found;
  }
  return nullptr;
}

QQuickItem* WindowDriver::waitForItem(const QString& objectName, std::chrono::milliseconds limit,
                                      bool enabled) {
  QQuickItem* item = nullptr;
  waitUntil(
      [&] {
        item = find(objectName);
        return item && (!enabled || item->isEnabled());
      },
      limit);
  // After a timeout the last poll may have left an item that is shown but still disabled; a caller
  // that asked for an enabled one gets null instead.
  if (item && enabled && !item->isEnabled()) return nullptr;
  return item;
}

void WindowDriver::reveal(QQuickItem* item) {
  scrollIntoView(item);
}

void WindowDriver::click(QQuickItem* item) {
  scrollIntoView(item);
  QQuickWindow* window = item->window();
  // Taken only after scrolling, since that moves the item in the scene. The item must be non-null
  // and belong to a window, as those from find() do.
  const QPointF centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2));
  QTest::mouseClick(window, Qt::LeftButton, Qt::NoModifier, centre.toPoint());
  settle(std::chrono::milliseconds(150));
}

bool WindowDriver::clickMenuItem(QMenu& menu, const QString& objectName) {
  for (QAction* action : menu.actions()) {
    if (action->objectName() != objectName) continue;
    // The first action of that name decides: if it is disabled or the menu is closed, nothing is
    // clicked and the search stops.
    if (!action->isEnabled() || !menu.isVisible()) return false;
    QTest::mouseClick(&menu, Qt::LeftButton, Qt::NoModifier, menu.actionGeometry(action).center());
    settle(std::chrono::milliseconds(150));
    return true;
  }
  return false;
}

QMessageBox* WindowDriver::messageBox() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    auto* box = qobject_cast<QMessageBox*>(widget);
    if (box && box->isVisible()) return box;
  }
  return nullptr;
}

bool WindowDriver::clickButton(QMessageBox& box, QMessageBox::ButtonRole role) {
  for (QAbstractButton* button : box.buttons()) {
    if (box.buttonRole(button) != role) continue;
    QTest::mouseClick(button, Qt::LeftButton);
    settle(std::chrono::milliseconds(150));
    return true;
  }
  return false;
}

bool WindowDriver::waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  return QTest::qWaitFor(done, static_cast<int>(limit.count()));
}

void WindowDriver::settle(std::chrono::milliseconds time) {
  QTest::qWait(static_cast<int>(time.count()));
}

QString WindowDriver::shotWindow(const QString& name) {
  const QList<QQuickWindow*> windows = shownWindows();
  if (windows.isEmpty()) return {};
  // The last shown window is the one in front (a sheet over the main window).
  QQuickWindow* front = windows.last();
  // An active window overrides the stacking guess; if none is active, the last one stays chosen.
  for (QQuickWindow* window : windows) {
    if (window->isActive()) front = window;
  }
  const QString file = nextFile(name);
  return front->grabWindow().save(file) ? file : QString();
}

QString WindowDriver::shotScreen(const QString& name) {
  QScreen* screen = QGuiApplication::primaryScreen();
  const QString file = nextFile(name);
  return screen && screen->grabWindow(0).save(file) ? file : QString();
}

QString WindowDriver::nextFile(const QString& name) {
  // Counted before use, so names start at 01 and sort in the order taken; from 100 on they grow to
  // three digits. A shot that fails to save still uses up its number, but shotWindow() with no
  // window doesn't.
  ++taken_;
  return shots_.filePath(
      QStringLiteral("%1-%2.png").arg(taken_, 2, 10, QLatin1Char('0')).arg(name));
}

}  // namespace veskar::walkthrough
