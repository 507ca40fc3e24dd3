// The tray icon and its menu, kept in step with the shell model and the menu's content model.
#include "app/shell/tray_icon.h"

#include <QActionGroup>
#include <QApplication>
#include <QFile>
#include <QPainter>
#include <QSvgRenderer>

#include "app/ui/l10n.h"
#include "app/ui/symbol_catalog.h"
#include "app/ui/theme.h"
#include "app/updates/app_updater.h"

namespace veskar {

namespace {

QString qtext(std::string_view text) {
  return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// A symbol of the catalog drawn in the text colour, for menu items.
QIcon symbolIcon(const QString& name, const QColor& color) {
  // The drawing goes through three steps: the SVG is rendered at 32 by 32 pixels, ui::tint turns
  // it into the wanted colour, and the result becomes a pixmap. The colour is fixed in the pixels,
  // so another colour needs a new icon.
  QSvgRenderer svg(ui::SymbolCatalog::path(name));
  QImage drawing(32, 32, QImage::Format_ARGB32_Premultiplied);
  // An opaque ground under the symbol, so that ui::tint receives no transparent pixels.
  drawing.fill(Qt::white);
  QPainter painter(&drawing);
  svg.render(&painter);
  // Painting must end before the image is read, since the painter would otherwise still be active
  // on it.
  painter.end();
  return QIcon(QPixmap::fromImage(ui::tint(drawing, color)));
}

}  // namespace

bool TrayIcon::available() {
  return QSystemTrayIcon::isSystemTrayAvailable();
}

QIcon TrayIcon::markIcon(TrayLabel::Mark mark) {
  const QString path =
      QStringLiteral(":/qt/qml/Veskar/Shell/images/%1.svg").arg(qtext(TrayLabel::markName(mark)));
  // QIcon loads its file on demand, so a missing asset is caught here rather than when the icon is
  // drawn. Mark::active, for example, looks for images/VESKARMarkTemplate.svg in the module's
  // resources.
  if (!QFile::exists(path)) return QIcon();
  return QIcon(path);
}

// Builds each fixed item once, in the order the menu shows them, and keeps the pointers; update()
// later changes only texts, icons, visibility and state. The model must outlive this object and
// its menuBar() must not be null, as both are held by reference.
TrayIcon::TrayIcon(ShellModel& model, std::function<void()> openWindow, QObject* parent)
    : QObject(parent),
      model_(model),
      content_(*model.menuBar()),
      sysextNotice_(model.app().sysext()) {
  // Read once: the location, window and quit icons keep this colour, while the split-tunnelling
  // and notice symbols are drawn anew in update().
  const QColor ink = ui::Theme::instance()->text();
  status_ = menu_.addAction(QString());
  status_->setEnabled(false);
  caption_ = menu_.addAction(QString());
  caption_->setEnabled(false);
  toggle_ = menu_.addAction(QString());
  // Qt flips a checkable item before it emits triggered. The handler therefore asks content_.on()
  // and not the item, and update() sets the check mark from the content model.
  toggle_->setCheckable(true);
  toggle_->setObjectName(QStringLiteral("vpnSwitch"));
  // The item acts as the switch: a press asks for the state it does not show.
  connect(toggle_, &QAction::triggered, this, [this] { content_.setOn(!content_.on()); });
  split_ = menu_.addAction(QString());
  split_->setEnabled(false);
  menu_.addSeparator();

  // An action group is exclusive by default, so checking one location unchecks the one before.
  locationGroup_ = new QActionGroup(this);
  locations_.setTitle(ui::tr_text(QStringLiteral("Location")));
  locations_.setIcon(symbolIcon(QStringLiteral("mappin.and.ellipse"), ink));
  // The submenu's own entry is kept so that updateLocations() can hide it while there are no
  // locations. addMenu() does not take ownership; the submenu is a member.
  location_ = menu_.addMenu(&locations_);
  note_ = menu_.addAction(
      ui::tr_text(QStringLiteral("A new location takes effect the next time you connect.")));
  note_->setEnabled(false);
  sysext_ = menu_.addAction(QString());
  sysext_->setObjectName(QStringLiteral("systemExtensionNotice"));
  sysext_->setEnabled(false);
  sysextButton_ = menu_.addAction(sysextNotice_.buttonText());
  sysextButton_->setObjectName(QStringLiteral("systemExtensionRetry"));
  connect(sysextButton_, &QAction::triggered, &sysextNotice_, &SystemExtensionNotice::tryAgain);
  connect(&sysextNotice_, &SystemExtensionNotice::changed, this, &TrayIcon::update);
  error_ = menu_.addAction(QString());
  error_->setIcon(
      symbolIcon(QStringLiteral("exclamationmark.triangle.fill"), ui::Theme::instance()->danger()));
  error_->setEnabled(false);
  menu_.addSeparator();

  open_ = menu_.addAction(symbolIcon(QStringLiteral("macwindow"), ink),
                          ui::tr_text(QStringLiteral("Open VESKAR")));
  // The lambda holds its own copy of the callback, because the constructor's parameter is gone by
  // the time the item is chosen.
  connect(open_, &QAction::triggered, this, [openWindow] { openWindow(); });
  addCheckForUpdates();
  quit_ = menu_.addAction(symbolIcon(QStringLiteral("power"), ink),
                          ui::tr_text(QStringLiteral("Quit VESKAR")));
  quit_->setShortcut(QKeySequence::Quit);
  connect(quit_, &QAction::triggered, qApp, &QCoreApplication::quit);
  // The icon does not take ownership of the menu. Since icon_ is declared after menu_, it is
  // destroyed first and never refers to a dead menu.
  icon_.setContextMenu(&menu_);
  // A plain click opens the window, as the menu's item does.
  connect(&icon_, &QSystemTrayIcon::activated, this,
          [openWindow](QSystemTrayIcon::ActivationReason reason) {
            // Other reasons, such as a double click or a request for the context menu, do not open
            // the window from here.
            if (reason == QSystemTrayIcon::Trigger) openWindow();
          });
  connect(&model_, &ShellModel::tunnelChanged, this, &TrayIcon::update);
  connect(&model_, &ShellModel::accountChanged, this, &TrayIcon::update);
  connect(&content_, &MenuBarContentModel::changed, this, &TrayIcon::update);
  // Fills the items that were added with empty texts; every item that update() touches must exist
  // by now.
  update();
}

// "Check for Updates…", usable while the updater can start a check; a build without a feed has
// none.
void TrayIcon::addCheckForUpdates() {
  // The item is added even when it will stay hidden, which fixes its place between the window item
  // and the quit item whatever the updater reports later.
  checkForUpdates_ = menu_.addAction(ui::tr_direct(QStringLiteral("Check for Updates…")));
  checkForUpdates_->setObjectName(QStringLiteral("checkForUpdates"));
  // Yields null when updates() is null or an object of another type. The item is then hidden and
  // disabled, and nothing is connected.
  auto* updater = qobject_cast<app::AppUpdater*>(model_.updates());
  checkForUpdates_->setVisible(updater && updater->isConfigured());
  checkForUpdates_->setEnabled(updater && updater->canCheckForUpdates());
  if (!updater) return;
  connect(checkForUpdates_, &QAction::triggered, updater, &app::AppUpdater::checkForUpdates);
  // With this object as the context, the connection ends when either the updater or the tray icon
  // is destroyed, so the lambda does not outlive what it captures.
  connect(updater, &app::AppUpdater::canCheckForUpdatesChanged, this,
          [this, updater] { checkForUpdates_->setEnabled(updater->canCheckForUpdates()); });
  connect(updater, &app::AppUpdater::isConfiguredChanged, this,
          [this, updater] { checkForUpdates_->setVisible(updater->isConfigured()); });
}

// Reads everything afresh from the models and keeps no record of what changed, so any of the
// change signals can lead here and repeated calls give the same menu. In Phase::blocking, for
// instance, the icon gets the inactive mark and the tooltip "Traffic Paused".
void TrayIcon::update() {
  const TunnelSnapshot::Phase phase = model_.phase();
  const QString label = ui::tr_text(qtext(TrayLabel::text(phase)));
  icon_.setIcon(markIcon(TrayLabel::mark(phase)));
  icon_.setToolTip(label);
  status_->setText(content_.title());
  caption_->setText(content_.caption());
  // An empty line is hidden, as it would otherwise leave a blank row; the split-tunnelling, notice
  // and error items follow the same rule.
  caption_->setVisible(!content_.caption().isEmpty());
  toggle_->setText(content_.toggleLabel());
  toggle_->setChecked(content_.on());
  // Both conditions must hold: signed out, the switch stays disabled whatever the content model
  // allows.
  toggle_->setEnabled(model_.signedIn() && content_.toggleEnabled());
  split_->setText(content_.splitLine());
  split_->setVisible(!content_.splitLine().isEmpty());
  if (!content_.splitSymbol().isEmpty())
    split_->setIcon(symbolIcon(content_.splitSymbol(), ui::Theme::instance()->secondaryText()));
  note_->setVisible(content_.showsNote());
  const SystemExtensionNoticeContent& notice = sysextNotice_.content();
  // The layout "nothing" becomes an empty text, and the empty text in turn hides the item.
  sysext_->setText(notice.layout == SystemExtensionNoticeContent::Layout::nothing
                       ? QString()
                       : ui::tr_text(sysextNotice_.text()));
  sysext_->setVisible(!sysext_->text().isEmpty());
  if (!notice.symbol.empty())
    sysext_->setIcon(symbolIcon(sysextNotice_.symbol(), ui::Theme::instance()->text()));
  sysextButton_->setText(ui::tr_text(sysextNotice_.buttonText()));
  sysextButton_->setVisible(notice.retryButton);
  error_->setText(content_.errorText());
  error_->setVisible(!content_.errorText().isEmpty());
  updateLocations();
}

void TrayIcon::updateLocations() {
  const auto entries = content_.locations();
  location_->setVisible(!entries.empty());
  // Rebuilt only when the directory changes, never under an item being chosen.
  if (entries != shownLocations_) {
    // actions() returns its list by value, so removing items from the menu does not disturb the
    // loop.
    for (QAction* action : locations_.actions()) {
      locations_.removeAction(action);
      // Deletion waits for the event loop, so an action whose own triggered signal led to this
      // rebuild still exists when control returns to it. A deleted action also leaves
      // locationGroup_ by itself.
      action->deleteLater();
    }
    for (const auto& entry : entries) {
      QAction* action = locations_.addAction(entry.text);
      action->setCheckable(true);
      // The id, not the visible text, is what the check mark is matched against below.
      action->setData(entry.id);
      locationGroup_->addAction(action);
      // A copy for the lambda, since the entry belongs to a local list that ends with this call.
      const QString id = entry.id;
      connect(action, &QAction::triggered, this, [this, id] { content_.chooseLocation(id); });
    }
    shownLocations_ = entries;
  }
  // Done on each call, because the chosen relay can change while the list stays the same. If no
  // entry has the current id, none is checked.
  const QString current = content_.relayId();
  for (QAction* action : locations_.actions()) action->setChecked(action->data() == current);
}

}  // namespace veskar
