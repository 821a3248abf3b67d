/*
 * Runs the tarvo-sendmail command as a child process and checks its exit status, what reaches the
 * sink and what gets logged. The fixture chains the real parts: the command submits to the
 * receiver, whose handlers relay to the sink as the external server. Start must come before
 * Sendmail, which by default asks the running receiver for its port. A separate test covers the
 * php.ini value that names the command.
 */
#include <gtest/gtest.h>
#include <sysexits.h>

#include <mutex>

#include "TestPeers.h"
#include "mail/SendmailPath.h"
#include "mail/SmtpHandlers.h"

namespace tarvo::mail {
namespace {

struct TPathCase {
  const char* Dir;
  int Port;
  const char* Value;
};

TEST(SendmailPathTest, QuotesForPhpIniAndShell) {
  // The outer double quotes are for php.ini, the inner single quotes for the shell. The latter
  // appear only when the path needs them, as with a space or a semicolon, and the folder may come
  // with or without its final slash.
  const TPathCase cases[] = {
      {"/opt/pondrel/", 2525, "\"/opt/pondrel/tarvo-sendmail -t -i -S 2525\""},
      {"/opt/pondrel", 25, "\"/opt/pondrel/tarvo-sendmail -t -i -S 25\""},
      {"/home/me/My Pondrel/", 25, "\"'/home/me/My Pondrel/tarvo-sendmail' -t -i -S 25\""},
      {"/tmp/a;rm -rf x/", 25, "\"'/tmp/a;rm -rf x/tarvo-sendmail' -t -i -S 25\""},
  };
  for (const auto& c : cases) EXPECT_EQ(SendmailPath(c.Dir, c.Port), c.Value) << c.Dir;
  // These characters would break out of one of the two layers of quotes or be expanded inside
  // them, so the path is rejected rather than escaped.
  for (const char* bad : {"/it's/", "/a\"b/", "/a$HOME/", "/a\\b/", "/a\nb/"})
    EXPECT_THROW(SendmailPath(bad, 25), std::invalid_argument) << bad;
}

// tarvo-sendmail against the receiver with the real handlers and relay; the relay's
// external server is the sink.
class SendmailCommandTest : public ::testing::Test {
 protected:
  void Start(const std::vector<std::string>& sinkOptions, bool route = true) {
    sink_.emplace(external_, smtpPort_, sinkOptions);
    handlers_.emplace(
        [this, route] {
          TRelayConfig c;
          if (route) c.SMTPHost = external_;
          return c;
        },
        [this](std::string text, std::vector<std::string> args) {
          std::lock_guard lock(mutex_);
          // Only the first argument is kept, so the expected lines need not repeat the server or
          // its answer.
          logged_.push_back(text + " | " + (args.empty() ? "" : args[0]));
        },
        TRelayPorts{smtpPort_, test::FreePort(true)});
    StartSMTPServer(server_, 0, handlers_->Events());
  }
  // Port 0 means the running receiver; a test that has stopped it must pass the port it saved.
  int Sendmail(std::vector<std::string> args, const std::string& input, int port = 0) {
    std::vector<std::string> argv = {TARVO_SENDMAIL, "-S",
                                     std::to_string(port ? port : server_->Port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return test::Run(argv, input, output_);
  }
  std::vector<std::string> Logged() {
    // The receiver's threads append to the log, so the caller gets a copy made under the lock.
    std::lock_guard lock(mutex_);
    return logged_;
  }

  const int smtpPort_ = test::FreePort();
  const std::string external_ = test::Loopback(30);
  std::optional<test::TSmtpSink> sink_;
  std::optional<TSMTPHandlers> handlers_;
  std::string output_;
  std::mutex mutex_;
  std::vector<std::string> logged_;
  // Last, so that it stops (and joins its threads) before what they write to goes away.
  std::unique_ptr<TIdSMTPServer> server_;
};

const std::string kPhpStyleMessage =  // as PHP's mail() writes it: LF line ends
    "To: b@a.test\nSubject: hi\nFrom: a@x.test\nCc: c@c.test\n\nfirst\n.\nlast\n";

TEST_F(SendmailCommandTest, DeliversWithRecipientsFromHeaders) {
  Start({});
  ASSERT_EQ(Sendmail({"-t", "-i"}, kPhpStyleMessage), EX_OK) << output_;
  const auto messages = sink_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{"b@a.test", "c@c.test"}));
  EXPECT_NE(messages[0].Data.find("\r\n\r\nfirst\r\n.\r\nlast\r\n"), std::string::npos)
      << messages[0].Data;
  EXPECT_EQ(Logged(),
            (std::vector<std::string>{std::string(kLogSentExternal) + " | a.test, c.test"}));
}

// Here the lone dot ends the input, so "last" is dropped and the command still succeeds. The extra
// options check that both attached and separate values are accepted.
TEST_F(SendmailCommandTest, WithoutDashILoneDotEndsTheMessage) {
  Start({});
  ASSERT_EQ(Sendmail({"-t", "-fsender@x.test", "-oem", "-F", "Name"}, kPhpStyleMessage), EX_OK)
      << output_;
  const auto messages = sink_->Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Data.find("last"), std::string::npos) << messages[0].Data;
}

struct TFailCase {
  const char* Name;
  std::vector<std::string> SinkOptions;
  bool Route;
  int Exit;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TFailCase& c, std::ostream* os) { *os << c.Name; }

class SendmailFailureTest : public SendmailCommandTest,
                            public ::testing::WithParamInterface<TFailCase> {};

// No outbox is attached to these handlers, so a temporary refusal is reported to the caller
// instead of being kept for later. That is why 451 gives EX_TEMPFAIL here, while 550 and a missing
// route give EX_UNAVAILABLE.
TEST_P(SendmailFailureTest, ExitsNonZeroWhenTheMailDidNotGoOut) {
  Start(GetParam().SinkOptions, GetParam().Route);
  EXPECT_EQ(Sendmail({"-t", "-i"}, kPhpStyleMessage), GetParam().Exit) << output_;
  EXPECT_TRUE(sink_->Messages().empty());
  ASSERT_EQ(Logged().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SendmailFailureTest,
    ::testing::Values(TFailCase{"NoRouteConfigured", {}, false, EX_UNAVAILABLE},
                      TFailCase{"Refused", {"--refuse", "550"}, true, EX_UNAVAILABLE},
                      TFailCase{"TemporaryRefusal", {"--refuse", "451"}, true, EX_TEMPFAIL}),
    [](const auto& info) { return std::string(info.param.Name); });

// A script told "failed" while the receiver's relay still goes on would send the mail again.
TEST(SendmailWaitTest, OutwaitsTheSlowestRelay) {
  EXPECT_GT(SendmailFinalReplyWait(), TMailRelay::LongestRelay(TSmtpClientOptions{}));
}

TEST_F(SendmailCommandTest, ReceiverNotRunningIsATemporaryFailure) {
  Start({});
  // Read before the reset, since the port cannot be asked of a destroyed server.
  const int port = server_->Port();
  server_.reset();
  EXPECT_EQ(Sendmail({"-t", "-i"}, kPhpStyleMessage, port), EX_TEMPFAIL) << output_;
}

// Without -t the To and Cc headers do not count as recipients, and the command line names none. No
// greeting at the sink shows that the relay never even connected.
TEST_F(SendmailCommandTest, NoRecipientIsAUsageError) {
  Start({});
  EXPECT_EQ(Sendmail({"-i"}, kPhpStyleMessage), EX_USAGE) << output_;
  EXPECT_EQ(sink_->Greetings(), 0);
}

}  // namespace
}  // namespace tarvo::mail
