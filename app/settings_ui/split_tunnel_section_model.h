// The split-tunnelling section's model over the SplitTunnelController: on/off, the mode, the
// listed apps with the name and icon of their desktop entries, the status line, and an add of
// picked files with its busy flag and refused count. Main thread only.
#pragma once

#include <QFileSystemWatcher>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <filesystem>
#include <vector>

#include "app/runtime/published.h"
#include "app/split/split_tunnel_controller.h"

namespace veskar {

class SplitTunnelSectionModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
  // "exceptSelected" or "onlySelected".
  Q_PROPERTY(QString mode READ mode WRITE setMode NOTIFY changed)
  // One {path, name, icon, found} per listed app, in list order; `icon` is an image source, empty
  // without one.
  Q_PROPERTY(QVariantList apps READ apps NOTIFY changed)
  Q_PROPERTY(QString footer READ footer NOTIFY changed)
  Q_PROPERTY(QString hint READ hint NOTIFY changed)
  Q_PROPERTY(QString statusText READ statusText NOTIFY changed)
  Q_PROPERTY(QString statusSymbol READ statusSymbol NOTIFY changed)
  Q_PROPERTY(QString statusTone READ statusTone NOTIFY changed)
  Q_PROPERTY(bool adding READ adding NOTIFY addingChanged)
  Q_PROPERTY(int refused READ refused NOTIFY addingChanged)

 public:
  // `self` is the application's own program, which is never added.
  SplitTunnelSectionModel(SplitTunnelController& split, QString self, QObject* parent = nullptr);
  ~SplitTunnelSectionModel() override;

  bool enabled() const;
  void setEnabled(bool on);
  QString mode() const;
  void setMode(const QString& mode);
  QVariantList apps() const { return rows_; }
  QString footer() const;
  QString hint() const;
  QString statusText() const;
  QString statusSymbol() const;
  QString statusTone() const;
  bool adding() const { return adding_; }
  int refused() const { return refused_; }

  // The section came on screen: no note of an earlier add, the rows read again.
  Q_INVOKABLE void appear();
  // Where desktop entries are looked for (tests); the XDG data folders by default.
  void setDataDirs(std::vector<std::filesystem::path> dirs);

  // Adds the picked files (desktop entries or programs); ignored while an add runs.
  Q_INVOKABLE void addPaths(const QStringList& paths);
  // The same for the file dialog's URLs.
  Q_INVOKABLE void addUrls(const QList<QUrl>& urls);
  Q_INVOKABLE void remove(const QString& path);

 Q_SIGNALS:
  void changed();
  void addingChanged();

 private:
  // Reads every row's file, name and icon, and watches the files so that one that goes or comes
  // back shows at once.
  void rebuild();

  SplitTunnelController& split_;
  QString self_;
  std::vector<std::filesystem::path> dataDirs_;
  QVariantList rows_;
  QFileSystemWatcher watcher_;
  bool adding_ = false;
  int refused_ = 0;
  std::vector<std::function<void()>> unobserve_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veskar
