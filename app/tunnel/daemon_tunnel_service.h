// The tunnel service as the application reaches it: the daemon's control socket through the
// client library, every answer and event delivered on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app/tunnel/tunnel_service.h"
#include "platform/ne/client.h"

namespace veskar {

class DaemonTunnelService final : public TunnelService {
  Q_OBJECT
 public:
  explicit DaemonTunnelService(std::filesystem::path socket = ne::control_socket_path(),
                               QObject* parent = nullptr);
  ~DaemonTunnelService() override;

  QCoro::Task<Profiles> loadProfiles() override;
  QCoro::Task<Profiles> loadProxyProfiles() override;
  QCoro::Task<Result<ne::Profile, ne::Error>> saveProfile(ne::Profile profile) override;
  QCoro::Task<std::optional<ne::Error>> removeProfile(std::string identifier) override;
  QCoro::Task<std::optional<ne::Error>> startSession(
      std::string identifier, std::optional<ValueDictionary> options) override;
  QCoro::Task<std::optional<ne::Error>> stopSession(std::string identifier) override;
  QCoro::Task<Reply> sendProviderMessage(std::string identifier, Bytes message) override;
  ne::Status status(const std::string& identifier) const override;

 private:
  void onEvent(const ne::Event& event);
  QCoro::Task<> refreshStatus(std::string identifier);
  QCoro::Task<Profiles> loadKind(ne::ProfileKind kind);

  std::unique_ptr<ne::Client> client_;
  std::map<std::string, ne::Status> statuses_;
  // Status events seen per profile: a status answer that crossed a newer event is stale.
  std::map<std::string, std::uint64_t> statusEvents_;
};

}  // namespace veskar
