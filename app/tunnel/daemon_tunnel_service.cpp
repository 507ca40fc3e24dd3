// Client-library completions turned into main-thread task results.
#include "app/tunnel/daemon_tunnel_service.h"

#include <QPointer>

#include "app/runtime/task.h"

namespace veskar {

namespace {

// One answer of the client library, handed from its completion to the waiting task.
template <class T>
struct Pending {
  // Empty until the answer arrives, so it may be read only after done.wait() has returned.
  std::optional<T> value;
  app::Completion done;
  void set(T answer) {
    // The value is stored before finish(), because the task that wakes up reads it at once.
    value = std::move(answer);
    done.finish();
  }
};

template <class T>
std::function<void(T)> deliverTo(std::shared_ptr<Pending<T>> pending) {
  // The callback holds its own share of pending, so the answer has a place to go even if the
  // waiting task has been destroyed meanwhile.
  return [pending](T answer) { pending->set(std::move(answer)); };
}

}  // namespace

DaemonTunnelService::DaemonTunnelService(std::filesystem::path socket, QObject* parent)
    : TunnelService() {
  setParent(parent);
  // The client gets app::post as its way to run callbacks, which is what brings answers and events
  // to the main thread. The maps below are used without a lock on that ground.
  client_ = std::make_unique<ne::Client>(
      [](std::function<void()> block) { app::post(std::move(block)); }, std::move(socket));
  // An event can still be queued when the service is destroyed. The QPointer is null by then and
  // the event is dropped.
  QPointer<DaemonTunnelService> self(this);
  client_->subscribe([self](const ne::Event& event) {
    if (self) self->onEvent(event);
  });
}

DaemonTunnelService::~DaemonTunnelService() = default;

void DaemonTunnelService::onEvent(const ne::Event& event) {
  switch (event.kind) {
    case ne::Event::Kind::status:
      // Counter and status are both updated before the signal, so a slot that calls status() sees
      // the new value.
      ++statusEvents_[event.profile];
      statuses_[event.profile] = event.status.status;
      Q_EMIT statusChanged(QString::fromStdString(event.profile));
      break;
    case ne::Event::Kind::configuration:
      Q_EMIT configurationChanged();
      break;
    case ne::Event::Kind::notify:
      break;
  }
}

// The identifier is taken by value: the coroutine uses it after its suspension, when a caller's
// reference might no longer be valid.
QCoro::Task<> DaemonTunnelService::refreshStatus(std::string identifier) {
  using Answer = Result<ne::SessionStatus, ne::Error>;
  auto pending = std::make_shared<Pending<Answer>>();
  // Read before the request goes out. If it is 3 here and 4 after the wait, an event overtook the
  // answer and the answer is dropped. A profile not seen before starts at 0.
  const std::uint64_t eventsBefore = statusEvents_[identifier];
  client_->sessionStatus(identifier, deliverTo(pending));
  co_await pending->done.wait();
  // A failed query leaves the last known status in place and emits nothing.
  if (!pending->value->ok()) co_return;
  // An event that came while the answer was on its way is newer: a session that connected in
  // that moment must not be put back to connecting.
  if (statusEvents_[identifier] != eventsBefore) co_return;
  const ne::Status status = pending->value->value().status;
  if (statuses_[identifier] == status) co_return;
  statuses_[identifier] = status;
  Q_EMIT statusChanged(QString::fromStdString(identifier));
}

QCoro::Task<TunnelService::Profiles> DaemonTunnelService::loadProfiles() {
  return loadKind(ne::ProfileKind::packetTunnel);
}

QCoro::Task<TunnelService::Profiles> DaemonTunnelService::loadProxyProfiles() {
  return loadKind(ne::ProfileKind::transparentProxy);
}

QCoro::Task<std::optional<ne::Error>> DaemonTunnelService::removeProfile(std::string identifier) {
  auto pending = std::make_shared<Pending<std::optional<ne::Error>>>();
  client_->removeProfile(identifier, deliverTo(pending));
  co_await pending->done.wait();
  co_return *pending->value;
}

QCoro::Task<TunnelService::Profiles> DaemonTunnelService::loadKind(ne::ProfileKind kind) {
  auto pending = std::make_shared<Pending<Profiles>>();
  client_->loadProfiles(kind, deliverTo(pending));
  co_await pending->done.wait();
  Profiles loaded = std::move(*pending->value);
  if (loaded.ok()) {
    // The statuses are fetched one after another before the list is returned, so a caller can ask
    // status() right away. The loop's reference stays valid across each wait because loaded lives
    // in the coroutine's frame.
    for (const auto& profile : loaded.value()) co_await refreshStatus(profile.identifier);
  }
  co_return loaded;
}

QCoro::Task<Result<ne::Profile, ne::Error>> DaemonTunnelService::saveProfile(ne::Profile profile) {
  using Answer = Result<ne::Profile, ne::Error>;
  auto pending = std::make_shared<Pending<Answer>>();
  client_->saveProfile(profile, deliverTo(pending));
  co_await pending->done.wait();
  Answer saved = std::move(*pending->value);
  // A profile that already has a status is kept current by events; just a newly saved one needs to
  // be asked about.
  if (saved.ok() && !statuses_.contains(saved.value().identifier)) {
    co_await refreshStatus(saved.value().identifier);
  }
  co_return saved;
}

QCoro::Task<std::optional<ne::Error>> DaemonTunnelService::startSession(
    std::string identifier, std::optional<ValueDictionary> options) {
  auto pending = std::make_shared<Pending<std::optional<ne::Error>>>();
  // The answer covers the request alone. The session's way to connected is reported through
  // onEvent and statusChanged.
  client_->startSession(identifier, std::move(options), deliverTo(pending));
  co_await pending->done.wait();
  co_return *pending->value;
}

QCoro::Task<std::optional<ne::Error>> DaemonTunnelService::stopSession(std::string identifier) {
  auto pending = std::make_shared<Pending<std::optional<ne::Error>>>();
  client_->stopSession(identifier, deliverTo(pending));
  co_await pending->done.wait();
  co_return *pending->value;
}

QCoro::Task<TunnelService::Reply> DaemonTunnelService::sendProviderMessage(std::string identifier,
                                                                           Bytes message) {
  auto pending = std::make_shared<Pending<Reply>>();
  client_->sendProviderMessage(identifier, std::move(message), deliverTo(pending));
  co_await pending->done.wait();
  // Moved out, since nobody reads pending again after this.
  co_return std::move(*pending->value);
}

ne::Status DaemonTunnelService::status(const std::string& identifier) const {
  // find() adds no entry for an unknown identifier. An added one would make saveProfile take the
  // profile as known and skip its first status query.
  auto it = statuses_.find(identifier);
  return it == statuses_.end() ? ne::Status::invalid : it->second;
}

}  // namespace veskar
