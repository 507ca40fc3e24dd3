// The split-tunnelling section's model.
#include "app/settings_ui/split_tunnel_section_model.h"

#include <QFileInfo>
#include <QUrl>

#include "app/runtime/task.h"
#include "app/settings_ui/split_section_rules.h"

namespace veskar {

namespace {

QString text(const std::string& s) {
  return QString::fromStdString(s);
}

template <class T>
std::function<void()> follow(app::Published<T>& value, SplitTunnelSectionModel* model) {
  auto token = value.observe([model](const T&) { Q_EMIT model->changed(); });
  return [&value, token] { value.unobserve(token); };
}

}  // namespace

SplitTunnelSectionModel::SplitTunnelSectionModel(SplitTunnelController& split, QString self,
                                                 QObject* parent)
    : QObject(parent), split_(split), self_(std::move(self)) {
  unobserve_.push_back(follow(split_.enabled, this));
  unobserve_.push_back(follow(split_.mode, this));
  unobserve_.push_back(follow(split_.apps, this));
  unobserve_.push_back(follow(split_.status, this));
}

SplitTunnelSectionModel::~SplitTunnelSectionModel() {
  *alive_ = false;
  for (auto& undo : unobserve_) undo();
}

bool SplitTunnelSectionModel::enabled() const {
  return split_.enabled.get();
}

void SplitTunnelSectionModel::setEnabled(bool on) {
  if (on != split_.enabled.get()) split_.setEnabled(on);
}

QString SplitTunnelSectionModel::mode() const {
  return split_.mode.get() == SplitTunnelMode::onlySelected ? QStringLiteral("onlySelected")
                                                            : QStringLiteral("exceptSelected");
}

void SplitTunnelSectionModel::setMode(const QString& mode) {
  const auto next = mode == QStringLiteral("onlySelected") ? SplitTunnelMode::onlySelected
                                                           : SplitTunnelMode::exceptSelected;
  if (next != split_.mode.get()) split_.setMode(next);
}

QVariantList SplitTunnelSectionModel::apps() const {
  // The name and the existence are read each time, so a moved app shows as missing.
  QVariantList rows;
  for (const auto& app : split_.apps.get()) {
    const QFileInfo file(text(app.bundlePath));
    rows.append(QVariantMap{{QStringLiteral("path"), file.filePath()},
                            {QStringLiteral("name"), file.fileName()},
                            {QStringLiteral("found"), file.exists()}});
  }
  return rows;
}

QString SplitTunnelSectionModel::footer() const {
  return text(split_section::footer(split_.enabled.get(), split_.mode.get()));
}

QString SplitTunnelSectionModel::hint() const {
  return text(split_section::emptyListHint(split_.mode.get()));
}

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
  std::shared_ptr<bool> alive = alive_;
  SplitTunnelController* split = &split_;
  app::spawn([this, alive, split, kept](app::CancelToken) -> QCoro::Task<> {
    const int refused = co_await split->addApps(kept);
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
      return;
    }
  }
}

}  // namespace veskar
