// The installation's own certificate and key, made at start and by the build.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "../http/TestSupport.h"
#include "web/DefaultCertificate.h"
#include "web/TlsHandler.h"

namespace tarvo::web {
namespace {

using test::TTempDir;

// The key password setting's default, which the build's pair is encrypted with.
constexpr const char* kDefaultKeyPassword = "plankwhistlefogs";

void ExpectLoads(const std::filesystem::path& dir, const std::string& password) {
  TIdServerIOHandlerSSLOpenSSL handler;
  handler.SSLOptions.RootCertFile = handler.SSLOptions.CertFile = (dir / "default.crt").string();
  handler.SSLOptions.KeyFile = (dir / "default.key").string();
  handler.OnGetPassword = [password](std::string& Password) { Password = password; };
  EXPECT_NO_THROW(handler.Init());
}

// The names a browser checks: localhost, 127.0.0.1 and ::1, and nothing else.
void ExpectNamesOfThisMachine(const std::filesystem::path& certFile) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(certFile.c_str(), "r"), BIO_free);
  ASSERT_TRUE(bio);
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), X509_free);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_check_host(cert.get(), "localhost", 0, 0, nullptr), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "127.0.0.1", 0), 1);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "::1", 0), 1);
  EXPECT_EQ(X509_check_host(cert.get(), "example.org", 0, 0, nullptr), 0);
  EXPECT_EQ(X509_check_ip_asc(cert.get(), "192.168.1.5", 0), 0);
}

TEST(DefaultCertificateTest, MakesAnEncryptedPairForThisMachineOnce) {
  TTempDir dir;
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
  ExpectLoads(dir.Path(), kDefaultKeyPassword);
  ExpectNamesOfThisMachine(dir.Path() / "default.crt");

  const std::string key = test::ReadFile(dir.Path() / "default.key");
  EXPECT_NE(key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "default.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start leaves the pair as it is.
  const std::string cert = test::ReadFile(dir.Path() / "default.crt");
  EXPECT_FALSE(EnsureDefaultCertificate(dir.Path(), "another password"));
  EXPECT_EQ(test::ReadFile(dir.Path() / "default.crt"), cert);
  EXPECT_EQ(test::ReadFile(dir.Path() / "default.key"), key);
}

TEST(DefaultCertificateTest, ALoneFileOfThePairIsReplacedByAMatchingPair) {
  for (const char* missing : {"default.crt", "default.key"}) {
    SCOPED_TRACE(missing);
    TTempDir dir;
    ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
    std::filesystem::remove(dir.Path() / missing);
    ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
    ExpectLoads(dir.Path(), kDefaultKeyPassword);
  }
}

TEST(DefaultCertificateTest, EveryInstallationGetsItsOwnKey) {
  TTempDir a, b;
  EnsureDefaultCertificate(a.Path(), kDefaultKeyPassword);
  EnsureDefaultCertificate(b.Path(), kDefaultKeyPassword);
  EXPECT_NE(test::ReadFile(a.Path() / "default.crt"), test::ReadFile(b.Path() / "default.crt"));
}

TEST(DefaultCertificateTest, TheBuildsPairLoadsWithTheDefaultPassword) {
  const std::filesystem::path dist = TARVO_DIST_DIR;
  ExpectLoads(dist, kDefaultKeyPassword);
  ExpectNamesOfThisMachine(dist / "default.crt");
}

TEST(DefaultCertificateTest, AnUnwritableDirectoryIsReportedByName) {
  TTempDir dir;
  const auto missing = dir.Path() / "no" / "such" / "dir";
  try {
    EnsureDefaultCertificate(missing, kDefaultKeyPassword);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find((missing / "default.key").string()), std::string::npos)
        << e.what();
  }
}

TEST(DefaultCertificateTest, RefusesToStoreTheKeyInTheClear) {
  TTempDir dir;
  EXPECT_THROW(EnsureDefaultCertificate(dir.Path(), ""), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "default.key"));
}

}  // namespace
}  // namespace tarvo::web
