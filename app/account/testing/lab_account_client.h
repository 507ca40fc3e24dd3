// The application's side of a lab account service in tests: an HTTP client that trusts the
// service's CA, and account settings pointing at its URL with its directory key.
#pragma once

#include <QSslCertificate>
#include <filesystem>
#include <memory>
#include <string>

#include "app/account/account_config.h"
#include "app/account/qt_http_client.h"
#include "lab/account/account_service.h"
#include "platform/base64.h"
#include "platform/result.h"

namespace veskar::testing {

struct LabAccountClient {
  std::shared_ptr<QtHttpClient> http;
  AccountConfig config;
};

inline LabAccountClient labAccountClient(const lab::AccountService& service) {
  LabAccountClient client;
  client.http = std::make_shared<QtHttpClient>(
      QSslCertificate::fromData(QByteArray::fromStdString(service.ca_pem())));
  client.config.baseURL = QUrl(QString::fromStdString(service.base_url()));
  if (auto key = base64_decode(service.directory_public_key())) {
    client.config.directoryPublicKey =
        QByteArray(reinterpret_cast<const char*>(key->data()), static_cast<qsizetype>(key->size()));
  }
  return client;
}

// A lab account service of its own, with the client for it.
struct LabAccount {
  std::unique_ptr<lab::AccountService> service;
  LabAccountClient client;
};

// Starts one keeping its state under `stateDir`, with `deviceSlots` devices per account.
inline Result<LabAccount, std::string> startLabAccount(const std::filesystem::path& stateDir,
                                                       std::uint32_t deviceSlots) {
  lab::AccountServiceOptions options;
  options.state_dir = stateDir;
  options.device_slots = deviceSlots;
  auto started = lab::AccountService::start(options);
  if (!started.ok()) return err(std::move(started).error());
  LabAccount lab{std::move(started).value(), {}};
  lab.client = labAccountClient(*lab.service);
  return lab;
}

}  // namespace veskar::testing
