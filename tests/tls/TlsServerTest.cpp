// HTTPS on the listener, against real clients: curl, openssl s_client and Chromium.
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <atomic>
#include <future>
#include <random>
#include <thread>

#include "ServedOverTls.h"
#include "tls/BrowserTrust.h"
#include "tls/DefaultCertificate.h"
#include "tls/TlsHandler.h"

namespace tarvo::tls {
namespace {

constexpr const char* kPassword = "plankwhistlefogs";

class TlsServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureDefaultCertificate(dir_.Path(), kPassword));
    std::filesystem::create_directory(www_);
    web::test::WriteFile(www_ / "index.html", "<html><body>Hello over TLS</body></html>\n");
    web::test::WriteFile(www_ / "page.html",
                    "<html><body><p id=\"s\">static</p><script>"
                    "document.getElementById('s').textContent = 'script ran over ' + "
                    "location.protocol;</script></body></html>\n");
    // Larger than any TLS record and any read block, so the file leaves in many pieces.
    std::string big(700 * 1024 + 13, '\0');
    std::mt19937 random(7);
    for (char& c : big) c = static_cast<char>(random());
    web::test::WriteFile(www_ / "big.bin", big);
  }
  void TearDown() override { server_.SetActive(false); }

  std::string Cert() const { return (dir_.Path() / "default.crt").string(); }
  std::string Key() const { return (dir_.Path() / "default.key").string(); }

  // The handler as the listener set-up builds it.
  std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> Handler(const std::string& cert,
                                                        const std::string& key,
                                                        const std::string& password) {
    return MakeTLSServerHandler(cert, key,
                                [password](std::string& Password) { Password = password; });
  }

  // Starts the listener on 127.0.0.1 with `handler`; port_ is then where it listens.
  void Start(std::shared_ptr<net::IServerIOHandler> handler) {
    server_.BindAddress = "127.0.0.1";
    server_.DefaultPort = port_;
    server_.IOHandler = std::move(handler);
    server_.OnConnect = [this](TIdContext& context) {
      ++connects_;
      if (refuse_) context.Disconnect();
    };
    server_.OnCommandGet = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                                  TIdHTTPResponseInfo& response) {
      if (request.Document == "/istls")
        response.ContentText = context.IsTLS() ? "tls" : "plain";
      else
        response.ServeFile(context, www_ / request.Document.substr(1));
    };
    server_.SetActive(true);
    port_ = server_.BoundPort();
  }

  // curl with the server's certificate as the one trusted authority; "localhost" is this
  // listener's address, as the certificate names it.
  std::string Curl(const std::string& args) const {
    return "curl -sS --max-time 20 --cacert " + Cert() +
           " --resolve localhost:" + std::to_string(port_) + ":127.0.0.1 " + args;
  }
  std::string Url(const std::string& path) const {
    return "https://localhost:" + std::to_string(port_) + path;
  }

  TTempDir dir_;
  std::filesystem::path www_ = dir_.Path() / "www";
  uint16_t port_ = 0;  // before Start: the port to bind, 0 for any free one
  TIdHTTPServer server_;
  std::atomic<int> connects_{0};
  std::atomic<bool> refuse_{false};
};

TEST_F(TlsServerTest, CurlTrustingTheCertificateGetsPagesAndFiles) {
  Start(Handler(Cert(), Key(), kPassword));

  auto page = RunCommand(Curl(Url("/index.html")));
  EXPECT_EQ(page.status, 0) << page.output;
  EXPECT_EQ(page.output, "<html><body>Hello over TLS</body></html>\n");

  // The connection context tells handlers (and the PHP bridge's HTTPS variable) about TLS.
  EXPECT_EQ(RunCommand(Curl(Url("/istls"))).output, "tls");

  // A served file goes through the encrypted stream, not sendfile(2).
  const auto copy = dir_.Path() / "copy.bin";
  auto file = RunCommand(Curl("-o " + copy.string() + " " + Url("/big.bin")));
  EXPECT_EQ(file.status, 0) << file.output;
  EXPECT_EQ(web::test::ReadFile(copy), web::test::ReadFile(www_ / "big.bin"));

  // TLS 1.2 clients are served as well as TLS 1.3 ones.
  for (const char* version : {"--tls-max 1.2", "--tlsv1.3"}) {
    SCOPED_TRACE(version);
    auto r = RunCommand(Curl(std::string(version) + " -v " + Url("/index.html")));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Hello over TLS"), std::string::npos) << r.output;
  }
}

// s_client made willing to speak the old versions (security level 0, no system policy), so
// that a failure is the server's refusal and not the client's own.
std::string OldClient(uint16_t port, const char* version) {
  return "echo | OPENSSL_CONF=/dev/null openssl s_client -connect 127.0.0.1:" +
         std::to_string(port) + " " + version + " -cipher DEFAULT@SECLEVEL=0";
}

TEST_F(TlsServerTest, TlsBelowVersion12IsRefused) {
  // The client can speak TLS 1.0 and 1.1 to a server that allows them.
  for (const char* version : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(version);
    const uint16_t controlPort = web::test::FreeLoopbackPort();
    const std::string control =
        "openssl s_server -www -naccept 1 -accept 127.0.0.1:" + std::to_string(controlPort) +
        " -cert " + Cert() + " -key " + Key() + " -pass pass:" + kPassword +
        " -cipher DEFAULT@SECLEVEL=0 " + version + " >/dev/null 2>&1 & server=$!; " +
        "for i in $(seq 100); do " + OldClient(controlPort, version) +
        " && exit 0; sleep 0.1; done; kill $server; exit 1";
    auto r = RunCommand(control);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_NE(r.output.rfind("Cipher is (NONE)"), r.output.rfind("Cipher is ")) << r.output;
  }

  Start(Handler(Cert(), Key(), kPassword));
  for (const char* version : {"-tls1", "-tls1_1"}) {
    SCOPED_TRACE(version);
    auto r = RunCommand(OldClient(port_, version));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("Cipher is (NONE)"), std::string::npos) << r.output;
  }
  EXPECT_EQ(connects_, 0) << "a client that failed the handshake reached the address filter";
  EXPECT_EQ(RunCommand(Curl(Url("/index.html"))).status, 0);
}

TEST_F(TlsServerTest, PlainHttpOnTheTlsPortGetsNoHttpAnswer) {
  Start(Handler(Cert(), Key(), kPassword));
  bool closed = false;
  const std::string answer = web::test::RawExchange(
      port_, "GET /index.html HTTP/1.1\r\nHost: localhost\r\n\r\n", 10, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  EXPECT_EQ(answer.find("Hello"), std::string::npos) << answer;
  EXPECT_EQ(connects_, 0);
}

// A small file's answer is encrypted with its header: one application data record, not one
// for the header and one for the body (each record costs its own encryption and 22 bytes).
TEST_F(TlsServerTest, ASmallFileLeavesInOneRecordWithItsHeader) {
  Start(Handler(Cert(), Key(), kPassword));
  auto r = RunCommand(
      "printf 'GET /index.html HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n' | "
      "openssl s_client -connect 127.0.0.1:" +
      std::to_string(port_) + " -tls1_3 -ign_eof -msg 2>&1");
  ASSERT_EQ(r.status, 0) << r.output;
  ASSERT_NE(r.output.find("Hello over TLS"), std::string::npos) << r.output;
  // s_client -msg shows each received record's inner content type; 17 is application data.
  const std::string dataRecord = "<<< TLS 1.3, InnerContent [length 0001]\n    17\n";
  int records = 0;
  for (auto at = r.output.find(dataRecord); at != std::string::npos;
       at = r.output.find(dataRecord, at + 1))
    ++records;
  EXPECT_EQ(records, 1) << r.output;
}

// The header of a TLS handshake record announcing a 512-byte ClientHello that never comes.
const std::string kStalledHello("\x16\x03\x01\x02\x00", 5);

TEST_F(TlsServerTest, AStalledHandshakeIsCutOffAfterTheHandshakeTimeOut) {
  auto handler = Handler(Cert(), Key(), kPassword);
  handler->HandshakeTimeout = std::chrono::milliseconds(300);
  Start(handler);
  bool closed = false;
  web::test::RawExchange(port_, kStalledHello, 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(connects_, 0);
}

// As the listener set-up makes it, the handler gives a stalled handshake a few seconds, not
// the quarter of a minute that let half-done handshakes hold the connection slots.
TEST_F(TlsServerTest, ADefaultHandlerCutsAStalledHandshakeWithinSeconds) {
  Start(Handler(Cert(), Key(), kPassword));
  bool closed = false;
  web::test::RawExchange(port_, kStalledHello, 12, &closed);
  EXPECT_TRUE(closed) << "still waiting for the handshake after 12 s";
  EXPECT_EQ(connects_, 0);
}

// With every slot held by a request under way, a newcomer on the TLS port is closed, not sent a
// plain-text 503 that a browser would show as a protocol error.
TEST_F(TlsServerTest, ARefusalOnTheTlsPortIsNoPlainText) {
  Start(Handler(Cert(), Key(), kPassword));
  server_.SetActive(false);
  server_.MaxConnections = 1;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  const auto onCommandGet = server_.OnCommandGet;
  server_.OnCommandGet = [&, released](TIdContext& context, TIdHTTPRequestInfo& request,
                                       TIdHTTPResponseInfo& response) {
    if (request.Document == "/hold") {
      entered.set_value();
      released.wait();
    }
    onCommandGet(context, request, response);
  };
  server_.DefaultPort = port_;
  server_.SetActive(true);
  auto holder = std::async(std::launch::async, [&] { return RunCommand(Curl(Url("/hold"))); });
  ASSERT_EQ(entered.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  bool closed = false;
  const std::string answer = web::test::RawExchange(port_, kStalledHello, 20, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.find("HTTP/"), std::string::npos) << answer;
  release.set_value();
  holder.get();
}

// Every slot of the default bounds held by TLS handshakes that never finish, from as many
// addresses as the per-address bound allows: a browser from another address is served.
TEST_F(TlsServerTest, StalledHandshakesFromManyAddressesGiveWayToANewcomer) {
  auto handler = Handler(Cert(), Key(), kPassword);
  handler->HandshakeTimeout = std::chrono::minutes(2);
  std::atomic<int> accepted{0};
  server_.AdmitClient = [&](const TIdContext&) {
    ++accepted;
    return true;
  };
  Start(handler);
  const int addresses = server_.MaxConnections / server_.MaxConnectionsPerClient;
  std::vector<std::unique_ptr<web::test::TRawClient>> stalled;
  for (int a = 0; a < addresses; ++a)
    for (int i = 0; i < server_.MaxConnectionsPerClient; ++i) {
      stalled.push_back(
          std::make_unique<web::test::TRawClient>(port_, "127.0.1." + std::to_string(a + 1)));
      ASSERT_TRUE(stalled.back()->Send(kStalledHello));
    }
  for (int wait = 0; wait < 600 && accepted < static_cast<int>(stalled.size()); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  ASSERT_EQ(accepted, static_cast<int>(stalled.size()));
  for (int visit = 0; visit < 3; ++visit) {
    auto r = RunCommand(Curl("--interface 127.0.0.9 " + Url("/index.html")));
    EXPECT_EQ(r.status, 0) << "visit " << visit << ": " << r.output;
    EXPECT_EQ(r.output, "<html><body>Hello over TLS</body></html>\n");
  }
}

TEST_F(TlsServerTest, StoppingTheServerEndsAPendingHandshake) {
  auto handler = Handler(Cert(), Key(), kPassword);
  handler->HandshakeTimeout = std::chrono::minutes(5);
  Start(handler);
  web::test::TRawClient stalled(port_);
  ASSERT_TRUE(stalled.Connected());
  stalled.Send(kStalledHello);
  // Once accepted, the connection's thread waits in the handshake; stopping must wake it
  // rather than leave it to the handshake time-out. (The curl request also makes sure the
  // listener has taken the stalled connection by then.)
  EXPECT_EQ(RunCommand(Curl(Url("/index.html"))).status, 0);
  server_.SetActive(false);
  bool closed = false;
  stalled.ReadUntilClosed(20, &closed);
  EXPECT_TRUE(closed);
}

TEST_F(TlsServerTest, TheAddressFilterRunsAfterTheHandshake) {
  refuse_ = true;
  Start(Handler(Cert(), Key(), kPassword));
  // The handshake completes and verifies (the filter had not yet looked at the client), then
  // the connection ends without an HTTP answer.
  int expectedConnects = 0;
  for (const char* version : {"--tls-max 1.2", "--tlsv1.3"}) {
    SCOPED_TRACE(version);
    auto r = RunCommand(Curl(std::string(version) + " -v " + Url("/index.html")));
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("SSL connection using TLSv1."), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("< HTTP/"), std::string::npos) << r.output;
    EXPECT_EQ(connects_, ++expectedConnects);
  }

  refuse_ = false;
  EXPECT_EQ(RunCommand(Curl(Url("/index.html"))).status, 0);
}

// With the address check before the handshake, a refused peer gets no byte of TLS: no
// ServerHello, no certificate, no key exchange paid for by the server.
TEST_F(TlsServerTest, ARefusedAddressIsClosedBeforeAnyHandshake) {
  server_.AdmitClient = [](const TIdContext& context) { return context.PeerIP() != "127.0.0.2"; };
  const auto handler = Handler(Cert(), Key(), kPassword);
  Start(handler);
  SSL_CTX* const context = handler->Context()->native_handle();

  auto refused = RunCommand(Curl("--interface 127.0.0.2 -v " + Url("/index.html")));
  EXPECT_NE(refused.status, 0) << refused.output;
  EXPECT_EQ(refused.output.find("Server hello"), std::string::npos) << refused.output;
  EXPECT_EQ(refused.output.find("SSL connection using"), std::string::npos) << refused.output;

  // The first bytes of a ClientHello and then nothing: closed at once, not after the
  // handshake time-out, and nothing sent back.
  web::test::TRawClient stalled(port_, "127.0.0.2");
  ASSERT_TRUE(stalled.Connected());
  stalled.Send(kStalledHello);
  bool closed = false;
  EXPECT_EQ(stalled.ReadToEnd(std::chrono::seconds(10), &closed), "");
  EXPECT_TRUE(closed);
  EXPECT_EQ(SSL_CTX_sess_accept(context), 0) << "a handshake was begun for a refused peer";
  EXPECT_EQ(connects_, 0);

  // Another address: the handshake, then OnConnect.
  auto served = RunCommand(Curl(Url("/index.html")));
  EXPECT_EQ(served.status, 0) << served.output;
  EXPECT_EQ(SSL_CTX_sess_accept(context), 1);
  EXPECT_EQ(connects_, 1);
}

struct ActivationFailure {
  const char* name;
  const char* cert;
  const char* key;
  const char* password;
  const char* message;
};
// Named in test listings by its case name rather than its bytes.
void PrintTo(const ActivationFailure& c, std::ostream* os) { *os << c.name; }

class TlsServerActivationTest : public TlsServerTest,
                                public ::testing::WithParamInterface<ActivationFailure> {};

TEST_P(TlsServerActivationTest, FailsWithItsMessageAndLeavesNoListener) {
  const ActivationFailure& c = GetParam();
  port_ = web::test::FreeLoopbackPort();
  try {
    Start(Handler((dir_.Path() / c.cert).string(), (dir_.Path() / c.key).string(), c.password));
    FAIL() << "the listener started";
  } catch (const EIdOpenSSLError& e) {
    EXPECT_STREQ(e.what(), c.message);
  }
  EXPECT_FALSE(server_.Active());
  EXPECT_FALSE(web::test::IsListening(port_));
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsServerActivationTest,
    ::testing::Values(ActivationFailure{"WrongKeyPassword", "default.crt", "default.key",
                                        "not the password", "Could not load key, check password."},
                      ActivationFailure{"MissingCertificate", "missing.crt", "default.key",
                                        kPassword, "Could not load root certificate."},
                      ActivationFailure{"MissingKey", "default.crt", "missing.key", kPassword,
                                        "Could not load key, check password."}),
    [](const auto& info) { return std::string(info.param.name); });

// The base64 SHA-256 of the certificate's public key, as Chromium's SPKI allow list wants it.
std::string SpkiHash(const std::string& cert) {
  return RunCommand("openssl x509 -pubkey -noout -in " + cert +
                    " | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary | "
                    "base64 -w0")
      .output;
}

TEST_F(TlsServerTest, ChromiumLoadsAPageOverHttps) {
  if (RunCommand("command -v chromium").status != 0) GTEST_SKIP() << "chromium is not installed";
  Start(Handler(Cert(), Key(), kPassword));
  TTempDir profile;
  // Chromium keeps its own trust store; the SPKI list trusts exactly this server's key.
  auto r = RunCommand(
      "chromium --headless --no-sandbox --disable-gpu --disable-quic "
      "--no-first-run --disable-background-networking "
      "--disable-component-update --disable-sync --user-data-dir=" +
          profile.Path().string() + " --ignore-certificate-errors-spki-list=" + SpkiHash(Cert()) +
          " --dump-dom " + Url("/page.html"),
      90);
  EXPECT_NE(r.output.find("script ran over https:"), std::string::npos) << r.output;
}

// A user's Chromium, with its own profile and trust store in `home`, loading `url`: its page
// as the script left it, or the headless shell's report of the failed load.
std::string ChromiumAsUser(const std::filesystem::path& home, const std::string& url) {
  return RunCommand("HOME=" + home.string() +
                        " chromium --headless --no-sandbox --disable-gpu --disable-quic "
                        "--no-first-run --disable-background-networking "
                        "--disable-component-update --disable-sync --dump-dom " +
                        url + " 2>&1",
                    90)
      .output;
}

TEST_F(TlsServerTest, ChromiumTrustsTheServerWhileTheLocalAuthorityIsInTheUsersStore) {
  if (RunCommand("command -v chromium && command -v certutil").status != 0)
    GTEST_SKIP() << "chromium or certutil (libnss3-tools) is not installed";
  Start(Handler(Cert(), Key(), kPassword));
  TTempDir home;
  const TBrowserTrust trust(dir_.Path() / kLocalAuthorityCertFileName, {home.Path()});
  const std::string page = "script ran over https:";
  const std::string untrusted = "ERR_CERT_AUTHORITY_INVALID";

  std::string before = ChromiumAsUser(home.Path(), Url("/page.html"));
  EXPECT_NE(before.find(untrusted), std::string::npos) << before;
  EXPECT_EQ(before.find(page), std::string::npos) << before;

  const TBrowserTrustOutcome added = trust.Trust();
  EXPECT_EQ(added.Changed, std::vector<std::filesystem::path>{home.Path() / ".pki/nssdb"});
  std::string trusted = ChromiumAsUser(home.Path(), Url("/page.html"));
  EXPECT_NE(trusted.find(page), std::string::npos) << trusted;
  EXPECT_EQ(trusted.find("ERR_CERT"), std::string::npos) << trusted;

  EXPECT_EQ(trust.Remove().Changed.size(), 1u);
  std::string after = ChromiumAsUser(home.Path(), Url("/page.html"));
  EXPECT_NE(after.find(untrusted), std::string::npos) << after;
  EXPECT_EQ(after.find(page), std::string::npos) << after;
}

}  // namespace
}  // namespace tarvo::tls
