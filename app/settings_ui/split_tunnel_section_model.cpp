// The split-tunnelling section's model.
#include "app/settings_ui/split_tunnel_section_model.h"

#include <QFileInfo>
#include <QSet>
#include <QUrl>

#include "app/runtime/task.h"
#include "app/settings_ui/split_section_rules.h"
#include "app/split/app_presentation.h"
#include "app/split/desktop_entry.h"
#include "app/ui/l10n.h"

namespace veskar {

namespace {

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

// Observes `value` and returns the matching undo. The new value is dropped, so `then` has to read
// the current state itself. The undo holds a reference to `value`, which must outlive it.
template <class T>
std::function<void()> follow(app::Published<T>& value, std::function<void()> then) {
  auto token = value.observe([then](const T&) { then(); });
  return [&value, token] { value.unobserve(token); };
}

// The application's language as a desktop entry's locale ("pt-BR" is "pt_BR").
std::string entryLocale() {
  return ui::L10n::instance()->language().replace(u'-', u'_').toStdString();
}

}  // namespace

SplitTunnelSectionModel::SplitTunnelSectionModel(SplitTunnelController& split, QString self,
                                                 QObject* parent)
    : QObject(parent), split_(split), self_(std::move(self)), dataDirs_(xdgDataDirs()) {
  const auto announce = [this] { Q_EMIT changed(); };
  unobserve_.push_back(follow(split_.enabled, announce));
  unobserve_.push_back(follow(split_.mode, announce));
  // Only the app list changes the stored rows. The other values are read afresh by their getters,
  // so announcing them is enough.
  unobserve_.push_back(follow(split_.apps, [this] { rebuild(); }));
  unobserve_.push_back(follow(split_.status, announce));
  // A deleted file is dropped from the watch, a new one appears in its folder: both rebuild.
  connect(&watcher_, &QFileSystemWatcher::fileChanged, this, &SplitTunnelSectionModel::rebuild);
  connect(&watcher_, &QFileSystemWatcher::directoryChanged, this,
          &SplitTunnelSectionModel::rebuild);
  rebuild();
}

// Clearing the shared flag stops an add that is still waiting from touching this model, and the
// undos keep the controller, which is only referenced here, from calling into a destroyed object.
SplitTunnelSectionModel::~SplitTunnelSectionModel() {
  *alive_ = false;
  for (auto& undo : unobserve_) undo();
}

bool SplitTunnelSectionModel::enabled() const {
  return split_.enabled.get();
}

void SplitTunnelSectionModel::setEnabled(bool on) {
  // An unchanged value is not passed on, so writing back what was just read causes no further
  // call.
  if (on != split_.enabled.get()) split_.setEnabled(on);
}

QString SplitTunnelSectionModel::mode() const {
  return split_.mode.get() == SplitTunnelMode::onlySelected ? QStringLiteral("onlySelected")
                                                            : QStringLiteral("exceptSelected");
}

// Any string other than "onlySelected" selects exceptSelected; an unknown one is not rejected.
void SplitTunnelSectionModel::setMode(const QString& mode) {
  const auto next = mode == QStringLiteral("onlySelected") ? SplitTunnelMode::onlySelected
                                                           : SplitTunnelMode::exceptSelected;
  if (next != split_.mode.get()) split_.setMode(next);
}

void SplitTunnelSectionModel::setDataDirs(std::vector<std::filesystem::path> dirs) {
  dataDirs_ = std::move(dirs);
  rebuild();
}

void SplitTunnelSectionModel::appear() {
  if (refused_ != 0) {
    refused_ = 0;
    Q_EMIT addingChanged();
  }
  rebuild();
}

// One pass over the listed apps builds both the rows and the set of paths to watch; the watcher is
// then brought in line with that set before the new rows are announced.
void SplitTunnelSectionModel::rebuild() {
  QVariantList rows;
  QSet<QString> watched;
  const std::string locale = entryLocale();
  for (const auto& app : split_.apps.get()) {
    const QFileInfo file(text(app.bundlePath));
    const bool found = file.exists();
    // The file name stands in when the file is gone or has no desktop entry:
    // "/opt/old-tool/bin/old-tool" shows as "old-tool".
    QString name = file.fileName();
    QString icon;
    if (found) {
      if (auto look = desktopPresentation(app, dataDirs_, locale)) {
        name = text(look->name);
        // Encoding the icon keeps a path in one piece within the image URL: "/tmp/a.svg" becomes
        // "%2Ftmp%2Fa.svg".
        if (!look->icon.empty())
          icon = QStringLiteral("image://appicon/") +
                 QString::fromLatin1(QUrl::toPercentEncoding(text(look->icon)));
      }
      watched.insert(file.filePath());
    }
    // The folder is watched for a missing file too. Apps in the same folder share one entry, since
    // this is a set.
    watched.insert(file.absolutePath());
    rows.append(QVariantMap{{QStringLiteral("path"), file.filePath()},
                            {QStringLiteral("name"), name},
                            {QStringLiteral("icon"), icon},
                            {QStringLiteral("found"), found}});
  }
  // Only the difference is applied. A file that was replaced has fallen out of the watcher, so it
  // is absent here and gets added again below.
  const QStringList now = watcher_.files() + watcher_.directories();
  for (const QString& path : now)
    if (!watched.contains(path)) watcher_.removePath(path);
  // A path can vanish between the scan and this loop, and a missing app's folder may be gone as
  // well; the watcher cannot take a path that does not exist.
  for (const QString& path : watched)
    if (!now.contains(path) && QFileInfo::exists(path)) watcher_.addPath(path);
  rows_ = std::move(rows);
  Q_EMIT changed();
}

QString SplitTunnelSectionModel::footer() const {
  return text(split_section::footer(split_.enabled.get(), split_.mode.get()));
}

QString SplitTunnelSectionModel::hint() const {
  return text(split_section::emptyListHint(split_.mode.get()));
}

// Empty when the status has no line. Text, symbol and tone are each derived from the same status,
// so they agree.
QString SplitTunnelSectionModel::statusText() const {
  auto line = split_section::statusLine(split_.status.get());
  return line ? text(line->text) : QString();
}

QString SplitTunnelSectionModel::statusSymbol() const {
  auto line = split_section::statusLine(split_.status.get());
  return line ? text(line->symbol) : QString();
}

QString SplitTunnelSectionModel::statusTone() const {
  auto line = split_section::statusLine(split_.status.get());
  return line ? text(line->tone) : QString();
}

void SplitTunnelSectionModel::addPaths(const QStringList& paths) {
  if (adding_) return;
  std::vector<std::string> picked;
  for (const auto& path : paths) picked.push_back(path.toStdString());
  auto kept = split_section::withoutSelf(picked, self_.toStdString());
  adding_ = true;
  Q_EMIT addingChanged();
  // The task holds its own share of the flag and a plain pointer to the controller, so neither is
  // reached through the model, which may be destroyed during the wait.
  std::shared_ptr<bool> alive = alive_;
  SplitTunnelController* split = &split_;
  app::spawn([this, alive, split, kept](app::CancelToken) -> QCoro::Task<> {
    const int refused = co_await split->addApps(kept);
    // Has to come before any member is used, as `this` may be gone after the wait.
    if (!*alive) co_return;
    refused_ = refused;
    adding_ = false;
    Q_EMIT addingChanged();
  });
}

void SplitTunnelSectionModel::addUrls(const QList<QUrl>& urls) {
  QStringList paths;
  for (const auto& url : urls) {
    if (url.isLocalFile()) paths.append(url.toLocalFile());
  }
  addPaths(paths);
}

void SplitTunnelSectionModel::remove(const QString& path) {
  for (const auto& app : split_.apps.get()) {
    if (text(app.bundlePath) == path) {
      split_.remove(app);
      // Leaves at once, so the loop does not go on over a list the removal may have changed. A
      // path that is not listed removes nothing.
      return;
    }
  }
}

}  // namespace veskar
