#include "tls/DefaultCertificate.h"

#include <openssl/conf.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

#include "config/Product.h"
#include "config/TextFile.h"
#include "tls/X509Objects.h"

namespace tarvo::tls {

namespace {

// Ten years: the pair is the installation's own and is trusted by hand, not by a public CA.
constexpr std::chrono::seconds kValidFor{3650L * 24 * 60 * 60};

// What a browser accepts from the authority: localhost (and names below it), 127.0.0.0/8 and
// ::1 (RFC 5280 4.2.1.10). A certificate for any other name that it signed fails to verify.
constexpr const char* kLoopbackOnly =
    "critical,permitted;DNS:localhost,permitted;IP:127.0.0.0/255.0.0.0,"
    "permitted;IP:::1/ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";

// The other name forms (RFC 5280 4.2.1.10): e-mail addresses and URIs only under the reserved
// top-level domain "invalid" (RFC 6761 6.4), which no real one has, and directory names only
// that of the server certificate (a subject is matched as a directory name). OpenSSL has no
// form of an excluded subtree that matches every e-mail address, so they are permitted nothing
// real instead of excluded.
constexpr const char* kNoOtherNames =
    "permitted;email:.invalid,permitted;URI:.invalid,permitted;dirName:localhost_subject";
constexpr const char* kServerCommonName = "localhost";

struct TKeyPair {
  TX509Ptr cert;
  TPKeyPtr key;
};

void Write(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  // An existing file passes its mode on to the new one; a key must be the owner's alone.
  std::error_code ec;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), ec);
  if (config::WriteFileAtomic(path, text, mode))
    FailOpenSSL("Could not write " + path.string() + ".");
}

void WritePair(const std::filesystem::path& certPath, const std::filesystem::path& keyPath,
               const TKeyPair& pair, const std::string& password) {
  const std::string keyPem = PrivateKeyPem(pair.key.get(), password);
  const std::string certPem = CertificatePem(pair.cert.get());
  Write(keyPath, keyPem, 0600);
  Write(certPath, certPem, 0644);
}

std::string RandomHex(int bytes) {
  unsigned char random[16];
  if (bytes > 16 || RAND_bytes(random, bytes) != 1) FailOpenSSL("Could not make the certificate.");
  std::string text;
  char digits[3];
  for (int i = 0; i < bytes; ++i) {
    std::snprintf(digits, sizeof digits, "%02x", random[i]);
    text += digits;
  }
  return text;
}

// Adds the name constraints: the loopback names of kLoopbackOnly and the forms of
// kNoOtherNames. A dirName refers to a configuration section, so this goes through a small
// configuration of its own.
void AddNameConstraints(X509* cert) {
  std::unique_ptr<CONF, TOpenSSLFree<NCONF_free>> conf(NCONF_new(nullptr));
  const std::string text = std::string("[localhost_subject]\nCN=") + kServerCommonName + "\n";
  TBioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  long line = 0;
  if (!conf || !bio || NCONF_load_bio(conf.get(), bio.get(), &line) != 1)
    FailOpenSSL("Could not make the certificate.");
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509V3_set_nconf(&ctx, conf.get());
  const std::string value = std::string(kLoopbackOnly) + "," + kNoOtherNames;
  std::unique_ptr<X509_EXTENSION, TOpenSSLFree<X509_EXTENSION_free>> extension(
      X509V3_EXT_nconf_nid(conf.get(), &ctx, NID_name_constraints, value.c_str()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1)
    FailOpenSSL("Could not make the certificate.");
}

TKeyPair MakeAuthority() {
  TKeyPair ca{nullptr, MakeP256Key()};
  // The random part tells installations apart in a trust store that holds more than one.
  ca.cert = NewCertificate(std::string(config::kProductName) + " local authority " + RandomHex(4), ca.key.get(), kValidFor);
  X509* cert = ca.cert.get();
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(cert, cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Verifiers carry an authority's extended key usage down to what it signs: TLS servers only.
  AddExtension(cert, cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  AddNameConstraints(cert);
  SignCertificate(cert, cert, ca.key.get());
  return ca;
}

TKeyPair MakeServerPair(const TKeyPair& ca) {
  TKeyPair server{nullptr, MakeP256Key()};
  server.cert = NewCertificate(kServerCommonName, server.key.get(), kValidFor);
  X509* cert = server.cert.get();
  // Never valid beyond its authority.
  if (ASN1_TIME_compare(X509_get0_notAfter(ca.cert.get()), X509_get0_notAfter(cert)) < 0 &&
      X509_set1_notAfter(cert, X509_get0_notAfter(ca.cert.get())) != 1)
    FailOpenSSL("Could not make the certificate.");
  AddExtension(cert, cert, NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(cert, cert, NID_key_usage, "critical,digitalSignature");
  AddExtension(cert, cert, NID_ext_key_usage, "serverAuth");
  AddExtension(cert, cert, NID_subject_key_identifier, "hash");
  AddExtension(cert, ca.cert.get(), NID_authority_key_identifier, "keyid:always");
  AddExtension(cert, cert, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
  SignCertificate(cert, ca.cert.get(), ca.key.get());
  return server;
}

bool BothExist(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::filesystem::exists(a) && std::filesystem::exists(b);
}

}  // namespace

bool EnsureDefaultCertificate(const std::filesystem::path& dir, const std::string& keyPassword,
                              const TAuthoritySecret& authority) {
  const std::filesystem::path certPath = dir / kDefaultCertFileName;
  const std::filesystem::path keyPath = dir / kDefaultKeyFileName;
  const std::filesystem::path caCertPath = dir / kLocalAuthorityCertFileName;
  const std::filesystem::path caKeyPath = dir / kLocalAuthorityKeyFileName;
  const bool authorityThere = !authority.Fresh && BothExist(caCertPath, caKeyPath);
  if (authorityThere && BothExist(certPath, keyPath)) return false;
  if (keyPassword.empty() || authority.Password.empty())
    throw std::invalid_argument("The key password is empty.");

  TKeyPair ca;
  if (authorityThere) {
    ca.cert = ReadCertificateFile(caCertPath);
    if (!ca.cert) FailOpenSSL("Could not read " + caCertPath.string() + ".");
    ca.key = ReadPrivateKeyFile(caKeyPath, authority.Password);
    if (!ca.key || X509_check_private_key(ca.cert.get(), ca.key.get()) != 1)
      FailOpenSSL("Could not read " + caKeyPath.string() + ".");
  } else {
    // A server pair from before the authority (self-signed, or signed by one that was not
    // this installation's) is replaced along with it, so that trusting the authority covers
    // the certificate actually served.
    ca = MakeAuthority();
    WritePair(caCertPath, caKeyPath, ca, authority.Password);
  }
  WritePair(certPath, keyPath, MakeServerPair(ca), keyPassword);
  return true;
}

bool EnsureDefaultCertificate(const std::filesystem::path& dir, const std::string& keyPassword) {
  return EnsureDefaultCertificate(dir, keyPassword, {keyPassword, false});
}

std::string LocalAuthorityName(const std::filesystem::path& authorityCertFile) {
  TX509Ptr cert = ReadCertificateFile(authorityCertFile);
  char name[256] = {};
  if (!cert || X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, name,
                                         sizeof name) <= 0)
    FailOpenSSL("Could not read " + authorityCertFile.string() + ".");
  return name;
}

}  // namespace tarvo::tls
