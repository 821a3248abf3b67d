// The installation's own certificate and key, made at its first TLS start.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include "LoopbackClient.h"
#include "TestSupport.h"
#include "tls/DefaultCertificate.h"
#include "tls/TlsHandler.h"
#include "tls/X509Objects.h"

namespace tarvo::tls {
namespace {

using web::test::TTempDir;

// The key password setting's default.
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

// X509_V_OK when `cert` verifies as a TLS server certificate with `authority` as the one
// trusted root; otherwise OpenSSL's verification error.
int VerifyWith(X509* authority, X509* cert, int purpose = X509_PURPOSE_SSL_SERVER) {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(),
                                                                X509_STORE_free);
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                      X509_STORE_CTX_free);
  X509_STORE_add_cert(store.get(), authority);
  X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), purpose);
  const int result = X509_verify_cert(ctx.get()) == 1 ? X509_V_OK
                                                      : X509_STORE_CTX_get_error(ctx.get());
  ERR_clear_error();
  return result;
}

int VerifyFiles(const std::filesystem::path& dir) {
  TX509Ptr authority = ReadCertificateFile(dir / "localca.crt");
  TX509Ptr cert = ReadCertificateFile(dir / "default.crt");
  if (!authority || !cert) return -1;
  return VerifyWith(authority.get(), cert.get());
}

// A certificate for `san` (and the subject CN `subject`) signed with the authority in `dir`,
// as someone holding its key might make one.
TX509Ptr SignedByTheAuthority(const std::filesystem::path& dir, const std::string& san,
                              const std::string& subject = "localhost") {
  TX509Ptr authority = ReadCertificateFile(dir / "localca.crt");
  TPKeyPtr authorityKey = ReadPrivateKeyFile(dir / "localca.key", kDefaultKeyPassword);
  EXPECT_TRUE(authority && authorityKey);
  TPKeyPtr key = MakeP256Key();
  TX509Ptr cert = NewCertificate(subject, key.get(), std::chrono::hours(24));
  AddExtension(cert.get(), cert.get(), NID_subject_alt_name, san.c_str());
  SignCertificate(cert.get(), authority.get(), authorityKey.get());
  return cert;
}

TEST(DefaultCertificateTest, TheAuthoritySignsTheServerCertificateAndNamesOfThisMachineOnly) {
  TTempDir dir;
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
  EXPECT_EQ(VerifyFiles(dir.Path()), X509_V_OK);
  EXPECT_NE(
      web::test::ReadFile(dir.Path() / "localca.key").find("-----BEGIN ENCRYPTED PRIVATE KEY"),
      std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "localca.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(LocalAuthorityName(dir.Path() / "localca.crt").rfind("Tarvo Pondrel local authority ", 0),
            0u);

  // Whoever got hold of the authority's key still could not vouch for another site.
  TX509Ptr authority = ReadCertificateFile(dir.Path() / "localca.crt");
  struct Case {
    const char* san;
    int result;
    const char* subject = "localhost";
    int purpose = X509_PURPOSE_SSL_SERVER;
  };
  for (const Case& c :
       {Case{"DNS:localhost", X509_V_OK}, Case{"DNS:app.localhost", X509_V_OK},
        Case{"IP:127.0.0.2", X509_V_OK}, Case{"IP:::1", X509_V_OK},
        Case{"DNS:example.org", X509_V_ERR_PERMITTED_VIOLATION},
        Case{"DNS:localhost.example.org", X509_V_ERR_PERMITTED_VIOLATION},
        Case{"IP:192.168.1.5", X509_V_ERR_PERMITTED_VIOLATION},
        Case{"IP:::2", X509_V_ERR_PERMITTED_VIOLATION},
        // The other name forms: mail, URIs, another subject; and uses other than a TLS server.
        Case{"DNS:localhost,email:webmaster@example.org", X509_V_ERR_PERMITTED_VIOLATION},
        Case{"DNS:localhost,URI:https://example.org/", X509_V_ERR_PERMITTED_VIOLATION},
        Case{"DNS:localhost", X509_V_ERR_PERMITTED_VIOLATION, "example.org"},
        Case{"DNS:localhost", X509_V_ERR_INVALID_PURPOSE, "localhost", X509_PURPOSE_SSL_CLIENT},
        Case{"email:webmaster@localhost", X509_V_ERR_INVALID_PURPOSE, "localhost",
             X509_PURPOSE_SMIME_SIGN}}) {
    SCOPED_TRACE(std::string(c.san) + " " + c.subject + " " + std::to_string(c.purpose));
    TX509Ptr cert = SignedByTheAuthority(dir.Path(), c.san, c.subject);
    EXPECT_EQ(VerifyWith(authority.get(), cert.get(), c.purpose), c.result);
  }
}

TEST(DefaultCertificateTest, TheAuthoritysKeyOpensWithTheInstallationsSecretOnly) {
  TTempDir dir;
  // An authority found from elsewhere (a build's, another copy's), under the default password.
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
  const std::string found = web::test::ReadFile(dir.Path() / "localca.crt");
  const std::string foundServer = web::test::ReadFile(dir.Path() / "default.crt");

  // The first start of this copy: a fresh secret replaces it, and the pair it signed.
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword, {"this copy's", true}));
  EXPECT_NE(web::test::ReadFile(dir.Path() / "localca.crt"), found);
  EXPECT_NE(web::test::ReadFile(dir.Path() / "default.crt"), foundServer);
  EXPECT_EQ(VerifyFiles(dir.Path()), X509_V_OK);
  ExpectLoads(dir.Path(), kDefaultKeyPassword);
  EXPECT_TRUE(ReadPrivateKeyFile(dir.Path() / "localca.key", "this copy's"));
  EXPECT_FALSE(ReadPrivateKeyFile(dir.Path() / "localca.key", kDefaultKeyPassword));

  // Later starts keep it; a lost server pair is signed again with the secret.
  const std::string own = web::test::ReadFile(dir.Path() / "localca.crt");
  EXPECT_FALSE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword, {"this copy's", false}));
  std::filesystem::remove(dir.Path() / "default.key");
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword, {"this copy's", false}));
  EXPECT_EQ(web::test::ReadFile(dir.Path() / "localca.crt"), own);
  EXPECT_EQ(VerifyFiles(dir.Path()), X509_V_OK);
  EXPECT_THROW(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword, {"", true}),
               std::invalid_argument);
}

TEST(DefaultCertificateTest, APairWithoutItsAuthorityIsReplacedAndTheAuthorityKept) {
  TTempDir dir;
  // A self-signed pair as earlier versions made it, with no authority beside it.
  auto made = web::test::RunCommand(
      "cd " + dir.Path().string() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout default.key"
      " -out default.crt -days 30 -subj /CN=localhost -passout pass:" + kDefaultKeyPassword);
  ASSERT_EQ(made.status, 0) << made.output;
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
  EXPECT_EQ(VerifyFiles(dir.Path()), X509_V_OK);

  // A lost server key gets a new pair from the same authority, which browsers may trust.
  const std::string authority = web::test::ReadFile(dir.Path() / "localca.crt");
  std::filesystem::remove(dir.Path() / "default.key");
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
  EXPECT_EQ(web::test::ReadFile(dir.Path() / "localca.crt"), authority);
  EXPECT_EQ(VerifyFiles(dir.Path()), X509_V_OK);
  ExpectLoads(dir.Path(), kDefaultKeyPassword);

  // An authority key the password does not open is reported, and nothing is replaced.
  std::filesystem::remove(dir.Path() / "default.crt");
  try {
    EnsureDefaultCertificate(dir.Path(), "another password");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("localca.key"), std::string::npos) << e.what();
  }
  EXPECT_EQ(web::test::ReadFile(dir.Path() / "localca.crt"), authority);
}

TEST(DefaultCertificateTest, MakesAnEncryptedPairForThisMachineOnce) {
  TTempDir dir;
  ASSERT_TRUE(EnsureDefaultCertificate(dir.Path(), kDefaultKeyPassword));
  ExpectLoads(dir.Path(), kDefaultKeyPassword);
  ExpectNamesOfThisMachine(dir.Path() / "default.crt");

  const std::string key = web::test::ReadFile(dir.Path() / "default.key");
  EXPECT_NE(key.find("-----BEGIN ENCRYPTED PRIVATE KEY-----"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((dir.Path() / "default.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second start leaves the pair as it is.
  const std::string cert = web::test::ReadFile(dir.Path() / "default.crt");
  EXPECT_FALSE(EnsureDefaultCertificate(dir.Path(), "another password"));
  EXPECT_EQ(web::test::ReadFile(dir.Path() / "default.crt"), cert);
  EXPECT_EQ(web::test::ReadFile(dir.Path() / "default.key"), key);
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
  EXPECT_NE(web::test::ReadFile(a.Path() / "default.crt"),
            web::test::ReadFile(b.Path() / "default.crt"));
}

TEST(DefaultCertificateTest, TheBuildOutputHoldsNoKeyOrCertificate) {
  // Every copy of a build would share them.
  const std::filesystem::path dist = TARVO_DIST_DIR;
  for (const char* file : {"localca.key", "localca.crt", "default.key", "default.crt"})
    EXPECT_FALSE(std::filesystem::exists(dist / file)) << file;
}

TEST(DefaultCertificateTest, AnUnwritableDirectoryIsReportedByName) {
  TTempDir dir;
  const auto missing = dir.Path() / "no" / "such" / "dir";
  try {
    EnsureDefaultCertificate(missing, kDefaultKeyPassword);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    // The authority's key is the first file written.
    EXPECT_NE(std::string(e.what()).find((missing / "localca.key").string()), std::string::npos)
        << e.what();
  }
}

TEST(DefaultCertificateTest, RefusesToStoreTheKeyInTheClear) {
  TTempDir dir;
  EXPECT_THROW(EnsureDefaultCertificate(dir.Path(), ""), std::invalid_argument);
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "default.key"));
}

}  // namespace
}  // namespace tarvo::tls
