// The handler's activation against certificate and key files on disk.
#include <gtest/gtest.h>

#include "TestSupport.h"
#include "tls/DefaultCertificate.h"
#include "tls/TlsHandler.h"

namespace tarvo::tls {
namespace {

using web::test::TTempDir;

// Both certificate sets in the fixture are made with this password, so the other set's key still
// decrypts with it.
constexpr const char* kPassword = "correct horse";

// The handler as the listener set-up configures it: the certificate file doubles as the
// trusted list, and the key password comes from the event.
TIdServerIOHandlerSSLOpenSSL MakeHandler(const std::string& certFile, const std::string& keyFile,
                                         const std::string& password, int* asked = nullptr) {
  TIdServerIOHandlerSSLOpenSSL handler;
  handler.SSLOptions.RootCertFile = certFile;
  handler.SSLOptions.CertFile = certFile;
  handler.SSLOptions.KeyFile = keyFile;
  // The password is captured by value because the returned handler outlives this function's
  // parameters. The counter is captured as a pointer, so a caller that passes one must keep it
  // alive through Init().
  handler.OnGetPassword = [password, asked](std::string& Password) {
    if (asked) ++*asked;
    Password = password;
  };
  return handler;
}

// Gives each test a fresh directory with two independent certificate and key pairs, one at the top
// and one in "other", plus a file that is no certificate.
class TlsHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureDefaultCertificate(dir_.Path(), kPassword));
    // The second pair lets a case offer a readable key that does not belong to the certificate
    // beside it.
    std::filesystem::create_directory(dir_.Path() / "other");
    ASSERT_TRUE(EnsureDefaultCertificate(dir_.Path() / "other", kPassword));
    web::test::WriteFile(dir_.Path() / "garbage.pem", "not a certificate\n");
  }
  std::string File(const std::string& name) const { return (dir_.Path() / name).string(); }

  TTempDir dir_;
};

TEST_F(TlsHandlerTest, ActivatesWithTheKeyPasswordFromTheEvent) {
  int asked = 0;
  auto handler = MakeHandler(File("default.crt"), File("default.key"), kPassword, &asked);
  ASSERT_NO_THROW(handler.Init());
  EXPECT_EQ(asked, 1);
  // An ASSERT, because the next check dereferences the context.
  ASSERT_NE(handler.Context(), nullptr);
  // The callback is gone once the key is loaded; the context must not call into the handler.
  EXPECT_EQ(SSL_CTX_get_default_passwd_cb(handler.Context()->native_handle()), nullptr);
}

TEST_F(TlsHandlerTest, EachActivationBuildsItsOwnContextAndKeepsTheOldOneAlive) {
  auto handler = MakeHandler(File("default.crt"), File("default.key"), kPassword);
  handler.Init();
  // Held across the second Init() so that the comparison is between two live contexts. Reading the
  // protocol floor from it afterwards shows that it is still usable.
  auto first = handler.Context();
  handler.Init();
  EXPECT_NE(first, handler.Context());
  EXPECT_EQ(SSL_CTX_get_min_proto_version(first->native_handle()), TLS1_2_VERSION);
}

struct FailureCase {
  const char* name;
  const char* rootCert;  // nullptr: the certificate file
  const char* cert;
  const char* key;
  const char* password;
  // Compared with the exception's text character for character.
  const char* message;
};
// Named in test listings by its case name rather than its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class TlsHandlerFailureTest : public TlsHandlerTest,
                              public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TlsHandlerFailureTest, FailsWithTheTextOfItsStep) {
  const FailureCase& c = GetParam();
  auto handler = MakeHandler(File(c.cert), File(c.key), c.password);
  // An override is used as it stands, not resolved through File(), which would turn even an empty
  // name into the directory's path.
  if (c.rootCert != nullptr) handler.SSLOptions.RootCertFile = c.rootCert;
  try {
    handler.Init();
    // FAIL() returns from the test body, so the checks after the catch run only once the expected
    // exception was caught.
    FAIL() << "activation succeeded";
  } catch (const EIdOpenSSLError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_EQ(handler.Context(), nullptr);
  // OpenSSL's error queue belongs to the thread, and an entry left in it could be blamed on a
  // later, unrelated TLS call. Peeking leaves the queue unchanged.
  EXPECT_EQ(ERR_peek_error(), 0u) << "stale OpenSSL errors left on the thread";
}

// missing.crt appears twice: with nullptr it is also the trusted list and fails there, while the
// case that overrides rootCert gets as far as the certificate step. A wrong password and a
// mismatched key share one message.
INSTANTIATE_TEST_SUITE_P(
    Steps, TlsHandlerFailureTest,
    ::testing::Values(
        // The certificate file is read as the trusted list before it is read as certificate.
        FailureCase{"MissingCertificate", nullptr, "missing.crt", "default.key", kPassword,
                    "Could not load root certificate."},
        FailureCase{"CertificateFileWithoutCertificate", nullptr, "garbage.pem", "default.key",
                    kPassword, "Could not load root certificate."},
        FailureCase{"NoTrustedListAndMissingCertificate", "", "missing.crt", "default.key",
                    kPassword, "Could not load certificate."},
        FailureCase{"MissingKey", nullptr, "default.crt", "missing.key", kPassword,
                    "Could not load key, check password."},
        FailureCase{"WrongPassword", nullptr, "default.crt", "default.key", "wrong",
                    "Could not load key, check password."},
        FailureCase{"EmptyPassword", nullptr, "default.crt", "default.key", "",
                    "Could not load key, check password."},
        FailureCase{"KeyOfAnotherCertificate", nullptr, "default.crt", "other/default.key",
                    kPassword, "Could not load key, check password."}),
    [](const auto& info) { return std::string(info.param.name); });

// The files and the first password are good, so only the throwing event can make Init() fail. The
// event's runtime_error must surface as the key loading error.
TEST_F(TlsHandlerTest, AThrowingPasswordEventIsAWrongPassword) {
  auto handler = MakeHandler(File("default.crt"), File("default.key"), kPassword);
  handler.OnGetPassword = [](std::string&) { throw std::runtime_error("no password"); };
  EXPECT_THROW(handler.Init(), EIdOSSLLoadingKeyError);
}

}  // namespace
}  // namespace tarvo::tls
