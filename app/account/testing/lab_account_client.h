// The application's side of a lab account service in tests: an HTTP client that trusts the
// service's CA, and account settings pointing at its URL with its directory key.
#pragma once

#include <QSslCertificate>
#include <memory>

#include "app/account/account_config.h"
#include "app/account/qt_http_client.h"
#include "lab/account/account_service.h"
#include "platform/base64.h"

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

}  // namespace veskar::testing
