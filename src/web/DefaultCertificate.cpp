#include "web/DefaultCertificate.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <stdexcept>
#include <system_error>

namespace tarvo::web {

namespace {

template <auto Free>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Free(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

// Ten years: the pair is the installation's own and is trusted by hand, not by a public CA.
constexpr long kValidSeconds = 3650L * 24 * 60 * 60;

[[noreturn]] void Fail(const std::string& what) {
  ERR_clear_error();
  throw std::runtime_error(what);
}

// The extensions `openssl req -x509` writes by default, plus the names the program answers on,
// so the certificate made here and the one the build makes look alike.
void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &v3, nid, value));
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1)
    Fail("Could not add a certificate extension.");
}

X509Ptr MakeCertificate(EVP_PKEY* key) {
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    Fail("Could not make the certificate.");

  // A random positive 159-bit serial (RFC 5280 4.1.2.2 allows up to 20 octets).
  std::unique_ptr<BIGNUM, Deleter<BN_free>> serial(BN_new());
  if (!serial || BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    Fail("Could not make the certificate.");

  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1 ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValidSeconds) == nullptr ||
      X509_set_pubkey(cert.get(), key) != 1)
    Fail("Could not make the certificate.");

  AddExtension(cert.get(), NID_subject_key_identifier, "hash");
  AddExtension(cert.get(), NID_authority_key_identifier, "keyid:always");
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  AddExtension(cert.get(), NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");

  if (X509_sign(cert.get(), key, EVP_sha256()) == 0) Fail("Could not sign the certificate.");
  return cert;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

// Writes `text` to `path` through a temporary file in the same directory and a rename, so a
// reader never sees half a file. `mode` applies from the moment the file exists.
void WriteFileAtomically(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  const std::filesystem::path temp = path.string() + ".tmp";
  ::unlink(temp.c_str());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) Fail("Could not write " + path.string() + ".");
  std::size_t written = 0;
  while (written < text.size()) {
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  const bool ok = written == text.size() && ::fsync(fd) == 0;
  ::close(fd);
  std::error_code ec;
  if (ok) std::filesystem::rename(temp, path, ec);
  if (!ok || ec) {
    std::filesystem::remove(temp, ec);
    Fail("Could not write " + path.string() + ".");
  }
}

}  // namespace

bool EnsureDefaultCertificate(const std::filesystem::path& dir, const std::string& keyPassword) {
  const std::filesystem::path certPath = dir / kDefaultCertFileName;
  const std::filesystem::path keyPath = dir / kDefaultKeyFileName;
  if (std::filesystem::exists(certPath) && std::filesystem::exists(keyPath)) return false;
  if (keyPassword.empty()) throw std::invalid_argument("The key password is empty.");

  // P-256: accepted by every TLS 1.2/1.3 client and far cheaper per handshake than RSA.
  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("Could not make the private key.");
  X509Ptr cert = MakeCertificate(key.get());

  BioPtr keyBio(BIO_new(BIO_s_mem()));
  BioPtr certBio(BIO_new(BIO_s_mem()));
  // Without a callback PEM_write_bio_PrivateKey takes the last argument as the password.
  void* password = const_cast<char*>(keyPassword.c_str());
  if (!keyBio || !certBio ||
      PEM_write_bio_PrivateKey(keyBio.get(), key.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                               password) != 1 ||
      PEM_write_bio_X509(certBio.get(), cert.get()) != 1)
    Fail("Could not encode the certificate and key.");

  WriteFileAtomically(keyPath, BioText(keyBio.get()), 0600);
  WriteFileAtomically(certPath, BioText(certBio.get()), 0644);
  return true;
}

}  // namespace tarvo::web
