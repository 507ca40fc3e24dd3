// The application's one gateway to bringing the tunnel service up: it learns the service's state
// at launch, publishes it for the screens, activates the service whenever the tunnel controller
// needs it (several callers share one request), and once per launch replaces a running build
// that differs from the packaged one. Main thread only.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QObject>

#include "app/runtime/published.h"
#include "app/runtime/task.h"
#include "app/system/system_extension_error.h"
#include "app/system/system_extension_upgrade.h"
#include "app/tunnel/tunnel_controller.h"
#include "platform/sysext/sysext_backend.h"

namespace veskar {

class SystemExtensionActivator final : public QObject,
                                       public SystemExtensionInstaller,
                                       private sysext::RequestDelegate {
  Q_OBJECT
 public:
  struct State {
    enum class Kind {
      denied,  // refused by the user or the system; `text` is shown
      failed,  // failed for another reason; `text` is shown
      unknown,
      notInstalled,
      activating,
      needsApproval,
      upgrading,
      activated,
    };
    Kind kind = Kind::unknown;
    std::string text;  // denied and failed only
    bool operator==(const State&) const = default;

    static State of(Kind kind) { return State{kind, {}}; }
    static State denied(std::string text) { return State{Kind::denied, std::move(text)}; }
    static State failed(std::string text) { return State{Kind::failed, std::move(text)}; }
  };

  // `embedded` is the build this package installed (nothing: never replace a running copy).
  // Delegate calls of `backend` must run on the main thread.
  SystemExtensionActivator(std::unique_ptr<sysext::Backend> backend,
                           std::optional<sysext::Version> embedded, QObject* parent = nullptr);
  ~SystemExtensionActivator() override;

  app::Published<State> state{State::of(State::Kind::unknown)};
  // The service's identifier, VESKARTunnelBundleId.
  const std::string identifier;

  // Asks for the service's state; the answer arrives later. Called once, at launch.
  void refresh();
  // Ends when the service is active, or with why not.
  QCoro::Task<std::optional<SystemExtensionError>> activateExtension();
  // The same for the tunnel controller's connect path.
  QCoro::Task<std::optional<AppError>> activate() override;
  // After a refusal: activates again, so that polkit is asked again; the state shows the answer.
  void retry();

  std::optional<sysext::Version> embeddedVersion() const { return embedded_; }
  bool activatedThisLaunch() const { return activatedThisLaunch_; }
  bool replacementCheckedThisLaunch() const { return replacementCheckedThisLaunch_; }
  bool activationInFlight() const { return activationRequest_.has_value(); }
  sysext::Backend& backend() { return *backend_; }

 Q_SIGNALS:
  // `state` moved.
  void stateChanged();

 private:
  struct Waiter {
    app::Completion done;
    std::optional<SystemExtensionError> error;
  };
  void submitActivation(std::shared_ptr<Waiter> waiter);
  // Ends the request: the service is up, or `error` says why not.
  void finish(sysext::RequestId request, std::optional<SystemExtensionError> error);
  void apply(const std::vector<sysext::ExtensionProperties>& properties);
  void setState(State next);

  sysext::ReplacementAction actionForReplacing(sysext::RequestId request,
                                               const sysext::Version& existing,
                                               const sysext::Version& replacement) override;
  void needsUserApproval(sysext::RequestId request) override;
  void didFinish(sysext::RequestId request) override;
  void didFail(sysext::RequestId request, const sysext::Error& error) override;
  void foundProperties(sysext::RequestId request,
                       std::vector<sysext::ExtensionProperties> properties) override;

  std::unique_ptr<sysext::Backend> backend_;
  std::optional<sysext::Version> embedded_;
  std::optional<sysext::RequestId> activationRequest_;
  std::vector<std::shared_ptr<Waiter>> waiters_;
  bool activatedThisLaunch_ = false;
  bool replacementCheckedThisLaunch_ = false;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace veskar
