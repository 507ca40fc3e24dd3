// What the tray's menu shows and does: the tunnel's state and switch, the split-tunnelling line,
// the location menu with its note, the last error, and the ways to the window and out. Main
// thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <functional>
#include <vector>

#include "app/split/split_tunnel_controller.h"
#include "app/tunnel/tunnel_controller.h"

namespace veskar {

class MenuBarContentModel final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString title READ title NOTIFY changed)
  Q_PROPERTY(QString caption READ caption NOTIFY changed)
  Q_PROPERTY(bool on READ on NOTIFY changed)
  Q_PROPERTY(bool toggleEnabled READ toggleEnabled NOTIFY changed)
  Q_PROPERTY(QString toggleLabel READ toggleLabel NOTIFY changed)
  Q_PROPERTY(QString splitLine READ splitLine NOTIFY changed)
  Q_PROPERTY(QString splitSymbol READ splitSymbol NOTIFY changed)
  Q_PROPERTY(bool showsNote READ showsNote NOTIFY changed)
  Q_PROPERTY(QString errorText READ errorText NOTIFY changed)
  Q_PROPERTY(QString relayId READ relayId NOTIFY changed)

 public:
  struct LocationEntry {
    QString id;
    QString text;  // flag, city and country
    bool operator==(const LocationEntry&) const = default;
  };

  MenuBarContentModel(TunnelController& tunnel, SplitTunnelController& split,
                      QObject* parent = nullptr);
  ~MenuBarContentModel() override;

  QString title() const;
  QString caption() const;
  bool on() const;
  bool toggleEnabled() const;
  QString toggleLabel() const;
  QString splitLine() const;
  QString splitSymbol() const;
  bool showsNote() const;
  QString errorText() const;
  QString relayId() const;
  // One entry per relay of the directory, in its order; empty before the directory arrives.
  std::vector<LocationEntry> locations() const;

  // The switch set to `on`: toggles the tunnel when that differs from its state.
  Q_INVOKABLE void setOn(bool on);
  // A row of the location menu: the chosen relay for the next connect.
  Q_INVOKABLE void chooseLocation(const QString& relayId);

 Q_SIGNALS:
  void changed();

 private:
  TunnelController& tunnel_;
  SplitTunnelController& split_;
  std::vector<std::function<void()>> unobserve_;
};

}  // namespace veskar
