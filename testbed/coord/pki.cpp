/*
 * Issues X.509 certificates with OpenSSL and hands them around as PEM text. The public issuing
 * functions differ only in issuer, name and extensions, and all end in Make, which creates a new
 * key pair, fills in the certificate and signs it with the issuer's key or, for a root, its own.
 * The issuer is parsed from its PEM again for each certificate, so nothing is kept between calls.
 * Failures to create a key, read the issuer or sign come back as an error in the Result.
 */
#include "pki.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <ctime>
#include <memory>

namespace velmor::coord {

namespace {

using PKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

base::Error SslError(std::string_view what) { return base::Error::New(fmt::format("coord pki: {} failed", what)); }

// The BIO owns the buffer that data points to, so the text is copied into the string before the
// BIO is freed on return.
std::string ToPEM(X509* x) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), x);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

// No cipher or passphrase is given, so the key comes out as unencrypted PEM. Whoever stores it has
// to restrict access, as the coordination server does with mode 0600.
std::string KeyToPEM(EVP_PKEY* k) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), k, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, std::size_t(n));
}

// The BIO reads pem in place without copying it, which is fine as parsing ends before the return.
// Unreadable text gives a null pointer, which Make tests for.
PKey ParseKey(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  return PKey(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
}

Cert ParseCert(const std::string& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
}

// value is in OpenSSL's configuration syntax, where a leading "critical," marks the extension
// critical. The context supplies both certificates: "hash" is computed from the subject's public
// key, and "keyid:always" takes the issuer's key identifier. X509_add_ext stores a copy, so ext is
// freed here.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str())) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
}

bool IsIP(const std::string& s) {
  unsigned char buf[16];
  return inet_pton(AF_INET, s.c_str(), buf) == 1 || inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// Builds and signs one certificate; `issuer` null means self-signed.
base::Result<CertKey> Make(const std::string& cn, const CertKey* issuer, std::chrono::system_clock::time_point notBefore,
                           std::chrono::seconds validity, const std::vector<std::pair<int, std::string>>& exts) {
  PKey key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  if (!key) return SslError("key generation");
  Cert cert(X509_new(), X509_free);
  // The field holds the version minus one, so 2 means X.509 v3, the version that allows
  // extensions.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear the number needs no leading zero byte to stay positive in DER, so it
  // fits 16 bytes: a first byte of 0xf3 becomes 0x73.
  serial[0] &= 0x7f;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> bn(BN_bin2bn(serial, sizeof serial, nullptr), BN_free);
  BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get()));
  char* hex = BN_bn2hex(bn.get());
  std::string serialHex = hex;
  OPENSSL_free(hex);
  for (char& c : serialHex) c = char(std::tolower(static_cast<unsigned char>(c)));

  std::time_t nb = std::chrono::system_clock::to_time_t(notBefore);
  // Counted in whole seconds from notBefore, not from now: a server certificate dated an hour back
  // with 365 days of validity ends 364 days and 23 hours after it was issued.
  std::time_t na = nb + validity.count();
  ASN1_TIME_set(X509_getm_notBefore(cert.get()), nb);
  ASN1_TIME_set(X509_getm_notAfter(cert.get()), na);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Has to be set before the extensions, as the subject key identifier is a hash of this key.
  X509_set_pubkey(cert.get(), key.get());

  Cert issuerCert(nullptr, X509_free);
  PKey issuerKey(nullptr, EVP_PKEY_free);
  if (issuer != nullptr) {
    issuerCert = ParseCert(issuer->certPEM);
    issuerKey = ParseKey(issuer->keyPEM);
    if (!issuerCert || !issuerKey) return SslError("reading the CA");
    X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert.get()));
  } else {
    // The name is copied, so the subject must already be complete for issuer and subject to match.
    X509_set_issuer_name(cert.get(), name);
  }
  X509* signer = issuer != nullptr ? issuerCert.get() : cert.get();
  AddExt(cert.get(), signer, NID_subject_key_identifier, "hash");
  // Needs a key identifier in the issuer, which Make gives to every certificate, CAs included.
  if (issuer != nullptr) AddExt(cert.get(), signer, NID_authority_key_identifier, "keyid:always");
  for (const auto& [nid, value] : exts) AddExt(cert.get(), signer, nid, value);
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(cert.get(), issuer != nullptr ? issuerKey.get() : key.get(), EVP_sha256()) == 0) return SslError("signing");

  CertKey out;
  out.certPEM = ToPEM(cert.get());
  out.keyPEM = KeyToPEM(key.get());
  out.serial = serialHex;
  // Taken from the truncated seconds, so these times equal those in the certificate.
  out.notBefore = std::chrono::system_clock::from_time_t(nb);
  out.notAfter = std::chrono::system_clock::from_time_t(na);
  return out;
}

}  // namespace

base::Result<CertKey> NewCA(const std::string& commonName, std::chrono::system_clock::time_point notBefore,
                            std::chrono::seconds validity) {
  return Make(commonName, nullptr, notBefore, validity,
              {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
}

// Only the new certificate is in the result. The parent's is not appended, so a caller that
// presents a chain has to join them itself.
base::Result<CertKey> IssueIntermediateCA(const CertKey& parent, const std::string& commonName,
                                          std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity) {
  return Make(commonName, &parent, notBefore, validity,
              {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
}

base::Result<CertKey> IssueServerCert(const CertKey& ca, const std::vector<std::string>& names,
                                      std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity) {
  std::string san;
  for (const auto& n : names) {
    if (!san.empty()) san += ",";
    san += (IsIP(n) ? "IP:" : "DNS:") + n;
  }
  // digitalSignature is enough for an EC key, which signs in the TLS handshake and does not
  // encrypt.
  std::vector<std::pair<int, std::string>> exts = {{NID_basic_constraints, "critical,CA:FALSE"},
                                                   {NID_key_usage, "critical,digitalSignature"},
                                                   {NID_ext_key_usage, "serverAuth"}};
  if (!san.empty()) exts.emplace_back(NID_subject_alt_name, san);
  return Make(names.empty() ? "coord" : names.front(), &ca, notBefore, validity, exts);
}

base::Result<CertKey> IssueClientCert(const CertKey& ca, const std::string& commonName,
                                      std::chrono::system_clock::time_point notBefore, std::chrono::seconds validity) {
  return Make(commonName, &ca, notBefore, validity,
              {{NID_basic_constraints, "critical,CA:FALSE"},
               {NID_key_usage, "critical,digitalSignature"},
               {NID_ext_key_usage, "clientAuth"}});
}

std::string RFC3339UTC(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, so concurrent calls do not share a buffer. Fractions of a second
  // are dropped.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace velmor::coord
