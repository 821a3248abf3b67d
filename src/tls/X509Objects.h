// OpenSSL's key and certificate objects owned by std::unique_ptr, and the few steps the
// installation's certificates, the local authority and the ACME client share: making a key,
// filling and signing a certificate, reading and writing PEM.
//
// Every function throws std::runtime_error with the given or a fixed text on failure and
// leaves no entries in this thread's OpenSSL error queue.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

namespace tarvo::tls {

template <auto Free>
struct TOpenSSLFree {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using TPKeyPtr = std::unique_ptr<EVP_PKEY, TOpenSSLFree<EVP_PKEY_free>>;
using TX509Ptr = std::unique_ptr<X509, TOpenSSLFree<X509_free>>;
using TX509ReqPtr = std::unique_ptr<X509_REQ, TOpenSSLFree<X509_REQ_free>>;
using TBioPtr = std::unique_ptr<BIO, TOpenSSLFree<BIO_free>>;

// Clears this thread's OpenSSL error queue and throws std::runtime_error(what).
[[noreturn]] void FailOpenSSL(const std::string& what);

// A new P-256 key: accepted by every TLS 1.2/1.3 client and by ACME servers, and far cheaper
// per handshake than RSA.
TPKeyPtr MakeP256Key();

// A version 3 certificate for `key` with a random positive 159-bit serial (RFC 5280 4.1.2.2
// allows up to 20 octets), the subject CN `commonName`, valid from now for `validFor`. Not
// yet signed; the issuer is the subject until SignCertificate names another.
TX509Ptr NewCertificate(const std::string& commonName, EVP_PKEY* key,
                        std::chrono::seconds validFor);

// Adds one extension in OpenSSL's configuration syntax ("critical,CA:TRUE"); `issuer` is the
// certificate whose key identifier "keyid:always" refers to (the certificate itself when
// self-signed).
void AddExtension(X509* cert, X509* issuer, int nid, const char* value);

// Sets the issuer's name and signs with SHA-256.
void SignCertificate(X509* cert, X509* issuer, EVP_PKEY* issuerKey);

// PEM texts. With a non-empty password the key is written as encrypted PKCS#8 (AES-256-CBC).
std::string CertificatePem(X509* cert);
std::string PrivateKeyPem(EVP_PKEY* key, const std::string& password);

// Reads the first certificate of a PEM file (or text); null when there is none.
TX509Ptr ReadCertificatePem(const std::string& pem);
TX509Ptr ReadCertificateFile(const std::filesystem::path& path);
// Reads a PEM private key, decrypting it with `password` when it is encrypted; null when the
// file is missing or unreadable or the password is wrong.
TPKeyPtr ReadPrivateKeyFile(const std::filesystem::path& path, const std::string& password);

// The certificate's validity as time points.
std::chrono::system_clock::time_point NotBefore(const X509* cert);
std::chrono::system_clock::time_point NotAfter(const X509* cert);

}  // namespace tarvo::tls
