/*
 * Builds, signs and converts certificates through OpenSSL, holding what it makes in owning
 * pointers so that a throw halfway frees it. A certificate passes through NewCertificate, then
 * AddExtension, then SignCertificate, in that order, because the signature covers the fields set
 * before it. The writers fill a memory BIO and throw on failure, while the PEM readers answer null
 * and clear the error queue themselves.
 */
#include "tls/X509Objects.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace tarvo::tls {

namespace {

using TExtPtr = std::unique_ptr<X509_EXTENSION, TOpenSSLFree<X509_EXTENSION_free>>;

// The text is copied because data points into the BIO's own buffer, which goes when the caller's
// BIO is freed.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

std::chrono::system_clock::time_point TimePoint(const ASN1_TIME* time) {
  struct tm parts {};
  // ASN1_TIME_to_tm reads null as the current time, so a missing field is refused here instead of
  // passing for now.
  if (time == nullptr || ASN1_TIME_to_tm(time, &parts) != 1)
    FailOpenSSL("Could not read the certificate's validity.");
  // The parts are in UTC, and timegm takes them so; mktime would shift them by the local time
  // zone.
  return std::chrono::system_clock::from_time_t(timegm(&parts));
}

}  // namespace

void FailOpenSSL(const std::string& what) {
  // Entries left in the queue could be taken for the failure of a later, unrelated OpenSSL call on
  // this thread.
  ERR_clear_error();
  throw std::runtime_error(what);
}

TPKeyPtr MakeP256Key() {
  TPKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) FailOpenSSL("Could not make the private key.");
  return key;
}

TX509Ptr NewCertificate(const std::string& commonName, EVP_PKEY* key,
                        std::chrono::seconds validFor) {
  TX509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    FailOpenSSL("Could not make the certificate.");

  std::unique_ptr<BIGNUM, TOpenSSLFree<BN_free>> serial(BN_new());
  // A 159-bit number fits 20 octets with the sign bit clear; 160 bits could set it, and DER would
  // then need a 21st octet to keep the number positive.
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    FailOpenSSL("Could not make the certificate.");

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(commonName.c_str()), -1,
                                 -1, 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), static_cast<long>(validFor.count())) ==
          nullptr ||
      X509_set_pubkey(cert.get(), key) != 1)
    FailOpenSSL("Could not make the certificate.");
  return cert;
}

void AddExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  // v3 starts uninitialised and the two calls fill different parts of it: this one says there is
  // no configuration database, the next names the certificates.
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, issuer, cert, nullptr, nullptr, 0);
  TExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    FailOpenSSL("Could not add a certificate extension.");
}

void SignCertificate(X509* cert, X509* issuer, EVP_PKEY* issuerKey) {
  // The issuer's name is part of the signed bytes and has to be in place first. X509_sign returns
  // the signature's size, so 0 is its failure.
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer)) != 1 ||
      X509_sign(cert, issuerKey, EVP_sha256()) == 0)
    FailOpenSSL("Could not sign the certificate.");
}

std::string CertificatePem(X509* cert) {
  TBioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1)
    FailOpenSSL("Could not encode the certificate.");
  return BioText(bio.get());
}

std::string PrivateKeyPem(EVP_PKEY* key, const std::string& password) {
  TBioPtr bio(BIO_new(BIO_s_mem()));
  // Without a callback PEM_write_bio_PrivateKey takes the last argument as the password.
  void* pass = const_cast<char*>(password.c_str());
  const EVP_CIPHER* cipher = password.empty() ? nullptr : EVP_aes_256_cbc();
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, cipher, nullptr, 0, nullptr,
                                       password.empty() ? nullptr : pass) != 1)
    FailOpenSSL("Could not encode the private key.");
  return BioText(bio.get());
}

TX509Ptr ReadCertificatePem(const std::string& pem) {
  TBioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  TX509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

TX509Ptr ReadCertificateFile(const std::filesystem::path& path) {
  TBioPtr bio(BIO_new_file(path.c_str(), "r"));
  TX509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  ERR_clear_error();
  return cert;
}

TPKeyPtr ReadPrivateKeyFile(const std::filesystem::path& path, const std::string& password) {
  TBioPtr bio(BIO_new_file(path.c_str(), "r"));
  void* pass = const_cast<char*>(password.c_str());
  // The password pointer is not null even for an empty password, which keeps OpenSSL from asking
  // for one on the terminal when the key is encrypted.
  TPKeyPtr key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, pass) : nullptr);
  ERR_clear_error();
  return key;
}

std::chrono::system_clock::time_point NotBefore(const X509* cert) {
  return TimePoint(X509_get0_notBefore(cert));
}

std::chrono::system_clock::time_point NotAfter(const X509* cert) {
  return TimePoint(X509_get0_notAfter(cert));
}

}  // namespace tarvo::tls
