// Faults on the mail path: clients that stop or echo control characters, peers that accept
// and then never answer. Real sockets on loopback; bounds are failure guards, not speeds.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "Loopback.h"
#include "mail/MailRelay.h"
#include "mail/SmtpHandlers.h"
#include "mail/SmtpServer.h"
#include "mail/SmtpSession.h"

namespace tarvo::mail {
namespace {

using namespace std::chrono_literals;
using reliability::TClient;

// Every reply must be whole lines "ddd" + " " or "-" + text + CR LF (RFC 5321, section 4.2).
const std::regex kReplyLines("(\\d{3}[ -][^\\r\\n]*\\r\\n)+");

// Found by the smtp_dialogue fuzz target: an address that holds a bare CR was echoed into
// the reply, which then carried a CR of its own in the middle of a line.
TEST(SmtpReplies, EchoedClientTextCannotBreakTheReplyLine) {
  TSMTPServerEvents events;
  events.OnRcptTo = [](TIdSMTPServerContext&, const std::string& address,
                       const std::vector<std::string>&, std::string&, TIdRCPToReply& verdict) {
    verdict = address.find('@') == std::string::npos ? TIdRCPToReply::rInvalid
                                                     : TIdRCPToReply::rAddressOk;
  };
  const std::vector<std::string> lines = {
      "MAIL FROM:<a\rb@example.org>",  // bare CR inside the brackets
      "MAIL FROM:a@example.org\r",     // a second CR before CR LF
      "RCPT TO:\r",                    // the fuzzer's input: refused, echoed
      "RCPT TO:<x\r\r@example.org>",   // accepted, echoed
      "RCPT TO:<\x01\x7f@example.org>",
  };
  for (const auto& line : lines) {
    TIdSMTPServerContext context;
    TSmtpSession session(events, context, "Tarvo Pondrel", "host", {});
    session.Line("EHLO client");
    if (line.rfind("RCPT", 0) == 0) session.Line("MAIL FROM:<a@example.org>");
    const std::string reply = session.Line(line);
    EXPECT_TRUE(std::regex_match(reply, kReplyLines)) << testing::PrintToString(reply);
  }
}

// The HELO name goes into the trace field in front of the relayed message; a CR or LF in it
// would end the field early and add header lines of the client's choosing.
TEST(SmtpReplies, HeloTextCannotBreakTheTraceField) {
  for (const char* helo : {"a\r\nBcc: x@example.org", "a\rb", "a\nb"}) {
    TIdSMTPServerContext context;
    context.PeerAddress = context.LocalAddress = "127.0.0.1";
    context.Helo = helo;
    const std::string field = BuildTraceField(context, "Tarvo Pondrel");
    EXPECT_EQ(field.find_first_of("\r\n"), field.size() - 2) << testing::PrintToString(field);
  }
}

// The last line of one reply, read line by line until a line without continuation.
std::string Reply(TClient& client) {
  std::string all;
  for (;;) {
    const std::string part = client.ReadUntil("\r\n", 90s);
    if (part.empty()) return all;  // closed or nothing within the guard
    all += part;
    const auto start = all.rfind("\r\n", all.size() - 3);
    const std::string last = all.substr(start == std::string::npos ? 0 : start + 2);
    if (last.size() >= 4 && last[3] == ' ') return last.substr(0, last.size() - 2);
  }
}

std::string Command(TClient& client, const std::string& line) {
  if (!client.Send(line + "\r\n")) return "(connection closed)";
  return Reply(client);
}

// Greets and opens a transaction up to the 354 of DATA.
void OpenData(TClient& client) {
  ASSERT_TRUE(client.Connected());
  ASSERT_EQ(Reply(client).substr(0, 3), "220");
  ASSERT_EQ(Command(client, "EHLO tester").substr(0, 3), "250");
  ASSERT_EQ(Command(client, "MAIL FROM:<script@localhost>").substr(0, 3), "250");
  ASSERT_EQ(Command(client, "RCPT TO:<someone@example.org>").substr(0, 3), "250");
  ASSERT_EQ(Command(client, "DATA").substr(0, 3), "354");
}

const char* kMessage =
    "From: script@localhost\r\nTo: someone@example.org\r\nSubject: t\r\n\r\nbody\r\n.";

class ReceiverFaultsTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds idle) {
    server_.DefaultPort = 0;
    server_.IdleTimeout = idle;
    server_.Events = handlers_.Events();
    server_.Events.OnMsgReceive = [this](TIdSMTPServerContext&, const std::string& data,
                                         TIdDataReply&) {
      std::lock_guard lock(mutex_);
      received_.push_back(data);
    };
    server_.SetActive(true);
  }
  std::vector<std::string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  TSMTPHandlers handlers_{nullptr, nullptr};
  TIdSMTPServer server_;
  std::mutex mutex_;
  std::vector<std::string> received_;
};

TEST_F(ReceiverFaultsTest, ClientThatHangsUpInDataDeliversNothingAndServingGoesOn) {
  Start(60s);
  {
    TClient quitter(static_cast<uint16_t>(server_.Port()));
    OpenData(quitter);
    ASSERT_TRUE(quitter.Send("From: script@localhost\r\nTo: someone@example.org\r\n\r\nhalf a bo"));
  }  // closed in the middle of the data
  TClient next(static_cast<uint16_t>(server_.Port()));
  OpenData(next);
  EXPECT_EQ(Command(next, kMessage).substr(0, 3), "250");
  const auto received = Received();
  ASSERT_EQ(received.size(), 1u) << "only the finished message is handed on";
  EXPECT_NE(received[0].find("body\r\n"), std::string::npos);
}

TEST_F(ReceiverFaultsTest, ClientSilentInDataIsCutOffAfterTheIdleTimeOut) {
  Start(1s);
  TClient silent(static_cast<uint16_t>(server_.Port()));
  OpenData(silent);
  ASSERT_TRUE(silent.Send("Subject: waiting\r\n"));
  bool closed = false;
  const std::string rest = silent.ReadToEnd(60s, &closed);
  // The receiver says why it closes (RFC 5321, section 4.5.3.2) before it does.
  EXPECT_EQ(rest.rfind("421 ", 0), 0u) << rest;
  EXPECT_TRUE(closed);
  EXPECT_TRUE(Received().empty());
}

// The real handlers relay through peers that accept and then say nothing; the script must
// get a temporary failure (451) instead of waiting for ever.
class RelayFaultsTest : public ::testing::Test {
 protected:
  std::string SendThroughReceiver(TRelayConfig config, TRelayPorts ports,
                                  std::function<std::string()> nameServer) {
    TSmtpClientOptions timeouts;
    timeouts.Connect = 5s;
    timeouts.Reply = 2s;
    timeouts.FinalReply = 2s;
    TSMTPHandlers handlers([config] { return config; },
                           [this](std::string text, std::vector<std::string>) {
                             std::lock_guard lock(mutex_);
                             log_ = std::move(text);
                           },
                           ports, std::move(nameServer), timeouts);
    std::unique_ptr<TIdSMTPServer> server;
    StartSMTPServer(server, 0, handlers.Events());
    TClient client(static_cast<uint16_t>(server->Port()));
    OpenData(client);
    // The failure guard: a reply must come long before the client gives up.
    auto reply = std::async(std::launch::async, [&] { return Command(client, kMessage); });
    EXPECT_EQ(reply.wait_for(120s), std::future_status::ready) << "no reply to the message";
    return reply.get();
  }
  std::string Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::mutex mutex_;
  std::string log_;
};

TEST_F(RelayFaultsTest, ExternalServerThatNeverAnswersGives451) {
  reliability::TSilentTcpServer silent;
  TRelayConfig config;
  config.NeverDirect = true;
  config.SMTPHost = "127.0.0.1";
  const std::string reply = SendThroughReceiver(config, {silent.Port(), 53}, {});
  EXPECT_EQ(reply.substr(0, 4), "451 ") << reply;
  EXPECT_EQ(Log(), kLogTemporary);
}

TEST_F(RelayFaultsTest, NameServerThatNeverAnswersGives451) {
  reliability::TSilentUdpServer silent;
  TRelayConfig config;
  config.NeverDirect = false;
  const std::string reply = SendThroughReceiver(config, {25, silent.Port(), 200ms},
                                                [] { return std::string("127.0.0.1"); });
  EXPECT_EQ(reply.substr(0, 4), "451 ") << reply;
  EXPECT_NE(reply.find("did not answer"), std::string::npos) << reply;
  EXPECT_EQ(Log(), kLogTemporary);
}

// "Exit" while a relay waits on a silent server: stopping the receiver cancels the relay
// instead of waiting out its reply time-out.
TEST(ReceiverShutdownTest, StoppingCancelsARelayInFlight) {
  reliability::TSilentTcpServer silent;
  TRelayConfig config;
  config.SMTPHost = "127.0.0.1";
  TSmtpClientOptions patient;
  patient.Reply = 600s;  // only the cancellation can end the wait
  TSMTPHandlers handlers([config] { return config; }, nullptr, {silent.Port(), 53}, {}, patient);
  std::unique_ptr<TIdSMTPServer> server;
  StartSMTPServer(server, 0, handlers.Events());
  TClient client(static_cast<uint16_t>(server->Port()));
  OpenData(client);
  ASSERT_TRUE(client.Send(std::string(kMessage) + "\r\n"));
  // The relay has connected to the silent server and waits for its greeting.
  ASSERT_TRUE(silent.AwaitConnection(60s)) << "the relay never connected";
  auto stopped = std::async(std::launch::async, [&] { server->SetActive(false); });
  EXPECT_EQ(stopped.wait_for(120s), std::future_status::ready) << "stopping waited on the relay";
  bool closed = false;
  const std::string rest = client.ReadToEnd(30s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_TRUE(rest.empty() || rest.rfind("4", 0) == 0) << rest;
}

// RFC 7505: a domain that takes no mail publishes one MX record "0 ." (the null MX). Its empty
// host name must not be handed to the resolver, which reads an empty name as this machine:
// the relay would deliver to its own port 25, where the receiver relays it again, in a loop.
TEST(RelayNullMxTest, DomainWithNullMxIsRefusedWithoutConnecting) {
  // MX 0 "." for the question's name.
  const std::string nullMx("\xc0\x0c\x00\x0f\x00\x01\x00\x00\x01\x2c\x00\x03\x00\x00\x00", 15);
  reliability::TFixedDnsServer dns(nullMx, 1);
  reliability::TSilentTcpServer local;  // stands for this machine's mail port
  TRelayConfig config;
  config.NeverDirect = false;
  TSmtpClientOptions quick;
  quick.Connect = 5s;
  quick.Reply = 2s;
  const TMailRelay relay(
      config, {local.Port(), dns.Port()}, [] { return std::string("127.0.0.1"); }, quick);
  const TRelayOutcome outcome =
      relay.Relay("From: script@localhost\r\nTo: someone@nomail.example\r\n\r\nbody\r\n", nullptr);
  EXPECT_EQ(local.Accepted(), 0) << "the relay connected to this machine";
  EXPECT_EQ(outcome.Code, 554) << outcome.Text;
  EXPECT_NE(outcome.Text.find("nomail.example"), std::string::npos) << outcome.Text;
}

}  // namespace
}  // namespace tarvo::mail
