// Runs the usage module's Qt Quick tests offscreen with the Ui module set up as the application
// does, and a fixture that makes history models over real usage files.
#include <QtQml/qqmlextensionplugin.h>
#include <QQmlEngine>
#include <QTemporaryDir>
#include <QtQuickTest>
#include <memory>
#include <vector>

#include "app/ui/testing/quick_test_setup.h"
#include "app/usage/session_usage_model.h"
#include "app/usage/usage_history_model.h"

Q_IMPORT_QML_PLUGIN(Veskar_UiPlugin)
Q_IMPORT_QML_PLUGIN(Veskar_UsagePlugin)

class Fixtures : public QObject {
  Q_OBJECT

 public:
  // A model over a usage file in a new folder holding `days` ({day, rx, tx}), at `now` (seconds
  // since 1970) in `zone`.
  Q_INVOKABLE QObject* history(const QVariantList& days, double now, const QString& zone) {
    auto& dir = dirs_.emplace_back(std::make_unique<QTemporaryDir>());
    auto& store = stores_.emplace_back(
        std::make_unique<veskar::UsageHistoryStore>(dir->path().toStdString()));
    std::vector<veskar::UsageLedger::Day> stored;
    for (const auto& d : days) {
      auto m = d.toMap();
      stored.push_back({m.value("day").toString().toStdString(), m.value("rx").toULongLong(),
                        m.value("tx").toULongLong()});
    }
    store->update([&](veskar::UsageLedger& l) { l = veskar::UsageLedger(stored, std::nullopt); });
    auto& clock =
        clocks_.emplace_back(std::make_unique<veskar::FixedClock>(veskar::Date::since1970(now)));
    auto* model =
        new veskar::UsageHistoryModel(store.get(), *clock, veskar::Calendar(zone.toStdString()));
    model->refresh();
    QQmlEngine::setObjectOwnership(model, QQmlEngine::JavaScriptOwnership);
    return model;
  }

  // A live card's model in `phase` ("connected", "idle"...) after `readings` ({rx, tx, at}),
  // with `last` as the snapshot's usage ({rx, tx}) when given. It never reads by itself.
  Q_INVOKABLE QObject* session(const QString& phase, const QVariantList& readings,
                               const QVariantMap& last) {
    auto* model = new veskar::SessionUsageModel([] { return noReading(); }, clock_, nullptr);
    model->setActive(false);
    veskar::TunnelSnapshot snapshot;
    snapshot.phase = *veskar::TunnelSnapshot::phaseFromRawValue(phase.toStdString());
    if (!last.isEmpty()) {
      snapshot.sessionUsage = veskar::SessionUsage{.txBytes = last.value("tx").toULongLong(),
                                                   .rxBytes = last.value("rx").toULongLong()};
    }
    model->setSnapshot(snapshot);
    for (const auto& r : readings) {
      auto m = r.toMap();
      model->record(
          {.txBytes = m.value("tx").toULongLong(), .rxBytes = m.value("rx").toULongLong()},
          veskar::Date::since1970(m.value("at").toDouble()));
    }
    QQmlEngine::setObjectOwnership(model, QQmlEngine::JavaScriptOwnership);
    return model;
  }

 private:
  static QCoro::Task<std::optional<veskar::SessionUsage>> noReading() { co_return std::nullopt; }

  veskar::app::ManualAppClock clock_;
  std::vector<std::unique_ptr<QTemporaryDir>> dirs_;
  std::vector<std::unique_ptr<veskar::UsageHistoryStore>> stores_;
  std::vector<std::unique_ptr<veskar::FixedClock>> clocks_;
};

QUICK_TEST_MAIN_WITH_SETUP(veskar_usage, veskar::ui::QuickTestSetupWith<Fixtures>)

#include "quick_test_main.moc"
