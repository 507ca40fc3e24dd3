// In-memory certificate generation for the lab on GnuTLS's X.509 interface.
#include "lab/pki.h"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <ctime>
#include <memory>

#include "platform/ip_address.h"
#include "platform/random.h"

namespace veskar::lab {
namespace {

// Lab certificates: valid from an hour ago (clock skew between namespaces is nil, but be kind)
// for 30 days.
constexpr time_t kBackdate = 3600;
constexpr time_t kLifetime = 30 * 24 * 3600;

// Lets a unique_ptr own a GnuTLS key, so each early return below frees it without cleanup code of
// its own.
struct KeyDeleter {
  void operator()(gnutls_x509_privkey_t k) const { gnutls_x509_privkey_deinit(k); }
};
struct CrtDeleter {
  void operator()(gnutls_x509_crt_t c) const { gnutls_x509_crt_deinit(c); }
};
using Key = std::unique_ptr<std::remove_pointer_t<gnutls_x509_privkey_t>, KeyDeleter>;
using Crt = std::unique_ptr<std::remove_pointer_t<gnutls_x509_crt_t>, CrtDeleter>;

// Joins the failed step and GnuTLS's text for `rc`, giving "key init: ..." and the like.
std::string fail(const char* what, int rc) {
  return std::string(what) + ": " + gnutls_strerror(rc);
}

// Makes a fresh private key of the given type. The raw handle moves into `key` as soon as init
// succeeds, so a failed generation still frees it; `raw` stays usable beside it because `key` owns
// the same object.
Result<Key, std::string> generate_key(KeyType type) {
  gnutls_x509_privkey_t raw = nullptr;
  int rc = gnutls_x509_privkey_init(&raw);
  if (rc < 0) return err(fail("key init", rc));
  Key key(raw);
  switch (type) {
    case KeyType::EcdsaP256:
      // The bits argument carries a curve here, not a size: GNUTLS_CURVE_TO_BITS marks the number
      // as a curve id, so GnuTLS uses exactly this curve instead of choosing one by strength.
      rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
      break;
    case KeyType::EcdsaP384:
      rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP384R1), 0);
      break;
    case KeyType::Ed25519:
      rc = gnutls_x509_privkey_generate(raw, GNUTLS_PK_EDDSA_ED25519,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_ED25519), 0);
      break;
  }
  if (rc < 0) return err(fail("key generation", rc));
  return key;
}

// Builds the part that CA and server certificates share and leaves it unsigned. The caller adds
// its own extensions and signs last, because a signature covers only what is set before it. Only
// the public half of `key` goes into the certificate, so the caller must keep the key itself.
Result<Crt, std::string> new_cert(gnutls_x509_privkey_t key, const std::string& dn) {
  gnutls_x509_crt_t raw = nullptr;
  int rc = gnutls_x509_crt_init(&raw);
  if (rc < 0) return err(fail("certificate init", rc));
  Crt crt(raw);
  unsigned char serial[16];
  random_bytes(serial);
  // DER integers are signed, so a set top bit would make the number negative: a first byte of 0xC3
  // becomes 0x43, and one below 0x80 stays as it is.
  serial[0] &= 0x7f;  // a positive serial number
  const time_t now = std::time(nullptr);
  const char* bad = nullptr;
  // The chain stops at the first call that fails, which leaves that call's code in `rc` for the
  // message.
  if ((rc = gnutls_x509_crt_set_version(raw, 3)) < 0 ||
      (rc = gnutls_x509_crt_set_serial(raw, serial, sizeof serial)) < 0 ||
      (rc = gnutls_x509_crt_set_activation_time(raw, now - kBackdate)) < 0 ||
      (rc = gnutls_x509_crt_set_expiration_time(raw, now + kLifetime)) < 0 ||
      (rc = gnutls_x509_crt_set_dn(raw, dn.c_str(), &bad)) < 0 ||
      (rc = gnutls_x509_crt_set_key(raw, key)) < 0) {
    return err(fail("certificate fields", rc));
  }
  // The id is a hash of the public key, so this must come after set_key. `id_size` goes in as the
  // room available and comes back as the length used, 20 bytes for SHA-1.
  unsigned char id[64];
  size_t id_size = sizeof id;
  if ((rc = gnutls_x509_crt_get_key_id(raw, GNUTLS_KEYID_USE_SHA1, id, &id_size)) < 0 ||
      (rc = gnutls_x509_crt_set_subject_key_id(raw, id, id_size)) < 0) {
    return err(fail("subject key id", rc));
  }
  return crt;
}

// Gives an empty string when the export fails, and callers test for that. GnuTLS allocates
// `out.data`, so it is copied and then released with gnutls_free.
std::string pem_of(gnutls_x509_crt_t crt) {
  gnutls_datum_t out{};
  if (gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_PEM, &out) < 0) return {};
  std::string pem(reinterpret_cast<char*>(out.data), out.size);
  gnutls_free(out.data);
  return pem;
}

// Exports the key as unencrypted PKCS#8, with no password, and returns it as a SecretString. An
// empty result means failure, as with the certificate overload.
SecretString pem_of(gnutls_x509_privkey_t key) {
  gnutls_datum_t out{};
  if (gnutls_x509_privkey_export2_pkcs8(key, GNUTLS_X509_FMT_PEM, nullptr, GNUTLS_PKCS_PLAIN,
                                        &out) < 0) {
    return {};
  }
  SecretString pem(std::string_view(reinterpret_cast<char*>(out.data), out.size));
  // Wipe before freeing: the buffer holds the private key in plain text, and freed heap memory
  // keeps its contents until it is reused.
  secure_zero(out.data, out.size);
  gnutls_free(out.data);
  return pem;
}

// Turns a PEM pair back into handles for signing. The key is parsed only when the certificate was,
// so `rc` describes the first failure.
Result<std::pair<Crt, Key>, std::string> import(const std::string& cert_pem,
                                                const SecretString& key_pem) {
  gnutls_x509_crt_t c = nullptr;
  gnutls_x509_privkey_t k = nullptr;
  gnutls_x509_crt_init(&c);
  gnutls_x509_privkey_init(&k);
  Crt crt(c);
  Key key(k);
  // The datums borrow the strings' memory and copy nothing, so both strings must outlive the
  // import calls. The const_cast is there because gnutls_datum_t has a non-const pointer;
  // importing only reads through it.
  gnutls_datum_t cd{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                    static_cast<unsigned>(cert_pem.size())};
  gnutls_datum_t kd{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.reveal().data())),
                    static_cast<unsigned>(key_pem.size())};
  int rc = gnutls_x509_crt_import(c, &cd, GNUTLS_X509_FMT_PEM);
  if (rc >= 0) rc = gnutls_x509_privkey_import(k, &kd, GNUTLS_X509_FMT_PEM);
  if (rc < 0) return err(fail("CA import", rc));
  return std::make_pair(std::move(crt), std::move(key));
}

}  // namespace

// Makes the key and the certificate, signs the certificate with its own key, then keeps both as
// PEM only. The handles are freed on return, and issue_server() parses the text again.
Result<TestCa, std::string> TestCa::create(const std::string& common_name, KeyType type) {
  auto key = generate_key(type);
  if (!key) return err(key.error());
  auto crt = new_cert(key->get(), "CN=" + common_name);
  if (!crt) return err(crt.error());
  int rc;
  // The 1 marks a certificate authority and -1 sets no path length limit. Signing comes last so
  // that both extensions are under the signature; the certificate is passed as its own issuer,
  // which makes it self-signed.
  if ((rc = gnutls_x509_crt_set_basic_constraints(crt->get(), 1, -1)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt->get(),
                                          GNUTLS_KEY_KEY_CERT_SIGN | GNUTLS_KEY_CRL_SIGN)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt->get(), crt->get(), key->get(), GNUTLS_DIG_SHA256, 0)) < 0) {
    return err(fail("CA signing", rc));
  }
  TestCa ca;
  ca.cert_pem_ = pem_of(crt->get());
  ca.key_pem_ = pem_of(key->get());
  if (ca.cert_pem_.empty() || ca.key_pem_.empty()) return err(std::string("CA export failed"));
  return ca;
}

// The import is a check that both texts parse; its handles are dropped and the texts are kept. It
// has to run before the moves, which empty the parameters.
Result<TestCa, std::string> TestCa::from_pem(std::string cert_pem, SecretString key_pem) {
  auto imported = import(cert_pem, key_pem);
  if (!imported) return err(imported.error());
  TestCa ca;
  ca.cert_pem_ = std::move(cert_pem);
  ca.key_pem_ = std::move(key_pem);
  return ca;
}

// Each call parses the CA again and makes a new key, so the CA object is unchanged and two calls
// never share a handle.
Result<ServerIdentity, std::string> TestCa::issue_server(
    const std::vector<std::string>& dns_names, const std::vector<std::string>& ip_addresses,
    KeyType type) const {
  auto issuer = import(cert_pem_, key_pem_);
  if (!issuer) return err(issuer.error());
  auto key = generate_key(type);
  if (!key) return err(key.error());
  // With no DNS names, as for a relay reached by IP address only, the subject gets a fixed name.
  const std::string cn = dns_names.empty() ? "lab relay" : dns_names.front();
  auto crt = new_cert(key->get(), "CN=" + cn);
  if (!crt) return err(crt.error());
  int rc = 0;
  for (const auto& name : dns_names) {
    // APPEND adds to the names already set, so each pass of the loop keeps the ones before it.
    rc = gnutls_x509_crt_set_subject_alt_name(crt->get(), GNUTLS_SAN_DNSNAME, name.data(),
                                              static_cast<unsigned>(name.size()),
                                              GNUTLS_FSAN_APPEND);
    if (rc < 0) return err(fail("DNS name", rc));
  }
  for (const auto& text : ip_addresses) {
    auto ip = IpAddress::parse(text);
    if (!ip) return err("not an IP address: " + text);
    auto bytes = ip->bytes();
    rc = gnutls_x509_crt_set_subject_alt_name(crt->get(), GNUTLS_SAN_IPADDRESS, bytes.data(),
                                              static_cast<unsigned>(bytes.size()),
                                              GNUTLS_FSAN_APPEND);
    if (rc < 0) return err(fail("IP address", rc));
  }
  unsigned char id[64];
  size_t id_size = sizeof id;
  // The 0 marks a leaf that cannot issue certificates. The issuer's subject key id is copied in as
  // the authority key id, which links the leaf to its CA; a CA loaded by from_pem() without such
  // an id fails here. Signing with the issuer's key stays last.
  if ((rc = gnutls_x509_crt_set_basic_constraints(crt->get(), 0, -1)) < 0 ||
      (rc = gnutls_x509_crt_set_key_usage(crt->get(), GNUTLS_KEY_DIGITAL_SIGNATURE)) < 0 ||
      (rc = gnutls_x509_crt_set_key_purpose_oid(crt->get(), GNUTLS_KP_TLS_WWW_SERVER, 0)) < 0 ||
      (rc = gnutls_x509_crt_get_subject_key_id(issuer->first.get(), id, &id_size, nullptr)) < 0 ||
      (rc = gnutls_x509_crt_set_authority_key_id(crt->get(), id, id_size)) < 0 ||
      (rc = gnutls_x509_crt_sign2(crt->get(), issuer->first.get(), issuer->second.get(),
                                  GNUTLS_DIG_SHA256, 0)) < 0) {
    return err(fail("server certificate", rc));
  }
  ServerIdentity out{pem_of(crt->get()), pem_of(key->get())};
  if (out.cert_pem.empty() || out.key_pem.empty()) return err(std::string("export failed"));
  return out;
}

}  // namespace veskar::lab
