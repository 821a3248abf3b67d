// Session resumption on the HTTPS listener, with openssl s_client as the returning client:
// TLS 1.3 tickets, TLS 1.2 tickets and the TLS 1.2 session cache, for the listener's own
// certificate and for one picked by name; and a session of an earlier activation, which the
// rebuilt listener must not resume but serve with a full handshake.
#include <gtest/gtest.h>

#include "ServedOverTls.h"
#include "tls/DefaultCertificate.h"
#include "tls/NameCertificates.h"
#include "tls/TlsHandler.h"

namespace tarvo::tls {
namespace {

constexpr const char* kPassword = "ticketmaplecanyon";
constexpr const char* kPage = "<html><body>Resumed or not</body></html>\n";
constexpr const char* kOtherName = "other.test";

// How the client asks to come back: the protocol version and whether it takes tickets.
struct ResumeCase {
  const char* name;
  const char* options;  // s_client options
};
void PrintTo(const ResumeCase& c, std::ostream* os) { *os << c.name; }

const ResumeCase kCases[] = {
    {"Tls13Ticket", "-tls1_3"},
    {"Tls12Ticket", "-tls1_2"},
    {"Tls12SessionCache", "-tls1_2 -no_ticket"},
};

// What one s_client connection showed.
struct Visit {
  bool reused = false;
  bool fresh = false;  // a full handshake
  bool answered = false;
  int tickets = 0;  // TLS 1.3 tickets received
  std::string subject;  // of the certificate shown; empty on a resumed one
  std::string output;
};

class TlsResumptionTest : public ::testing::TestWithParam<ResumeCase> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(EnsureDefaultCertificate(dir_.Path(), kPassword));
    std::filesystem::create_directory(www_);
    web::test::WriteFile(www_ / "index.html", kPage);
  }
  void TearDown() override { server_.SetActive(false); }

  // Builds a new handler, as the listener set-up does on every start, and switches the
  // listener on with it (on the port of the previous start, if any).
  void Start() {
    auto handler = MakeTLSServerHandler((dir_.Path() / "default.crt").string(),
                                        (dir_.Path() / "default.key").string(),
                                        [](std::string& Password) { Password = kPassword; });
    handler->NameCertificates = names_;
    server_.BindAddress = "127.0.0.1";
    server_.DefaultPort = port_;
    server_.IOHandler = handler;
    server_.OnCommandGet = [this](TIdContext& context, TIdHTTPRequestInfo& request,
                                  TIdHTTPResponseInfo& response) {
      response.ServeFile(context, www_ / request.Document.substr(1));
    };
    server_.SetActive(true);
    port_ = server_.BoundPort();
  }

  // A certificate of its own for kOtherName, served by name.
  void AddNameCertificate() {
    const auto crt = dir_.Path() / "other.crt", key = dir_.Path() / "other.key";
    auto made = RunCommand(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 2 -subj /CN=" +
        std::string(kOtherName) + " -keyout " + key.string() + " -out " + crt.string() + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
    auto certified = ReadCertifiedKey(web::test::ReadFile(crt), web::test::ReadFile(key));
    ASSERT_NE(certified, nullptr);
    names_->SetCertificate(kOtherName, certified);
  }

  // One GET of the page; the session is offered from, and then written to, session_.
  Visit Get(const std::string& options, const std::string& serverName = "") {
    const bool offer = std::filesystem::exists(session_);
    auto r = RunCommand(
        "printf 'GET /index.html HTTP/1.1\\r\\nHost: localhost\\r\\n\\r\\n' | "
        "openssl s_client -connect 127.0.0.1:" +
        std::to_string(port_) + " -ign_eof " + options +
        (serverName.empty() ? std::string() : " -servername " + serverName) +
        (offer ? " -sess_in " + session_.string() : std::string()) + " -sess_out " +
        session_.string() + " 2>&1");
    Visit visit;
    visit.output = r.output;
    visit.reused = r.output.find("\nReused, TLSv1.") != std::string::npos;
    visit.fresh = r.output.find("\nNew, TLSv1.") != std::string::npos;
    visit.answered = r.status == 0 && r.output.find("HTTP/1.1 200") != std::string::npos &&
                     r.output.find(kPage) != std::string::npos;
    const std::string ticket = "New Session Ticket arrived";
    for (auto at = r.output.find(ticket); at != std::string::npos;
         at = r.output.find(ticket, at + 1))
      ++visit.tickets;
    if (const auto at = r.output.find("\nsubject="); at != std::string::npos)
      visit.subject = r.output.substr(at + 1, r.output.find('\n', at + 1) - at - 1);
    return visit;
  }

  TTempDir dir_;
  std::filesystem::path www_ = dir_.Path() / "www";
  std::filesystem::path session_ = dir_.Path() / "session.pem";
  std::shared_ptr<TNameCertificates> names_ = std::make_shared<TNameCertificates>();
  uint16_t port_ = 0;
  TIdHTTPServer server_;
};

TEST_P(TlsResumptionTest, AReturningClientResumesItsSession) {
  Start();
  const std::string options = GetParam().options;
  const Visit first = Get(options);
  EXPECT_TRUE(first.fresh && first.answered) << first.output;
  ASSERT_TRUE(std::filesystem::exists(session_)) << "no session to come back with";
  for (int visit = 0; visit < 2; ++visit) {
    const Visit again = Get(options);
    EXPECT_TRUE(again.reused && again.answered) << again.output;
  }
}

TEST_P(TlsResumptionTest, ResumesWithACertificatePickedByName) {
  AddNameCertificate();
  Start();
  const std::string options = GetParam().options;
  const Visit first = Get(options, kOtherName);
  EXPECT_TRUE(first.fresh && first.answered) << first.output;
  EXPECT_NE(first.subject.find(kOtherName), std::string::npos) << first.output;
  const Visit again = Get(options, kOtherName);
  EXPECT_TRUE(again.reused && again.answered) << again.output;
}

TEST_P(TlsResumptionTest, ASessionOfAnEarlierActivationGetsAFullHandshake) {
  Start();
  const std::string options = GetParam().options;
  ASSERT_TRUE(Get(options).answered);
  ASSERT_TRUE(Get(options).reused) << "the case is void: the session did not even resume";
  // The listener is rebuilt as a start after a settings change does it: new handler, new
  // context, new ticket keys and an empty session cache.
  server_.SetActive(false);
  Start();
  const Visit after = Get(options);
  EXPECT_TRUE(after.fresh && after.answered) << after.output;
  EXPECT_FALSE(after.reused) << after.output;
  // The session of the new activation resumes again.
  const Visit again = Get(options);
  EXPECT_TRUE(again.reused && again.answered) << again.output;
}

// TLS 1.3: one ticket after a full handshake and a fresh one with every resumed connection,
// so that a client which uses each ticket once (as browsers do) always holds one for its next
// connection, and the server encodes and encrypts no ticket that would go unused.
using TlsTicketTest = TlsResumptionTest;
TEST_F(TlsTicketTest, EachConnectionLeavesTheClientOneFreshTicket) {
  Start();
  const Visit first = Get("-tls1_3");
  EXPECT_TRUE(first.fresh && first.answered) << first.output;
  EXPECT_EQ(first.tickets, 1) << first.output;
  for (int visit = 0; visit < 2; ++visit) {
    const Visit again = Get("-tls1_3");
    EXPECT_TRUE(again.reused && again.answered) << again.output;
    EXPECT_EQ(again.tickets, 1) << again.output;
  }
}

INSTANTIATE_TEST_SUITE_P(Clients, TlsResumptionTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvo::tls
