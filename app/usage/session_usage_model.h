// The live usage card's model: polls the tunnel's counters once a second while the tunnel is on
// and the window is active, and shows the last session's totals once it is off.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QObject>
#include <QVariantList>

#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"
#include "app/usage/usage_sampler.h"
#include "shared/tunnel_snapshot.h"

namespace veskar {

class TunnelController;

class SessionUsageModel final : public QObject {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("made by the application")
  // "live", "last" or "" (no card).
  Q_PROPERTY(QString mode READ mode NOTIFY changed)
  Q_PROPERTY(QString downloadTotal READ downloadTotal NOTIFY changed)
  Q_PROPERTY(QString uploadTotal READ uploadTotal NOTIFY changed)
  Q_PROPERTY(QString downloadRate READ downloadRate NOTIFY changed)
  Q_PROPERTY(QString uploadRate READ uploadRate NOTIFY changed)
  // The rate chart: points with x and y in 0...1 of the last minute and of the peak rate.
  Q_PROPERTY(QVariantList downloadPoints READ downloadPoints NOTIFY changed)
  Q_PROPERTY(QVariantList uploadPoints READ uploadPoints NOTIFY changed)

 public:
  using Reader = std::function<QCoro::Task<std::optional<SessionUsage>>()>;

  SessionUsageModel(Reader read, app::AppClock& clock, QObject* parent = nullptr);
  // Reads through the controller and follows its snapshot.
  SessionUsageModel(TunnelController& tunnel, app::AppClock& clock, QObject* parent = nullptr);
  ~SessionUsageModel() override;

  void setSnapshot(const TunnelSnapshot& snapshot);
  // Whether the window is active; readings stop while it is not.
  void setActive(bool active);
  bool polling() const { return poll_.has_value(); }
  // One reading, as the polling loop records it (previews and tests).
  void record(const SessionUsage& reading, Date at);

  QString mode() const;
  QString downloadTotal() const;
  QString uploadTotal() const;
  QString downloadRate() const;
  QString uploadRate() const;
  QVariantList downloadPoints() const { return points(true); }
  QVariantList uploadPoints() const { return points(false); }
  const UsageSampler& sampler() const { return sampler_; }

 Q_SIGNALS:
  void changed();

 private:
  bool shouldPoll() const { return snapshot_.isOn() && active_; }
  void update();
  QCoro::Task<> run(app::CancelToken token, std::shared_ptr<bool> alive);
  const SessionUsage& shown() const;
  QVariantList points(bool download) const;

  Reader read_;
  app::AppClock& clock_;
  TunnelSnapshot snapshot_;
  bool active_ = true;
  UsageSampler sampler_;
  std::optional<app::TaskHandle> poll_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  TunnelController* tunnel_ = nullptr;
  std::uint64_t observer_ = 0;
};

}  // namespace veskar
