// Activation requests, their shared waiters and the state they publish.
#include "app/system/system_extension_activator.h"

#include "platform/info.h"

namespace veskar {

namespace {

std::string tunnelBundleId() {
  return info::string_value("VESKARTunnelBundleId").value_or("");
}

}  // namespace

SystemExtensionActivator::SystemExtensionActivator(std::unique_ptr<sysext::Backend> backend,
                                                   std::optional<sysext::Version> embedded,
                                                   QObject* parent)
    : QObject(parent),
      identifier(tunnelBundleId()),
      backend_(std::move(backend)),
      embedded_(std::move(embedded)) {}

// Spawned tasks hold their own copy of this flag and check it before first touching the activator.
SystemExtensionActivator::~SystemExtensionActivator() {
  *alive_ = false;
}

void SystemExtensionActivator::setState(State next) {
  state = std::move(next);
  Q_EMIT stateChanged();
}

// The answer comes back through foundProperties(), which hands it to apply().
void SystemExtensionActivator::refresh() {
  backend_->submitPropertiesRequest(*this);
}

// After one success in this launch it returns at once. Otherwise the waiter is shared between this
// coroutine and the list, and finish() fills in its error before waking it.
QCoro::Task<std::optional<SystemExtensionError>> SystemExtensionActivator::activateExtension() {
  if (activatedThisLaunch_) co_return std::nullopt;
  auto waiter = std::make_shared<Waiter>();
  submitActivation(waiter);
  co_await waiter->done.wait();
  co_return waiter->error;
}

QCoro::Task<std::optional<AppError>> SystemExtensionActivator::activate() {
  auto failure = co_await activateExtension();
  if (!failure) co_return std::nullopt;
  co_return failure->appError();
}

void SystemExtensionActivator::submitActivation(std::shared_ptr<Waiter> waiter) {
  waiters_.push_back(std::move(waiter));
  // A request is already running, so the caller just joins its waiters and gets the same result.
  if (activationRequest_) return;
  // A pending approval stays published; showing activating would hide that the user still has to
  // act.
  if (state.get().kind != State::Kind::needsApproval) setState(State::of(State::Kind::activating));
  activationRequest_ = backend_->submitActivationRequest(*this);
}

void SystemExtensionActivator::finish(sysext::RequestId request,
                                      std::optional<SystemExtensionError> error) {
  // Results of any request but the current one are ignored.
  if (!activationRequest_ || *activationRequest_ != request) return;
  // Request and waiters are cleared before the state is published, so a new activation begun in
  // response gets its own list and does not alter the one walked below.
  activationRequest_.reset();
  auto waiters = std::exchange(waiters_, {});
  if (error) {
    setState(error->kind == SystemExtensionError::Kind::denied
                 ? State::denied(error->errorDescription())
                 : State::failed(error->errorDescription()));
    for (auto& w : waiters) w->error = error;
  } else {
    setState(State::of(State::Kind::activated));
    activatedThisLaunch_ = true;
  }
  for (auto& w : waiters) w->done.finish();
}

// Picks one state from all copies, in falling priority: enabled, awaiting approval, present but
// neither, none. Does nothing during an activation, whose own callbacks set the state.
void SystemExtensionActivator::apply(const std::vector<sysext::ExtensionProperties>& properties) {
  if (activationRequest_) return;
  std::vector<sysext::ExtensionProperties> remaining;
  for (const auto& p : properties) {
    // A copy being uninstalled counts as absent: if it is the only one, the state becomes
    // notInstalled.
    if (!p.uninstalling) remaining.push_back(p);
  }
  std::vector<sysext::Version> enabled;
  bool anyEnabled = false;
  bool anyAwaiting = false;
  for (const auto& p : remaining) {
    if (p.enabled) {
      anyEnabled = true;
      // A copy that cannot say its build is never taken for a different one.
      if (p.version) enabled.push_back(*p.version);
    }
    anyAwaiting = anyAwaiting || p.awaitingUserApproval;
  }
  if (anyEnabled) {
    setState(State::of(State::Kind::activated));
    if (replacementCheckedThisLaunch_) return;
    // Set before the check, so repeated refreshes cannot start the replacement again, even if it
    // was not needed or failed.
    replacementCheckedThisLaunch_ = true;
    if (!SystemExtensionUpgrade::isNeeded(enabled, embedded_)) return;
    app::spawn([this, alive = alive_](app::CancelToken) -> QCoro::Task<> {
      if (!*alive) co_return;
      auto ignored = co_await activateExtension();
      (void)ignored;
    });
  } else if (anyAwaiting) {
    setState(State::of(State::Kind::needsApproval));
  } else if (!remaining.empty()) {
    // A copy remains, but it is neither enabled nor awaiting approval, which is taken as a
    // refusal.
    setState(State::denied(SystemExtensionText::denied));
  } else {
    setState(State::of(State::Kind::notInstalled));
  }
}

// Does nothing while a request is running. The returned error is dropped because finish() has
// already published it as the state.
void SystemExtensionActivator::retry() {
  if (activationRequest_) return;
  app::spawn([this, alive = alive_](app::CancelToken) -> QCoro::Task<> {
    if (!*alive) co_return;
    auto ignored = co_await activateExtension();
    (void)ignored;
  });
}

sysext::ReplacementAction SystemExtensionActivator::actionForReplacing(
    sysext::RequestId, const sysext::Version& existing, const sysext::Version& replacement) {
  // A different build alone is enough to show upgrading. With both fields equal the copy is still
  // replaced, but the state stays as it was.
  if (existing.build != replacement.build || existing.shortVersion != replacement.shortVersion) {
    setState(State::of(State::Kind::upgrading));
  }
  return sysext::ReplacementAction::replace;
}

// The request remains open, so its waiters stay suspended until didFinish() or didFail().
void SystemExtensionActivator::needsUserApproval(sysext::RequestId) {
  setState(State::of(State::Kind::needsApproval));
}

void SystemExtensionActivator::didFinish(sysext::RequestId request) {
  finish(request, std::nullopt);
}

void SystemExtensionActivator::didFail(sysext::RequestId request, const sysext::Error& error) {
  finish(request, SystemExtensionError::from(error));
}

void SystemExtensionActivator::foundProperties(
    sysext::RequestId, std::vector<sysext::ExtensionProperties> properties) {
  apply(properties);
}

}  // namespace veskar
