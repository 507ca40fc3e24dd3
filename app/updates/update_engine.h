// The update engine: reads the signed feed (the delegate names the feed), downloads a newer
// release into a private cache, verifies length, hash and signature, and hands the package with
// the signed feed to the installer (the privileged step, which verifies again before it installs
// anything). Checks once a day and after start when the last check is over a day old. Main
// thread.
#pragma once

#include <QObject>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/runtime/app_clock.h"
#include "app/runtime/task.h"
#include "app/updates/https_fetch.h"
#include "app/updates/update_error.h"
#include "platform/defaults.h"
#include "trust/update_feed.h"

namespace veskar::app {

struct UpdateEngineConfig {
  // The built-in (primary) feed, read when the delegate names none.
  std::string primaryFeedURL;
  // Keys for both feeds, so the mirror never lowers trust.
  TrustedFeedKeys keys;
  // The running build: only a higher build is offered.
  std::int64_t currentBuild = 0;
  // The private download cache (created 0700 when missing).
  std::filesystem::path cacheDirectory;
  QList<QSslCertificate> extraCaCertificates;
};

// What the engine asks of its owner: the feed to read and the end of each cycle. May be called
// from any thread by other engines; this one calls them on the main thread.
struct UpdateEngineDelegate {
  std::function<std::optional<std::string>()> feedURLString;
  std::function<void(const std::optional<UpdateError>&)> updateCycleFinished;
};

// What the engine hands on once its own checks passed: the signed feed as fetched, the release,
// and the downloaded package's path in the user's cache. Whoever installs it checks it again.
struct PackageHandOff {
  std::string feed;
  UpdateItem item;
  std::filesystem::path package;
};
// Installs the package; none when it was installed, else why not.
using UpdateInstaller =
    std::function<QCoro::Task<std::optional<UpdateError>>(PackageHandOff handOff)>;
// Asks whether to install `item` now, when installs are not automatic; false: the user declined.
using UpdateApproval = std::function<QCoro::Task<bool>(UpdateItem item)>;

class UpdateEngine : public QObject {
  Q_OBJECT
 public:
  static constexpr const char* lastCheckKey = "VESKARUpdateLastCheck";
  static constexpr const char* lastSerialKey = "VESKARUpdateLastSerial";
  static constexpr const char* automaticKey = "VESKARUpdateAutomatically";
  static constexpr double checkIntervalSeconds = 86400;

  // `clock` must outlive the engine.
  UpdateEngine(UpdateEngineConfig config, Defaults defaults, AppClock& clock,
               UpdateInstaller installer, UpdateApproval approval, QObject* parent = nullptr);
  ~UpdateEngine() override;

  void setDelegate(UpdateEngineDelegate delegate) { delegate_ = std::move(delegate); }
  // Starts the schedule: a check at once when the last is over a day old (or never was), then
  // one a day after the last.
  void start();

  bool canCheckForUpdates() const { return !running_; }
  bool automaticallyDownloadsUpdates() const;
  void setAutomaticallyDownloadsUpdates(bool on);

  // One cycle; ends with its error or none. Refused (none, nothing done) while a cycle runs.
  // `userInitiated`: the person asked for it (and so expects an answer).
  QCoro::Task<std::optional<UpdateError>> checkForUpdates(bool userInitiated = false);

  // The item the last cycle found newer than the running build, if any.
  const std::optional<UpdateItem>& offered() const { return offered_; }

  // How the last finished cycle went.
  struct CycleReport {
    bool userInitiated = false;
    std::optional<UpdateItem> offered;
    // The package was handed on to be installed.
    bool installAttempted = false;
    std::optional<UpdateError> error;
    bool operator==(const CycleReport&) const = default;
  };
  const CycleReport& lastCycle() const { return lastCycle_; }

 Q_SIGNALS:
  void canCheckForUpdatesChanged();
  void automaticallyDownloadsUpdatesChanged();
  // A verified release goes to the installer now; `automatic`: nobody was asked first.
  void installing(const QString& version, bool automatic);
  // A cycle ended; lastCycle() tells how.
  void cycleFinished();

 private:
  QCoro::Task<std::optional<UpdateError>> cycle();
  QCoro::Task<std::optional<UpdateError>> install(std::string feedText, const UpdateFeed& feed,
                                                  const UpdateItem& item);
  QCoro::Task<> schedule(CancelToken token);
  void setRunning(bool running);

  UpdateEngineConfig config_;
  Defaults defaults_;
  AppClock& clock_;
  UpdateInstaller installer_;
  UpdateApproval approval_;
  UpdateEngineDelegate delegate_;
  HttpsFetcher fetcher_;
  bool running_ = false;
  std::optional<UpdateItem> offered_;
  bool installAttempted_ = false;
  CycleReport lastCycle_;
  TaskHandle scheduleTask_;
};

}  // namespace veskar::app
