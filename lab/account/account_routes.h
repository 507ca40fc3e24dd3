// The routes of the lab account service under v1/: the checks a real service makes on every
// request (Accept, Content-Type only with a body, a bearer where one is needed and none where
// it must not be), then accounts, devices, recovery e-mail, token issuance and the directory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/records.h"
#include "lab/account/account_book.h"
#include "lab/account/http_message.h"
#include "trust/testing/directory_signer.h"
#include "trust/testing/test_issuer.h"

namespace veskar::lab {

struct DirectoryOptions {
  std::vector<Relay> relays;
  std::uint64_t serial = 1;
  // Fixed expiry (seconds since 1970); 0: `lifetime` seconds after each fetch.
  std::uint64_t expires_at = 0;
  std::uint64_t lifetime = 86400;
};

struct IssuerOptions {
  // Last second of use published for the issuer key; past it the service answers key_expired.
  std::uint64_t not_after = testing::TestIssuer::kFarFuture;
};

class AccountRoutes {
 public:
  AccountRoutes(std::shared_ptr<AccountBook> book,
                std::shared_ptr<const testing::TestIssuer> issuer, IssuerOptions issuer_options,
                std::shared_ptr<const testing::DirectorySigner> signer, DirectoryOptions directory,
                std::function<std::uint64_t()> now);

  HttpResponse handle(const HttpRequest& request) const;

  // The issuer key records the directory publishes (and the relay checks tokens against).
  std::vector<IssuerKey> issuer_keys() const;
  // The directory payload JSON as signed now.
  std::string directory_payload() const;

 private:
  HttpResponse tokens(const LabDevice& device, const std::string& body) const;

  std::shared_ptr<AccountBook> book_;
  std::shared_ptr<const testing::TestIssuer> issuer_;
  IssuerOptions issuer_options_;
  std::shared_ptr<const testing::DirectorySigner> signer_;
  DirectoryOptions directory_;
  std::function<std::uint64_t()> now_;
};

// Reads a relay list file: a JSON array of relays in the directory's form.
Result<std::vector<Relay>, std::string> read_relay_list(std::string_view json);

}  // namespace veskar::lab
