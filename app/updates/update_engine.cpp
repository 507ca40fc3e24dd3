// The update cycle: feed, choice of release, approval, download into the cache, verification,
// hand-off; and the daily schedule.
#include "app/updates/update_engine.h"

#include <unistd.h>

#include <span>

#include "app/updates/update_cache.h"
#include "platform/write_all.h"

namespace veskar::app {
namespace {

UpdateError engineError(UpdateError::Code code, std::string reason) {
  return UpdateError{UpdateError::engineDomain, code, std::move(reason)};
}

// Fetch failures of the feed: a feed over the cap is the feed's fault, the rest the network's.
UpdateError feedFetchError(const FetchFailure& failure) {
  if (failure.kind == FetchFailure::Kind::tooLarge) {
    return engineError(UpdateError::feedUnavailable, "feed larger than 1 MiB");
  }
  return UpdateError{UpdateError::networkDomain, failure.code, "feed: " + failure.reason};
}

// Removes a downloaded package once the cycle is done with it, whatever the outcome.
struct RemoveWhenDone {
  std::filesystem::path path;
  ~RemoveWhenDone() {
    // The error_code overload keeps a failed removal from throwing out of a destructor.
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove(path, ec);
  }
};

}  // namespace

// The fetcher is built from config_, not from the parameter, which has been moved from by then.
// This works because config_ is declared before fetcher_.
UpdateEngine::UpdateEngine(UpdateEngineConfig config, Defaults defaults, AppClock& clock,
                           UpdateInstaller installer, UpdateApproval approval, QObject* parent)
    : QObject(parent),
      config_(std::move(config)),
      defaults_(std::move(defaults)),
      clock_(clock),
      installer_(std::move(installer)),
      approval_(std::move(approval)),
      fetcher_(config_.extraCaCertificates) {}

UpdateEngine::~UpdateEngine() {
  scheduleTask_.cancel();
  // Closing the fetcher may end a transfer under way: its cycle then reaches no one.
  delegate_ = {};
  // A cycle resumed during teardown would still emit through setRunning() and cycleFinished, so
  // the receivers are dropped as well as the delegate.
  disconnect();
}

// Calling it again replaces the running schedule, so two loops never check side by side.
void UpdateEngine::start() {
  scheduleTask_.cancel();
  scheduleTask_ = spawnLater([this](CancelToken token) { return schedule(std::move(token)); });
}

QCoro::Task<> UpdateEngine::schedule(CancelToken token) {
  // Started later: the engine may be gone by then.
  if (token.cancelled()) co_return;
  for (;;) {
    const std::optional<Value> last = defaults_.object(lastCheckKey);
    const double now = clock_.now().secondsSince1970();
    double wait = 0;
    if (running_) {
      wait = 60;  // a check the user started is under way; look again after it
    } else if (last && last->isNumber() && *last->asDouble() <= now) {
      // Checked an hour ago, this gives 86400 - 3600 = 82800 seconds. A missing time, or one in
      // the future after the clock was set back, leaves the wait at 0 and checks now.
      wait = std::max(0.0, *last->asDouble() + checkIntervalSeconds - now);
    }
    if (wait > 0) {
      co_await clock_.sleep(wait);
      if (token.cancelled()) co_return;
    }
    if (running_) continue;
    const std::optional<UpdateError> error = co_await checkForUpdates();
    (void)error;
    if (token.cancelled()) co_return;
  }
}

bool UpdateEngine::automaticallyDownloadsUpdates() const {
  return defaults_.boolean(automaticKey);
}

void UpdateEngine::setAutomaticallyDownloadsUpdates(bool on) {
  if (on == automaticallyDownloadsUpdates()) return;
  defaults_.set(automaticKey, Value(on));
  Q_EMIT automaticallyDownloadsUpdatesChanged();
}

void UpdateEngine::setRunning(bool running) {
  if (running_ == running) return;
  running_ = running;
  Q_EMIT canCheckForUpdatesChanged();
}

QCoro::Task<std::optional<UpdateError>> UpdateEngine::checkForUpdates(bool userInitiated) {
  // The refusal returns the same empty value as a cycle without error, so a caller that must tell
  // them apart asks canCheckForUpdates() first.
  if (running_) co_return std::nullopt;
  setRunning(true);
  installAttempted_ = false;
  const std::optional<UpdateError> error = co_await cycle();
  // Stored after a failure too. Without it a failing first check would leave no time behind, and
  // schedule() would try again at once, without a pause.
  defaults_.set(lastCheckKey, Value(clock_.now().secondsSince1970()));
  if (delegate_.updateCycleFinished) delegate_.updateCycleFinished(error);
  // Filled in before either signal goes out, so whoever reacts to canCheckForUpdatesChanged or
  // cycleFinished reads this cycle's report. The delegate is called earlier, while running_ still
  // holds, so a check started from there is refused.
  lastCycle_ = {userInitiated, offered_, installAttempted_, error};
  setRunning(false);
  Q_EMIT cycleFinished();
  co_return error;
}

QCoro::Task<std::optional<UpdateError>> UpdateEngine::cycle() {
  // Cleared first, so a cycle that fails before choosing a release does not report the previous
  // one's.
  offered_.reset();
  std::optional<std::string> chosen;
  if (delegate_.feedURLString) chosen = delegate_.feedURLString();
  const QUrl url(QString::fromStdString(chosen.value_or(config_.primaryFeedURL)));

  std::string body;
  auto collect = [&body](QByteArrayView bytes) {
    body.append(bytes.data(), static_cast<std::size_t>(bytes.size()));
    return true;
  };
  const std::optional<FetchFailure> failure =
      co_await fetcher_.get(url, update_feed::maxFeedBytes, collect);
  if (failure) co_return feedFetchError(*failure);

  std::optional<std::uint64_t> lastSerial;
  if (const auto stored = defaults_.object(lastSerialKey); stored && stored->isInteger()) {
    lastSerial = static_cast<std::uint64_t>(*stored->asInteger());
  }
  auto feed = update_feed::read(body, config_.keys, clock_.now(), lastSerial);
  if (!feed.ok()) co_return engineError(UpdateError::feedUnavailable, feed.error().reason);
  // Stored only once the feed has been accepted, and before any install, so a declined or failed
  // install still raises the serial that later feeds are measured against.
  defaults_.set(lastSerialKey, Value(static_cast<std::int64_t>(feed->serial)));

  const UpdateItem* newest = nullptr;
  for (const UpdateItem& item : feed->items) {
    // With build 100 running, items 100 and 90 yield nothing, while 140 and 150 yield 150. Of two
    // items with the same build the first one stays.
    if (item.build > config_.currentBuild && (!newest || item.build > newest->build)) {
      newest = &item;
    }
  }
  if (!newest) co_return std::nullopt;
  offered_ = *newest;
  // The references stay valid during the install because the feed lives in this coroutine's frame,
  // which waits for install() to end.
  const std::optional<UpdateError> installed = co_await install(std::move(body), *feed, *newest);
  co_return installed;
}

QCoro::Task<std::optional<UpdateError>> UpdateEngine::install(std::string feedText,
                                                              const UpdateFeed& feed,
                                                              const UpdateItem& item) {
  // Read once, so a change of the setting during the download cannot make installing() misstate
  // whether the person was asked.
  const bool automatic = automaticallyDownloadsUpdates();
  if (!automatic) {
    bool approved = false;
    const UpdateItem asked = item;
    // Without an approval callback the answer stays false: nothing is installed unasked unless
    // automatic installs are on.
    if (approval_) approved = co_await approval_(asked);
    if (!approved) co_return engineError(UpdateError::cancelledByUser, "update declined");
  }

  auto dir = update_cache::prepare(config_.cacheDirectory);
  if (!dir.ok()) co_return engineError(UpdateError::installFailed, dir.error());
  auto file = update_cache::create(*dir, ".deb");
  if (!file.ok()) co_return engineError(UpdateError::installFailed, file.error());
  // Declared right after the file exists, so every later return deletes it. The installer must
  // therefore be done with the package when its task ends.
  const RemoveWhenDone cleanup{file->path};

  // Precondition: feed.keyId is one of config_.keys, as the result of find() is used directly.
  ArtifactVerifier verifier(item, config_.keys.find(feed.keyId)->second);
  bool overlong = false;
  bool writeFailed = false;
  const int fd = file->fd.get();
  auto store = [&verifier, &overlong, &writeFailed, fd](QByteArrayView bytes) {
    const std::span<const std::uint8_t> span(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                             static_cast<std::size_t>(bytes.size()));
    // The assignment sets the flag and its negation returns false, which stops the transfer. The
    // verifier goes first, so a chunk it rejects is not written.
    if (!verifier.update(span)) return !(overlong = true);
    if (!write_all(fd, span)) return !(writeFailed = true);
    return true;
  };
  const QUrl url(QString::fromStdString(item.url));
  const std::optional<FetchFailure> failure = co_await fetcher_.get(url, item.length, store);
  // The flags are read before the fetch failure, because a transfer that store stopped may come
  // back as a failure too and would then be reported as a failed download.
  if (writeFailed) co_return engineError(UpdateError::installFailed, "cannot write the cache");
  if (overlong || (failure && failure->kind == FetchFailure::Kind::tooLarge)) {
    co_return engineError(UpdateError::artifactMismatch, "artifact longer than declared");
  }
  if (failure) {
    co_return engineError(UpdateError::downloadFailed, "artifact: " + failure->reason);
  }
  if (const std::optional<std::string> why = verifier.finish()) {
    co_return engineError(UpdateError::artifactMismatch, *why);
  }
  // Flushed and closed before the hand-off, since the installer gets only the path and opens the
  // file itself.
  if (::fsync(fd) != 0) co_return engineError(UpdateError::installFailed, "cannot write the cache");
  file->fd.reset();

  if (!installer_) co_return engineError(UpdateError::installFailed, "no installer");
  // Set before the installer runs, so a refusal by it still counts as an attempt. Every earlier
  // return leaves it false.
  installAttempted_ = true;
  Q_EMIT installing(QString::fromStdString(item.version), automatic);
  // Named, not a temporary in the co_await: GCC 12 destroys such a temporary twice.
  PackageHandOff handOff{std::move(feedText), item, file->path};
  const std::optional<UpdateError> installed = co_await installer_(std::move(handOff));
  co_return installed;
}

}  // namespace veskar::app
