// A throw-away certificate authority and server certificates for the lab, made in memory with
// GnuTLS at test or demo time: no private key is ever kept in the repository.
#pragma once

#include <string>
#include <vector>

#include "platform/result.h"
#include "platform/secret.h"

namespace veskar::lab {

enum class KeyType { EcdsaP256, EcdsaP384, Ed25519 };

struct ServerIdentity {
  std::string cert_pem;  // leaf certificate
  SecretString key_pem;
};

class TestCa {
 public:
  // A self-signed CA with the given common name.
  static Result<TestCa, std::string> create(const std::string& common_name,
                                            KeyType key = KeyType::EcdsaP256);

  // A CA kept from an earlier run; fails when the two do not import.
  static Result<TestCa, std::string> from_pem(std::string cert_pem, SecretString key_pem);

  const std::string& cert_pem() const { return cert_pem_; }
  const SecretString& key_pem() const { return key_pem_; }

  // A server certificate for the DNS names and IP addresses (text form) given.
  Result<ServerIdentity, std::string> issue_server(const std::vector<std::string>& dns_names,
                                                   const std::vector<std::string>& ip_addresses,
                                                   KeyType key = KeyType::EcdsaP256) const;

 private:
  std::string cert_pem_;
  SecretString key_pem_;
};

}  // namespace veskar::lab
