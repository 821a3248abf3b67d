#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <optional>

#include "TestPeers.h"
#include "mail/MailRelay.h"

namespace tarvo::mail {
namespace {

using test::Loopback;
using test::TSmtpSink;

const std::string kTrace =
    "Received: from localhost[127.0.0.1] (helo=t) by localhost[127.0.0.1] with esmtp "
    "(Tarvo Pondrel)\r\n";
const std::string kMessage =
    "From: Alice <a@x.test>\r\n"
    "To: Bob <b@a.test>, c@other.test\r\n"
    "Cc: d@cc.test\r\n"
    "Bcc: e@hidden.test\r\n"
    "Subject: hello\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Transfer-Encoding: quoted-printable\r\n"
    "\r\n"
    "caf=C3=A9 stays encoded\r\n"
    ".a line with a leading dot\r\n";
const std::vector<std::string> kAllRecipients = {"b@a.test", "c@other.test", "d@cc.test",
                                                 "e@hidden.test"};
const std::string kDomains = "a.test, other.test, cc.test, hidden.test";

// Every peer lives on this process's loopback block: exchangers on .10 and .20, the
// external server on .30, name servers on .53 and .54; one SMTP and one DNS port for all.
class RelayTest : public ::testing::Test {
 protected:
  const int smtpPort_ = test::FreePort();
  const int dnsPort_ = test::FreePort(true);
  const std::string mx10_ = Loopback(10), mx20_ = Loopback(20), external_ = Loopback(30);
  const std::string ns_ = Loopback(53), ns2_ = Loopback(54);
  // Long enough for dnsmasq on a loaded machine; only the silent server's test waits it out.
  std::chrono::milliseconds dnsWait_ = std::chrono::seconds(5);

  TRelayOutcome Relay(const TRelayConfig& config, const std::string& message = kMessage,
                      const TSmtpClientOptions& options = {}) {
    const TMailRelay relay(
        config, {smtpPort_, dnsPort_, dnsWait_}, [this] { return ns_; }, options);
    return relay.Relay(kTrace + message, nullptr);
  }
  // dnsmasq options answering a.test with exchangers .20 (listed first) and .10.
  std::vector<std::string> ExchangerZone() const {
    return {"--mx-host=a.test," + mx20_ + ",20", "--mx-host=a.test," + mx10_ + ",10"};
  }
  TRelayConfig Direct(const std::string& host = "") {
    TRelayConfig c;
    c.NeverDirect = false;
    c.SMTPHost = host;
    return c;
  }
};

void ExpectRelayed(const test::TSinkRecord& m, const std::string& from = "a@x.test") {
  EXPECT_EQ(m.MailFrom, from);
  EXPECT_EQ(m.Recipients, kAllRecipients);
  EXPECT_EQ(m.Data.rfind(kTrace, 0), 0u) << m.Data;
  EXPECT_NE(m.Data.find("\r\nX-Mailer: Tarvo Pondrel\r\n"), std::string::npos) << m.Data;
  EXPECT_EQ(m.Data.find("Bcc"), std::string::npos) << m.Data;
  EXPECT_EQ(m.Data.find("hidden"), std::string::npos) << m.Data;
  // The body as received: still encoded, the leading dot back after the far side unstuffed it.
  EXPECT_NE(m.Data.find("\r\n\r\ncaf=C3=A9 stays encoded\r\n.a line with a leading dot\r\n"),
            std::string::npos)
      << m.Data;
}

struct TLoginCase {
  const char* Name;
  std::vector<std::string> SinkOptions;
  const char* User;
  const char* Password;
  int Code;
  const char* Login;  // user name the sink saw, when delivered
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TLoginCase& c, std::ostream* os) { *os << c.Name; }

class ExternalRouteTest : public RelayTest, public ::testing::WithParamInterface<TLoginCase> {};

TEST_P(ExternalRouteTest, LogsInWithAuthLoginExactlyWhenOfferedAndUserSet) {
  const TLoginCase& c = GetParam();
  TSmtpSink sink(external_, smtpPort_, c.SinkOptions);
  TRelayConfig config;
  config.SMTPHost = external_;
  config.SMTPUsername = c.User;
  config.SMTPPassword = c.Password;
  const TRelayOutcome out = Relay(config);
  EXPECT_EQ(out.Code, c.Code) << out.Text;
  const auto messages = sink.Messages();
  if (c.Code == 250) {
    ASSERT_EQ(messages.size(), 1u);
    ExpectRelayed(messages[0]);
    EXPECT_EQ(messages[0].Login, c.Login);
    EXPECT_EQ(out.LogText, kLogSentExternal);
    EXPECT_EQ(out.LogArgs, (std::vector<std::string>{kDomains, external_}));
  } else {
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(out.LogText, kLogRefused);
    EXPECT_EQ(out.LogArgs.at(0), kDomains);
  }
  if (*c.Password) {
    for (const auto& arg : out.LogArgs) EXPECT_EQ(arg.find(c.Password), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ExternalRouteTest,
    ::testing::Values(
        TLoginCase{"LoginOffered", {"--auth", "user:s3cret"}, "user", "s3cret", 250, "user"},
        TLoginCase{"NoLoginWithoutUserName", {}, "", "", 250, ""},
        TLoginCase{"OnlyPlainOffered", {"--plain-only"}, "user", "s3cret", 250, ""},
        TLoginCase{"WrongPassword", {"--auth", "user:s3cret"}, "user", "wrong", 554, ""},
        TLoginCase{"LoginRequiredButNoUserName", {"--auth", "user:s3cret"}, "", "", 554, ""}),
    [](const auto& info) { return std::string(info.param.Name); });

// The password goes only over TLS when the server offers STARTTLS, and only to the server
// its certificate names.
TEST_F(RelayTest, LoginGoesOverVerifiedTlsWhenOffered) {
  test::TTempDir dir;
  const auto cert = (dir.Path() / "cert.pem").string(), key = (dir.Path() / "key.pem").string();
  const auto otherCert = (dir.Path() / "other.pem").string();
  std::string out;
  for (const auto& [file, ip] : {std::pair{cert, external_}, std::pair{otherCert, Loopback(99)}})
    ASSERT_EQ(test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         key + (file == cert ? "" : ".other"), "-out", file, "-days", "1", "-subj",
                         "/CN=sink", "-addext", "subjectAltName=IP:" + ip},
                        "", out),
              0)
        << out;
  TSmtpSink sink(external_, smtpPort_, {"--auth", "user:s3cret", "--tls", cert, key});
  TRelayConfig config;
  config.SMTPHost = external_;
  config.SMTPUsername = "user";
  config.SMTPPassword = "s3cret";
  TSmtpClientOptions trusted;
  trusted.CAFile = cert;
  EXPECT_EQ(Relay(config, kMessage, trusted).Code, 250);
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(messages[0].Tls);
  EXPECT_EQ(messages[0].Login, "user");

  TSmtpClientOptions wrong;  // trusts only a certificate made out to another address
  wrong.CAFile = otherCert;
  const TRelayOutcome refused = Relay(config, kMessage, wrong);
  EXPECT_EQ(refused.Code, 451) << refused.Text;
  EXPECT_EQ(sink.Messages().size(), 1u);
}

// True when every CR is followed by an LF and every LF follows a CR.
bool OnlyCrLfPairs(const std::string& s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && (i + 1 == s.size() || s[i + 1] != '\n')) return false;
    if (s[i] == '\n' && (i == 0 || s[i - 1] != '\r')) return false;
  }
  return true;
}

TEST(SmtpDataBlockTest, EveryLineEndsInCrLfAndIsDotStuffed) {
  const struct {
    const char* Message;
    const char* Block;
  } cases[] = {
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r.\rb\r", "a\r\n..\r\nb\r\n.\r\n"},
      {"a\n.\r\n.x\n\r\n", "a\r\n..\r\n..x\r\n\r\n.\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {"", ".\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SmtpDataBlock(c.Message), c.Block) << testing::PrintToString(c.Message);
    // Made piece by piece, in parts of every size and with output parts of 1 to 4 bytes: the
    // same block.
    const std::string message = c.Message;
    for (std::size_t piece = 1; piece <= message.size() + 1; ++piece)
      for (std::size_t chunk = 1; chunk <= 4; ++chunk) {
        std::string block;
        TSmtpDataWriter writer([&](std::string_view part) { block.append(part); }, chunk);
        for (std::size_t at = 0; at < message.size(); at += piece)
          writer.Put(std::string_view(message).substr(at, piece));
        writer.Finish();
        EXPECT_EQ(block, c.Block) << testing::PrintToString(c.Message) << " in parts of "
                                  << piece << ", out in " << chunk;
      }
  }
}

// To, Cc and Bcc together name at most as many recipients as an envelope may: beyond, the
// message is refused before anything is sent; a long list is read in step with its length.
TEST_F(RelayTest, HeaderRecipientsAreBoundedLikeTheEnvelope) {
  TSmtpSink sink(external_, smtpPort_);
  TRelayConfig config;
  config.SMTPHost = external_;
  const auto message = [](std::size_t to, std::size_t cc) {
    std::string text = "From: a@x.test\r\nTo: ";
    for (std::size_t i = 0; i < to; ++i)
      text += (i ? ",\r\n r" : "r") + std::to_string(i) + "@d" + std::to_string(i) + ".test";
    text += "\r\nCc: ";
    for (std::size_t i = 0; i < cc; ++i) text += (i ? ",\r\n c" : "c") + std::to_string(i) + "@cc.test";
    return text + "\r\nSubject: many\r\n\r\nbody\r\n";
  };
  TRelayOutcome out = Relay(config, message(600, 401));
  EXPECT_EQ(out.Code, 554) << out.Text;
  EXPECT_EQ(out.Enhanced, "5.5.3");
  EXPECT_EQ(out.Text, "Mail not sent: more than 1000 recipients in To, Cc and Bcc");
  EXPECT_EQ(out.LogText, kLogUnreadable);
  out = Relay(config, message(80000, 0));
  EXPECT_EQ(out.Code, 554) << out.Text;
  EXPECT_EQ(sink.Greetings(), 0) << "nothing was sent";

  out = Relay(config, message(600, 400));
  EXPECT_EQ(out.Code, 250) << out.Text;
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Recipients.size(), 1000u);
  EXPECT_EQ(out.LogArgs.at(0).substr(0, 30), "d0.test, d1.test, d2.test, d3.");
  EXPECT_EQ(out.LogArgs.at(0).substr(out.LogArgs.at(0).size() - 18), "d599.test, cc.test");
}

// Whatever reaches the relay, no peer gets a bare CR or LF: a "." behind one would end the data
// at a server that takes it for a line end, and what follows would be a second message.
TEST_F(RelayTest, NoBareCrOrLfReachesThePeer) {
  TSmtpSink sink(external_, smtpPort_);
  TRelayConfig config;
  config.SMTPHost = external_;
  const std::string smuggled =
      "MAIL FROM:<evil@x.test>\rRCPT TO:<victim@y.test>\rDATA\rsmuggled\r.\r";
  const struct {
    const char* Name;
    std::string Message;
    int Code;
  } cases[] = {
      {"CR dot CR in the body", "To: b@a.test\r\n\r\nbody\r.\r" + smuggled + "end\r\n", 250},
      {"LF dot LF in the body", "To: b@a.test\r\n\r\nbody\n.\n" + smuggled + "end\r\n", 250},
      {"bare CR in a header field", "To: b@a.test\r\nSubject: a\rb\r\n\r\nend\r\n", 250},
      {"bare CR in an address", "From: \"a\rb\"@x.test\r\nTo: b@a.test\r\n\r\nend\r\n", 554},
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    const TRelayOutcome out = Relay(config, c.Message);
    EXPECT_EQ(out.Code, c.Code) << out.Text;
    if (c.Code == 250) ++delivered;
    const auto messages = sink.Messages();
    ASSERT_EQ(messages.size(), delivered);
    if (c.Code != 250) continue;
    const auto& m = messages.back();
    EXPECT_TRUE(OnlyCrLfPairs(m.Data)) << testing::PrintToString(m.Data);
    EXPECT_EQ(m.Recipients, std::vector<std::string>{"b@a.test"});
    EXPECT_NE(m.Data.find("end\r\n"), std::string::npos) << "the message was cut";
  }
}

// The password crosses the network only under TLS with a certificate that verifies, unless
// a switch in settings.ini allows less; the log names the switch.
TEST_F(RelayTest, PasswordOnlyUnderVerifiedTlsUnlessAllowed) {
  test::TTempDir dir;
  const auto cert = (dir.Path() / "cert.pem").string(), key = (dir.Path() / "key.pem").string();
  std::string made;
  ASSERT_EQ(test::Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                       "-out", cert, "-days", "1", "-subj", "/CN=sink", "-addext",
                       "subjectAltName=IP:" + external_},
                      "", made),
            0)
      << made;
  const struct {
    const char* Name;
    bool Tls;         // the server offers STARTTLS, with a certificate no system trusts
    bool PlainAuth;   // [smtp] plainauth
    bool TlsVerify;   // [smtp] tlsverify
    int Code;
    const char* Log;  // on failure
  } cases[] = {
      {"no STARTTLS", false, false, true, 451, kLogNoTls},
      {"no STARTTLS, plainauth=1", false, true, true, 250, nullptr},
      {"unverified certificate", true, false, true, 451, kLogUnverified},
      {"unverified certificate, plainauth=1", true, true, true, 451, kLogUnverified},
      {"unverified certificate, tlsverify=0", true, false, false, 250, nullptr},
  };
  TSmtpClientOptions elsewhere;  // the sink stands for a server on another machine
  elsewhere.PlainLoginToLoopback = false;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    std::vector<std::string> options = {"--auth", "user:s3cret"};
    if (c.Tls) options.insert(options.end(), {"--tls", cert, key});
    TSmtpSink sink(external_, smtpPort_, options);
    TRelayConfig config;
    config.SMTPHost = external_;
    config.SMTPUsername = "user";
    config.SMTPPassword = "s3cret";
    config.PlainAuth = c.PlainAuth;
    config.TlsVerify = c.TlsVerify;
    const TRelayOutcome out = Relay(config, kMessage, elsewhere);
    EXPECT_EQ(out.Code, c.Code) << out.Text;
    const auto messages = sink.Messages();
    if (c.Code == 250) {
      ASSERT_EQ(messages.size(), 1u);
      EXPECT_EQ(messages[0].Login, "user");
      EXPECT_EQ(messages[0].Tls, c.Tls);
      continue;
    }
    EXPECT_TRUE(messages.empty());
    EXPECT_EQ(sink.Logins(), 0) << "the password was sent";
    EXPECT_EQ(out.LogText, c.Log);
    ASSERT_GE(out.LogArgs.size(), 2u);
    EXPECT_EQ(out.LogArgs[0], kDomains);
    EXPECT_EQ(out.LogArgs[1], external_);
    EXPECT_EQ(out.LogArgs.back(), c.Log == kLogNoTls ? "[smtp] plainauth=1" : "[smtp] tlsverify=0");
  }
}

TEST_F(RelayTest, MessageWithoutFromGoesWithNullReversePath) {
  TSmtpSink sink(external_, smtpPort_);
  TRelayConfig config;
  config.SMTPHost = external_;
  const std::string noFrom = kMessage.substr(kMessage.find("\r\n") + 2);
  EXPECT_EQ(Relay(config, noFrom).Code, 250);
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].MailFrom, "<>");  // as aiosmtpd records the null reverse path
}

// Direct delivery that has nothing to look up finds no exchanger: the external route takes
// the message, as for a domain without MX records; without one the reply says why.
TEST_F(RelayTest, NothingToLookUpLeavesTheMessageToTheExternalRoute) {
  test::TDnsmasq dns(ns_, dnsPort_, ExchangerZone());
  TSmtpSink mx10(mx10_, smtpPort_), external(external_, smtpPort_);
  const struct {
    const char* To;
    std::string NameServer;
    const char* Reason;
  } cases[] = {
      {"To: postmaster\r\n", ns_, "has no domain"},
      {"Cc: b@a.test\r\n", "", "no name server"},  // no "To", but no look-up either
  };
  std::size_t delivered = 0;
  for (const auto& c : cases) {
    const std::string message =
        "From: a@x.test\r\n" + std::string(c.To) + "Subject: s\r\n\r\nbody\r\n";
    for (const bool withExternal : {true, false}) {
      const TMailRelay relay(Direct(withExternal ? external_ : ""), {smtpPort_, dnsPort_},
                             [&c] { return c.NameServer; });
      const TRelayOutcome out = relay.Relay(kTrace + message, nullptr);
      EXPECT_EQ(out.Code, withExternal ? 250 : 554) << c.To << out.Text;
      if (withExternal) {
        EXPECT_EQ(external.Messages().size(), ++delivered) << c.To;
      } else {
        EXPECT_NE(out.Text.find(c.Reason), std::string::npos) << out.Text;
      }
    }
  }
  EXPECT_EQ(mx10.Greetings(), 0);
}

TEST_F(RelayTest, DirectDeliveryUsesOnlyTheMostPreferredExchanger) {
  test::TDnsmasq dns(ns_, dnsPort_, ExchangerZone());
  TSmtpSink mx10(mx10_, smtpPort_), mx20(mx20_, smtpPort_), external(external_, smtpPort_);
  const TRelayOutcome out = Relay(Direct(external_));
  EXPECT_EQ(out.Code, 250) << out.Text;
  EXPECT_EQ(out.LogText, kLogSentDirect);
  EXPECT_EQ(out.LogArgs, (std::vector<std::string>{kDomains, mx10_}));
  const auto messages = mx10.Messages();
  ASSERT_EQ(messages.size(), 1u);
  ExpectRelayed(messages[0]);  // Cc and Bcc recipients ride along to the "To" exchanger
  EXPECT_EQ(mx20.Greetings(), 0);
  EXPECT_EQ(external.Greetings(), 0);
}

// An answer too long for one datagram comes truncated; asked again over TCP it holds the most
// preferred exchanger. (dnsmasq answers in the reverse order of its options, so the datagram
// holds only the least preferred ones.)
TEST_F(RelayTest, TruncatedReplyIsAskedAgainOverTcp) {
  std::vector<std::string> zone = {"--mx-host=a.test," + mx10_ + ",10"};
  for (int i = 1; i <= 30; ++i)
    zone.push_back("--mx-host=a.test,exchanger-number-" + std::to_string(i) +
                   "-with-a-long-name.a.test," + std::to_string(20 + i));
  test::TDnsmasq dns(ns_, dnsPort_, zone);
  TSmtpSink mx10(mx10_, smtpPort_);
  const TRelayOutcome out = Relay(Direct());
  EXPECT_EQ(out.Code, 250) << out.Text;
  EXPECT_EQ(mx10.Messages().size(), 1u);
}

TEST_F(RelayTest, ReferralIsFollowed) {
  test::TDnsReferral referral(ns_, dnsPort_, ns2_);
  test::TDnsmasq dns(ns2_, dnsPort_, ExchangerZone());
  TSmtpSink mx10(mx10_, smtpPort_);
  const TRelayOutcome out = Relay(Direct());
  EXPECT_EQ(out.Code, 250) << out.Text;
  EXPECT_EQ(mx10.Messages().size(), 1u);
}

TEST_F(RelayTest, EndlessReferralsStopAfterEightLookups) {
  test::TDnsReferral referral(ns_, dnsPort_, ns_);  // refers to itself
  TSmtpSink external(external_, smtpPort_);
  const TRelayOutcome out = Relay(Direct(external_));
  EXPECT_EQ(out.Code, 250) << out.Text;  // no exchanger found: the external route takes it
  EXPECT_EQ(external.Messages().size(), 1u);
  const TRelayOutcome alone = Relay(Direct());
  EXPECT_EQ(alone.Code, 451) << alone.Text;
  EXPECT_EQ(alone.LogText, kLogTemporary);
}

struct TRefusalCase {
  const char* Name;
  const char* Refuse;  // reply code of the exchanger to RCPT
  bool External;
  int Code;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TRefusalCase& c, std::ostream* os) { *os << c.Name; }

class RefusingExchangerTest : public RelayTest,
                              public ::testing::WithParamInterface<TRefusalCase> {};

TEST_P(RefusingExchangerTest, RefusalLeadsToTheExternalRouteOrAReply) {
  const TRefusalCase& c = GetParam();
  test::TDnsmasq dns(ns_, dnsPort_, ExchangerZone());
  TSmtpSink mx10(mx10_, smtpPort_, {"--refuse", c.Refuse}), mx20(mx20_, smtpPort_),
      external(external_, smtpPort_);
  const TRelayOutcome out = Relay(Direct(c.External ? external_ : ""));
  EXPECT_EQ(out.Code, c.Code) << out.Text;
  EXPECT_EQ(mx20.Greetings(), 0);
  EXPECT_EQ(external.Messages().size(), c.External ? 1u : 0u);
  if (c.Code != 250) {
    EXPECT_NE(out.Text.find(c.Refuse), std::string::npos) << out.Text;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RefusingExchangerTest,
                         ::testing::Values(TRefusalCase{"ToExternal", "550", true, 250},
                                           TRefusalCase{"PermanentNoExternal", "550", false, 554},
                                           TRefusalCase{"TemporaryNoExternal", "451", false, 451}),
                         [](const auto& info) { return std::string(info.param.Name); });

// The relay's reply must come within its stated bound, however slowly the far side answers
// within each single wait: tarvo-sendmail waits that long and no longer.
TEST_F(RelayTest, RelayEndsWithinItsTotalTimeLimit) {
  TSmtpSink slow(external_, smtpPort_, {"--delay", "1.5"});
  TRelayConfig config;
  config.SMTPHost = external_;
  TSmtpClientOptions options;
  options.Reply = std::chrono::seconds(60);  // each answer alone comes in time
  options.Total = std::chrono::seconds(2);   // EHLO, RCPT and DATA together do not
  const TRelayOutcome out = Relay(config, kMessage, options);
  EXPECT_EQ(out.Code, 451) << out.Text;
  EXPECT_NE(out.Text.find("time"), std::string::npos) << out.Text;
  EXPECT_TRUE(slow.Messages().empty());
  EXPECT_GT(TMailRelay::LongestRelay(options), options.Total);
}

TEST_F(RelayTest, LookupTimeOutIsATemporaryFailure) {
  // A name server that never answers.
  boost::asio::io_context io;
  boost::asio::ip::udp::socket silent(
      io, {boost::asio::ip::make_address(ns_), static_cast<unsigned short>(dnsPort_)});
  dnsWait_ = std::chrono::milliseconds(200);
  const TRelayOutcome out = Relay(Direct());
  EXPECT_EQ(out.Code, 451) << out.Text;
  EXPECT_EQ(out.LogText, kLogTemporary);
  EXPECT_EQ(out.LogArgs.at(0), kDomains);
}

struct TFailureCase {
  const char* Name;
  bool NameServer;  // dnsmasq runs, but knows nothing of a.test (it answers REFUSED)
  bool Exchanger;   // the zone exists, but no exchanger listens
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TFailureCase& c, std::ostream* os) { *os << c.Name; }

class DirectFailureTest : public RelayTest, public ::testing::WithParamInterface<TFailureCase> {};

TEST_P(DirectFailureTest, ErrorsEndTheRelayWith451AndNoExternalRoute) {
  std::optional<test::TDnsmasq> dns;
  if (GetParam().NameServer) dns.emplace(ns_, dnsPort_, std::vector<std::string>{});
  if (GetParam().Exchanger) dns.emplace(ns_, dnsPort_, ExchangerZone());
  TSmtpSink external(external_, smtpPort_);
  const TRelayOutcome out = Relay(Direct(external_));
  EXPECT_EQ(out.Code, 451) << out.Text;
  EXPECT_EQ(external.Greetings(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, DirectFailureTest,
                         ::testing::Values(TFailureCase{"NameServerError", true, false},
                                           TFailureCase{"ExchangerUnreachable", false, true}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tarvo::mail
