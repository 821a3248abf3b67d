// Certificates from an ACME server: Debian's pebble, started here on loopback with a mock name
// server (pebble-challtestsrv) that points every name at 127.0.0.1, where this server answers
// its challenges.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "../net/TestProcess.h"
#include "ServedOverTls.h"
#include "tls/AcmeKeeper.h"
#include "tls/DefaultCertificate.h"
#include "tls/TlsHandler.h"

namespace tarvo::tls::acme {
namespace {

constexpr const char* kDomain = "tarvo-pondrel.test";
// Locks both generated default.key files. The TLS handler's password callback in SetUp gives the
// same value back, while pebble gets a copy of its key written without it.
constexpr const char* kPassword = "pw";

// The keeper's log lines, filled in, for the test to wait on.
class TLogLines {
 public:
  // The callback keeps a bare pointer to this object, so the log must outlive the keeper that
  // writes to it. In the fixture log_ is declared before keeper_ and is therefore destroyed after
  // it.
  TAcmeLog Sink() {
    return [this](std::string text, std::vector<std::string> args) {
      // Each argument takes the place of the first "%s" still left: "%s failed: %s" with "a" and
      // "b" becomes "a failed: b". Arguments beyond the last "%s" are dropped.
      for (const std::string& arg : args)
        if (auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, arg);
      {
        std::lock_guard lock(mutex_);
        lines_.push_back(text);
      }
      // Called after the inner block has released the mutex, so a woken waiter can take it at
      // once.
      changed_.notify_all();
    };
  }
  // Waits (at most `limit`) until `count` lines hold `part`; returns all lines so far.
  std::vector<std::string> WaitFor(const std::string& part, std::size_t count = 1,
                                   std::chrono::seconds limit = std::chrono::seconds(120)) {
    // Running out of time is not reported: the lines come back either way, so a test must check
    // the count itself after the wait.
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, limit, [&] { return Count(part) >= count; });
    return lines_;
  }
  // Counts lines, not occurrences: a line that holds `part` twice counts once. It takes no lock
  // because WaitFor calls it with mutex_ already held, and locking a std::mutex twice on one
  // thread is undefined.
  std::size_t Count(const std::string& part) const {
    return static_cast<std::size_t>(std::count_if(lines_.begin(), lines_.end(), [&](auto& line) {
      return line.find(part) != std::string::npos;
    }));
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  std::string Text() {
    std::lock_guard lock(mutex_);
    std::string text;
    for (const auto& line : lines_) text += line + "\n";
    return text;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Gives openssl's whole output, "serial=" included. SerialServed ends in the same openssl command,
// so the two results can be compared as plain text.
std::string SerialOfFile(const std::filesystem::path& cert) {
  return RunCommand("openssl x509 -noout -serial -in " + cert.string()).output;
}

// The serial of the certificate this server shows a client asking for `name`.
std::string SerialServed(uint16_t port, const std::string& name) {
  // The -servername option sends the name in the TLS handshake, which is what the listener chooses
  // a certificate by. Empty input from /dev/null makes s_client finish after the handshake instead
  // of waiting for something to send.
  return RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                    " -servername " + name +
                    " </dev/null 2>/dev/null | openssl x509 -noout -serial")
      .output;
}

// Runs a TLS and a plain listener that share certificates_ with the keeper: the TLS handler looks
// up certificates by name there, and the HTTP answer finds challenge bodies there. What the keeper
// obtains is thus served without restarting a listener.
class AcmeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The listener's own certificate, and one for pebble's listener from the same authority,
    // which the client then trusts.
    ASSERT_TRUE(EnsureDefaultCertificate(dir_.Path(), kPassword));
    // Needs a folder of its own because both calls create files of the same names, default.crt and
    // default.key among them.
    std::filesystem::create_directory(dir_.Path() / "pebble");
    ASSERT_TRUE(EnsureDefaultCertificate(dir_.Path() / "pebble", kPassword));
    const auto pebbleKey = dir_.Path() / "pebble" / "plain.key";
    // The configuration written in StartPebble names a key file but no password, so pebble needs
    // the key in plain form. The temporary stream closes at the end of the statement, which
    // completes the file before pebble starts.
    std::ofstream(pebbleKey) << PrivateKeyPem(
        ReadPrivateKeyFile(dir_.Path() / "pebble" / "default.key", kPassword).get(), "");

    tls_.BindAddress = plain_.BindAddress = "127.0.0.1";
    // Port 0 lets the system choose a free port; BoundPort() tells the real number once the
    // listeners are active.
    tls_.DefaultPort = plain_.DefaultPort = 0;
    auto handler = MakeTLSServerHandler((dir_.Path() / "default.crt").string(),
                                        (dir_.Path() / "default.key").string(),
                                        [](std::string& password) { password = kPassword; });
    handler->NameCertificates = certificates_;
    tls_.IOHandler = handler;
    auto answer = [this](TIdContext&, TIdHTTPRequestInfo& request,
                         TIdHTTPResponseInfo& response) {
      // Only a path with a pending challenge gets a body; any other request gets 404.
      if (auto body = certificates_->HttpChallengeForPath(request.Document))
        response.ContentText = *body;
      else
        response.ResponseNo = 404;
    };
    tls_.OnCommandGet = plain_.OnCommandGet = answer;
    tls_.SetActive(true);
    plain_.SetActive(true);
  }
  void TearDown() override {
    // The keeper goes first, while the listeners that answer its challenges and the objects it
    // uses are still there.
    keeper_.reset();
    tls_.SetActive(false);
    plain_.SetActive(false);
  }

  // Starts the mock name server and pebble, which validates on this server's two ports and
  // issues certificates valid for `lifetime` seconds.
  void StartPebble(int lifetime) {
    if (RunCommand("command -v pebble && command -v pebble-challtestsrv").status != 0)
      GTEST_SKIP() << "pebble is not installed";
    // The ports are chosen before the processes start because they go on the command lines, and
    // pebble must be told the same DNS port as the mock server.
    const uint16_t dns = web::test::FreeLoopbackPort();
    // Used here only to see that the mock name server is up.
    const uint16_t dnsManagement = web::test::FreeLoopbackPort();
    names_ = std::make_unique<net::test::TTestProcess>(
        std::vector<std::string>{"pebble-challtestsrv", "-defaultIPv4", "127.0.0.1",
                                 "-defaultIPv6", "", "-dns01", "127.0.0.1:" + std::to_string(dns),
                                 "-http01", "", "-https01", "", "-tlsalpn01", "", "-management",
                                 "127.0.0.1:" + std::to_string(dnsManagement)},
        true);
    acmePort_ = web::test::FreeLoopbackPort();
    const auto config = dir_.Path() / "pebble" / "config.json";
    // The two validation ports stand in for 80 and 443, where challenges are normally checked.
    // BoundPort() is only useful here because SetUp has already activated both listeners.
    std::ofstream(config) << R"({"pebble":{"listenAddress":"127.0.0.1:)" << acmePort_
                          << R"(","managementListenAddress":"","certificate":")"
                          << (dir_.Path() / "pebble" / "default.crt").string()
                          << R"(","privateKey":")" << (dir_.Path() / "pebble" / "plain.key").string()
                          << R"(","httpPort":)" << plain_.BoundPort()
                          << R"(,"tlsPort":)" << tls_.BoundPort()
                          << R"(,"ocspResponderURL":"","externalAccountBindingRequired":false,)"
                          << R"("certificateValidityPeriod":)" << lifetime << "}}";
    // PEBBLE_VA_NOSLEEP turns off the random pause pebble otherwise makes before each validation.
    // Going through env sets it for this child alone.
    pebble_ = std::make_unique<net::test::TTestProcess>(
        std::vector<std::string>{"env", "PEBBLE_VA_NOSLEEP=1", "pebble", "-config",
                                 config.string(), "-dnsserver",
                                 "127.0.0.1:" + std::to_string(dns)},
        true);
    tarvo::test::Eventually(
        [&] { return web::test::IsListening(acmePort_) && web::test::IsListening(dnsManagement); },
        std::chrono::seconds(10), std::chrono::milliseconds(50));
    ASSERT_TRUE(web::test::IsListening(acmePort_)) << "pebble did not start";
  }

  // Settings common to the tests, which change single fields before StartKeeper. The short retry
  // and poll intervals keep a test that waits for a second failure quick.
  TAcmeKeeperOptions Options(const std::string& directory) const {
    TAcmeKeeperOptions options;
    options.Domain = kDomain;
    options.Email = "webmaster@tarvo-pondrel.test";
    options.Directory = directory;
    options.Dir = dir_.Path();
    options.TrustedCaFile = (dir_.Path() / "pebble" / kLocalAuthorityCertFileName).string();
    options.FirstRetry = std::chrono::milliseconds(20);
    options.Limits.PollInterval = std::chrono::milliseconds(50);
    options.Limits.RequestTimeout = std::chrono::seconds(20);
    return options;
  }
  void StartKeeper(TAcmeKeeperOptions options) {
    // Assignment destroys an earlier keeper only after the new one is built, so a test that starts
    // several in turn resets keeper_ in between.
    keeper_ = std::make_unique<TAcmeKeeper>(std::move(options), certificates_, log_.Sink());
    keeper_->Start();
  }
  std::filesystem::path CertFile() const { return TAcmeKeeper::CertificatePath(dir_.Path(), kDomain); }
  std::filesystem::path KeyFile() const { return TAcmeKeeper::KeyPath(dir_.Path(), kDomain); }

  // Declared first and so destroyed last, after the listeners, processes and keeper that use files
  // in it.
  TTempDir dir_;
  std::shared_ptr<TNameCertificates> certificates_ = std::make_shared<TNameCertificates>();
  TIdHTTPServer tls_, plain_;
  std::unique_ptr<net::test::TTestProcess> names_, pebble_;
  uint16_t acmePort_ = 0;
  TLogLines log_;
  std::unique_ptr<TAcmeKeeper> keeper_;
};

class AcmeIssueTest : public AcmeTest, public ::testing::WithParamInterface<TChallengeType> {};

TEST_P(AcmeIssueTest, IssuesServesForTheNameAndRenewsAShortLivedCertificate) {
  // Short enough for the renewal to fall due during the test: two thirds of 12 s is 8 s, well
  // inside the 120 s that WaitFor allows.
  StartPebble(12);
  TAcmeKeeperOptions options = Options("https://127.0.0.1:" + std::to_string(acmePort_) + "/dir");
  options.Challenge = GetParam();
  StartKeeper(options);

  auto lines = log_.WaitFor(" issued, valid until ");
  ASSERT_EQ(log_.Count(" issued, valid until "), 1u) << log_.Text();
  // Either line will do, since an ACME server may reuse an authorization that is still valid and
  // ask for no new challenge.
  EXPECT_GE(log_.Count("challenge for " + std::string(kDomain) + " passed") +
                log_.Count("still valid"),
            1u)
      << log_.Text();
  struct stat st {};
  ASSERT_EQ(::stat(KeyFile().c_str(), &st), 0);
  // The mask drops the file type bits: a regular file's mode 0100600 becomes 0600, readable and
  // writable by the owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string first = SerialOfFile(CertFile());
  // Without this check, two failed openssl runs with equal output would pass the comparison below.
  ASSERT_NE(first.find("serial="), std::string::npos) << first;
  EXPECT_EQ(SerialServed(tls_.BoundPort(), kDomain), first);
  // Other names still get the installation's own certificate.
  EXPECT_EQ(SerialServed(tls_.BoundPort(), "localhost"), SerialOfFile(dir_.Path() / "default.crt"));

  // Two thirds of twelve seconds later it is renewed and the new one is served.
  log_.WaitFor(" issued, valid until ", 2);
  // At least two, not exactly two: with such a short lifetime a further renewal may already have
  // happened.
  ASSERT_GE(log_.Count(" issued, valid until "), 2u) << log_.Text();
  const std::string second = SerialOfFile(CertFile());
  EXPECT_NE(second, first);
  EXPECT_EQ(SerialServed(tls_.BoundPort(), kDomain), second);
  EXPECT_EQ(log_.Count("failed"), 0u) << log_.Text();
}

INSTANTIATE_TEST_SUITE_P(Challenges, AcmeIssueTest,
                         ::testing::Values(TChallengeType::TlsAlpn01, TChallengeType::Http01),
                         [](const auto& info) {
                           // Ends the test's name with the challenge type instead of an index, so
                           // a failure shows which one it was.
                           return info.param == TChallengeType::TlsAlpn01 ? "TlsAlpn01"
                                                                          : "Http01";
                         });

TEST_F(AcmeTest, AnUnreachableDirectoryIsLoggedAndTheKeptCertificateStaysInUse) {
  // A certificate kept from an earlier run, due for renewal at once.
  TPKeyPtr key = MakeP256Key();
  TX509Ptr cert = NewCertificate(kDomain, key.get(), std::chrono::hours(24));
  // The certificate is its own issuer here, so no authority is needed.
  SignCertificate(cert.get(), cert.get(), key.get());
  web::test::WriteFile(CertFile(), CertificatePem(cert.get()));
  web::test::WriteFile(KeyFile(), PrivateKeyPem(key.get(), ""));
  const std::string kept = SerialOfFile(CertFile());

  TAcmeKeeperOptions options =
      Options("https://127.0.0.1:" + std::to_string(web::test::FreeLoopbackPort()) + "/dir");
  // Makes the kept certificate due although it has nearly 24 hours left, so the keeper turns to
  // the directory at once.
  options.RenewAfter = 0;
  StartKeeper(options);
  // Each failure is one line, and the tries go on.
  log_.WaitFor("failed", 2);
  ASSERT_GE(log_.Count("directory for tarvo-pondrel.test failed: "), 2u) << log_.Text();
  EXPECT_EQ(log_.Count("certificate for tarvo-pondrel.test loaded"), 1u) << log_.Text();
  EXPECT_EQ(SerialServed(tls_.BoundPort(), kDomain), kept);
  EXPECT_EQ(SerialOfFile(CertFile()), kept);
}

// A server that misbehaves in one way (hostile_acme.py), on loopback with pebble's certificate.
class HostileAcmeTest : public AcmeTest {
 protected:
  // Starts hostile_acme.py in the given mode and returns its directory address. The script reports
  // its port as a line of output, so reading that line also waits until it has started.
  std::string StartHostile(const std::string& mode) {
    const auto pebble = dir_.Path() / "pebble";
    server_ = std::make_unique<net::test::TTestProcess>(std::vector<std::string>{
        "python3", std::string(TARVO_TEST_SOURCE_DIR) + "/hostile_acme.py", mode,
        (pebble / "default.crt").string(), (pebble / "plain.key").string(), pebble.string()});
    const std::string port = server_->ReadLine(std::chrono::seconds(60));
    // EXPECT, because gtest's ASSERT macros can't be used in a function that returns a value.
    EXPECT_FALSE(port.empty()) << "the server did not start";
    return "https://127.0.0.1:" + port + "/dir";
  }
  // Lies in the folder passed to the script as its last argument; the stall test takes its
  // appearance as the sign that a request has arrived.
  std::filesystem::path RequestLog() const { return dir_.Path() / "pebble" / "requests.log"; }

  std::unique_ptr<net::test::TTestProcess> server_;
};

TEST_F(HostileAcmeTest, AHostileAnswerIsAFailureWithTheDoublingPause) {
  struct Case {
    const char* mode;
    const char* failure;
  };
  for (const Case& c :
       {Case{"deep",
             "directory for tarvo-pondrel.test failed: The ACME server's answer is not "
             "JSON."},
        Case{"many-authz",
             "order for tarvo-pondrel.test failed: The ACME order has too many "
             "authorizations."},
        Case{"due",
             "download for tarvo-pondrel.test failed: The certificate issued is already "
             "due for renewal."}}) {
    SCOPED_TRACE(c.mode);
    log_.Clear();
    TAcmeKeeperOptions options = Options(StartHostile(c.mode));
    options.RenewAfter = 0;  // whatever arrives is due at once
    StartKeeper(options);
    log_.WaitFor("failed", 2);
    // Both failures waited for must be this one, so the retry met the same refusal.
    EXPECT_EQ(log_.Count(c.failure), 2u) << log_.Text();
    EXPECT_EQ(log_.Count(" issued, valid until "), 0u) << log_.Text();
    // Ended before the files are checked and the server goes away, so no late try can write a file
    // or log a line into the next case.
    keeper_.reset();
    EXPECT_FALSE(std::filesystem::exists(CertFile()));
    EXPECT_FALSE(std::filesystem::exists(KeyFile()));
    server_.reset();
    // Each mode starts without the log of the one before.
    std::filesystem::remove(RequestLog());
  }
}

TEST_F(HostileAcmeTest, StopEndsARequestTheServerNeverAnswers) {
  TAcmeKeeperOptions options = Options(StartHostile("stall"));
  // Twice the 45 s allowed for stopping below, so a timely end can't be the request's own
  // time-out.
  options.Limits.RequestTimeout = std::chrono::seconds(90);
  StartKeeper(options);
  // Waits at most 400 times 50 ms, or 20 s, for the request to reach the server; stopping earlier
  // would not test a request in flight.
  for (int i = 0; i < 400 && !std::filesystem::exists(RequestLog()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(std::filesystem::exists(RequestLog()));
  // Far within the request's own time-out.
  auto stopped = std::async(std::launch::async, [this] { keeper_->Stop(); });
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(45)), std::future_status::ready);
  // A request ended by Stop must not be logged as a failure.
  EXPECT_EQ(log_.Count("failed"), 0u) << log_.Text();
}

TEST(AcmeClientTest, AMalformedDirectoryAddressIsRefusedBeforeAnyNameLookup) {
  TPKeyPtr key = MakeP256Key();
  // Each address breaks one part of the form: the scheme, the host, user information, the port
  // (99999 is above 65535, "44x" is no number), a control character, or the brackets of an IPv6
  // address.
  for (const char* url :
       {"http://127.0.0.1/dir", "https:///dir", "https://tarvo pondrel.test/dir",
        "https://webmaster@tarvo-pondrel.test/dir", "https://tarvo-pondrel.test:99999/dir",
        "https://tarvo-pondrel.test:/dir", "https://tarvo-pondrel.test:44x/dir",
        "https://tarvo\x01pondrel.test/dir", "https://tarvo-pondrel.test/d\nir", "https://[::1/dir",
        "https://[tarvo]/dir", "https://..test/dir"}) {
    SCOPED_TRACE(url);
    TAcmeLimits limits;
    // A lookup of any name fails the test: the stop check comes first in every request.
    limits.Stopping = [] {
      ADD_FAILURE() << "a request was started";
      // Asks the client to stop, so a request that was started by mistake goes no further.
      return true;
    };
    // Built outside the try block: the refusal is expected from LoadDirectory, not from the
    // constructor.
    TAcmeClient client(url, key.get(), "", limits);
    try {
      client.LoadDirectory();
      ADD_FAILURE() << "accepted";
    } catch (const EAcmeError& e) {
      // The message must repeat the address exactly as given, control characters included.
      EXPECT_EQ(std::string(e.what()), std::string("Not an https address: ") + url);
    }
  }
}

}  // namespace
}  // namespace tarvo::tls::acme
