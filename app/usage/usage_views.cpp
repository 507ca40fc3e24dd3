// Screenshot views of the usage module, over models filled with sample figures at the tool's
// fixed time.
#include "app/usage/usage_views.h"

#include <QMetaObject>
#include <memory>

#include "app/ui/view_registry.h"
#include "app/usage/session_usage_model.h"
#include "app/usage/usage_history_model.h"

namespace veskar {

namespace {

// Registers functions that build a view's model from a ViewContext. Each takes its time from the
// context, gives the model a clock set to it, fills the model with computed figures and returns it
// under the key "model". The figures come from fixed formulas and not from a usage file or a
// running service, so the same context time gives the same figures.
Date dateOf(const ui::ViewContext& context) {
  return Date::since1970(static_cast<double>(context.now.toMSecsSinceEpoch()) / 1000);
}

// Clocks the sample models read; they live as long as the tool.
template <class T>
T& keep(std::unique_ptr<T> clock) {
  // Holding shared_ptr<void> lets clocks of different types share one list, and each is still
  // deleted as its own type. The reference taken next is to the clock itself, so it stays valid
  // when the list grows.
  static std::vector<std::shared_ptr<void>> kept;
  T& ref = *clock;
  kept.push_back(std::shared_ptr<T>(std::move(clock)));
  return ref;
}

QCoro::Task<std::optional<SessionUsage>> noReading() {
  co_return std::nullopt;
}

QVariantMap withModel(QObject* model) {
  return {{QStringLiteral("model"), QVariant::fromValue(model)}};
}

UsageHistoryModel* historyModel(const ui::ViewContext& context, UsageLedger ledger) {
  auto& clock = keep(std::make_unique<FixedClock>(dateOf(context)));
  auto* model = new UsageHistoryModel(nullptr, clock, Calendar::utc(), context.owner);
  model->setLedger(std::move(ledger));
  return model;
}

}  // namespace

void register_usage_views(ui::ViewRegistry& registry) {
  const QString module = QStringLiteral("Veskar.Usage");
  registry.add(
      QStringLiteral("usage.live"),
      {module, QStringLiteral("SessionUsageCard"), {420, 240}, [](const ui::ViewContext& context) {
         auto& clock = keep(std::make_unique<app::ManualAppClock>(dateOf(context)));
         auto* model = new SessionUsageModel([] { return noReading(); }, clock, context.owner);
         model->setActive(false);  // figures come from the readings below only
         TunnelSnapshot snapshot;
         snapshot.phase = TunnelSnapshot::Phase::connected;
         model->setSnapshot(snapshot);
         Date now = dateOf(context);
         // The 31 readings are one second apart in rising order, and the last falls exactly on
         // now.
         for (int i = 0; i <= 30; ++i) {
           // Download at 1000 bytes a second, upload at a changing slower pace.
           auto down = static_cast<std::uint64_t>(48'000'000 + 1000 * i);
           // The square makes each one-second step 40 * (2i - 1) bytes, so the upload rate climbs
           // from 40 at i = 1 to 2360 at i = 30.
           auto up = static_cast<std::uint64_t>(3'100'000 + 40 * i * i);
           model->record({.txBytes = up, .rxBytes = down}, now - 30 + i);
         }
         return withModel(model);
       }});
  registry.add(QStringLiteral("usage.history"),
               {module,
                QStringLiteral("UsageHistoryContent"),
                {440, 720},
                [](const ui::ViewContext& context) {
                  std::vector<UsageLedger::Day> days;
                  const Calendar utc = Calendar::utc();
                  Date now = dateOf(context);
                  for (int i = 0; i < 30; ++i) {
                    // The remainders vary the figures repeatably: rx is 1 to 11 times 61 million,
                    // tx 1 to 7 times 9 million. For i = 3 that is 122 and 45 million.
                    auto rx = static_cast<std::uint64_t>(((i * 37) % 11 + 1) * 61'000'000);
                    auto tx = static_cast<std::uint64_t>(((i * 13) % 7 + 1) * 9'000'000);
                    // Skips i = 4, 13 and 22, which leaves entries for 27 of the 30 days.
                    if (i % 9 == 4) continue;  // a day without the tunnel
                    days.push_back({UsageLedger::key(now - 86400.0 * i, utc), rx, tx});
                  }
                  // The queued call below runs from the event loop after this function has
                  // returned. The model is its context, so Qt drops the call if the model is
                  // destroyed first.
                  auto* model = historyModel(context, UsageLedger(std::move(days), std::nullopt));
                  // Picked once the screen has opened: every opening starts without a pick.
                  QMetaObject::invokeMethod(
                      model, [model] { model->select(26); }, Qt::QueuedConnection);
                  return withModel(model);
                }});
  registry.add(QStringLiteral("usage.empty"),
               {module,
                QStringLiteral("UsageHistoryContent"),
                {440, 520},
                [](const ui::ViewContext& context) {
                  return withModel(historyModel(context, UsageLedger{}));
                }});
}

}  // namespace veskar
