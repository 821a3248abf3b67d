#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>

#include "TestPeers.h"
#include "config/ReverseNames.h"
#include "config/SocketErrors.h"
#include "mail/LineChannel.h"
#include "mail/MailErrors.h"
#include "mail/SmtpClient.h"
#include "mail/SmtpHandlers.h"
#include "mail/SmtpSession.h"

namespace tarvo::mail {
namespace {

using namespace std::chrono_literals;

// A receiver with the real connect, sender and recipient handlers; messages are kept
// instead of relayed.
class ReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TSMTPServerEvents events = handlers_.Events();
    events.OnMsgReceive = [this](TIdSMTPServerContext&, const std::string& data, TIdDataReply&) {
      std::lock_guard lock(mutex_);
      received_.push_back(data);
    };
    StartSMTPServer(server_, 0, events);
    port_ = server_->Port();
  }

  std::vector<std::string> Received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

  std::string Swaks(std::vector<std::string> args) {
    std::vector<std::string> argv = {
        "swaks", "--server", "127.0.0.1", "--port", std::to_string(port_), "--timeout", "30"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string output;
    test::Run(argv, "", output);
    return output;
  }

  TSMTPHandlers handlers_{nullptr, nullptr};
  int port_ = 0;
  std::mutex mutex_;
  std::vector<std::string> received_;
  // Last, so that it stops (and joins its threads) before what they write to goes away.
  std::unique_ptr<TIdSMTPServer> server_;
};

// One scripted client: each step sends a line (or a block) and checks the reply.
class TScript {
 public:
  explicit TScript(int port) {
    channel_.Connect("127.0.0.1", port, 10s);
    greeting_ = Reply();
  }
  std::string Greeting() const { return greeting_; }
  std::string Send(const std::string& text) { return Raw(text + "\r\n"); }
  // Sends bytes as they are, line ends included.
  std::string Raw(const std::string& bytes) {
    channel_.Write(bytes, 10s);
    return Reply();
  }
  // Reads until the receiver closes; returns what came, or "(open)" when it stays open.
  std::string RestUntilClosed() {
    std::string rest;
    try {
      for (;;) rest += channel_.ReadLine(4096, 30s) + "\n";
    } catch (const ETimeout&) {
      return "(open)";
    } catch (const ENetError&) {
    }
    return rest;
  }

 private:
  // The last line of a reply, without its line end.
  std::string Reply() {
    for (;;) {
      std::string line = channel_.ReadLine(4096, 30s);
      if (line.size() < 4 || line[3] != '-') return line;
    }
  }
  TLineChannel channel_;
  std::string greeting_;
};

TEST_F(ReceiverTest, SwaksMessageArrivesWithTraceFieldAndUnstuffedDots) {
  const std::string out =
      Swaks({"--ehlo", "tester", "--from", "a@x.test", "--to", "b@y.test", "--header",
             "Subject: hi", "--body", "first line\n.leading dot\n..two dots\n"});
  ASSERT_NE(out.find("<-  250 2.0.0 Ok"), std::string::npos) << out;
  const auto received = Received();
  ASSERT_EQ(received.size(), 1u);
  const std::string& data = received[0];
  // The trace field, then the message directly as sent.
  const std::regex trace(
      R"(^Received: from \S+\[127\.0\.0\.1\] \(helo=tester\) by \S+\[127\.0\.0\.1\] with esmtp \(Tarvo Pondrel\)\r\n[A-Z][A-Za-z-]*: )");
  EXPECT_TRUE(std::regex_search(data, trace)) << data.substr(0, 200);
  EXPECT_NE(data.find("\r\nfirst line\r\n.leading dot\r\n..two dots\r\n"), std::string::npos)
      << data;
}

// The trace field names each end by its reverse look-up, and "unknown" where there is no name
// (a text that is not an address is never looked up).
TEST(TraceField, NamesEachEndOrUnknown) {
  TIdSMTPServerContext context;
  context.PeerAddress = "not an address";
  context.LocalAddress = "127.0.0.1";
  context.Helo = "client";
  const std::string local = config::ReverseName("127.0.0.1").value_or("unknown");
  EXPECT_NE(local, "unknown");  // the hosts file names the loopback address
  EXPECT_EQ(BuildTraceField(context, "Tarvo Pondrel"),
            "Received: from unknown[not an address] (helo=client) by " + local +
                "[127.0.0.1] with smtp (Tarvo Pondrel)\r\n");
}

TEST_F(ReceiverTest, SwaksPostmasterWithoutAtIsRefused) {
  const std::string out = Swaks({"--from", "a@x.test", "--to", "postmaster"});
  EXPECT_NE(out.find("500 5.1.1 postmaster Address Error"), std::string::npos) << out;
  EXPECT_TRUE(Received().empty());
}

struct TStep {
  const char* Send;
  const char* Reply;  // what the reply starts with
};

// Sends each step on `script` in turn and checks the reply.
void Play(TScript& script, std::span<const TStep> steps) {
  for (const auto& step : steps)
    EXPECT_EQ(script.Send(step.Send).substr(0, std::strlen(step.Reply)), step.Reply) << step.Send;
}

TEST_F(ReceiverTest, RepliesOfTheDialogueAfterHelo) {
  const TStep steps[] = {
      {"MAIL FROM:<a@x.test>", "501 Polite people say HELO"},
      {"RCPT TO:<b@y.test>", "503 Bad sequence of commands"},
      {"HELO tester", "250 "},
      {"RCPT TO:<b@y.test>", "503 Bad sequence of commands"},
      {"DATA", "503 Bad sequence of commands"},
      {"MAIL FROM:<a@x.test>", "250 a@x.test Address Okay"},
      {"DATA", "503 Bad sequence of commands"},
      {"RCPT TO:<postmaster>", "500 postmaster Address Error"},
      {"DATA", "503 Bad sequence of commands"},
      {"RCPT TO:<b@no-such-domain.invalid>", "250 b@no-such-domain.invalid Address Okay"},
      {"DATA", "354 Start mail input; end with <CRLF>.<CRLF>"},
      {"Subject: one\r\n\r\nbody\r\n.", "250 Ok"},
      // A second transaction on the same connection.
      {"MAIL FROM:<>", "250  Address Okay"},
      {"RCPT TO:<c@z.test>", "250 c@z.test Address Okay"},
      {"DATA", "354 "},
      {"Subject: two\r\n\r\nbody\r\n.", "250 Ok"},
      {"NOOP", "250 Ok"},
      {"QUIT", "221 "},
  };
  TScript script(port_);
  EXPECT_EQ(script.Greeting().substr(0, 4), "220 ");
  Play(script, steps);
  const auto received = Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_NE(received[0].find("with smtp (Tarvo Pondrel)\r\nSubject: one\r\n"), std::string::npos);
  EXPECT_NE(received[1].find("Subject: two"), std::string::npos);
}

TEST_F(ReceiverTest, EnhancedStatusCodesAfterEhlo) {
  const TStep steps[] = {
      {"EHLO tester", "250 "},
      {"MAIL FROM:<a@x.test>", "250 2.1.0 a@x.test Address Okay"},
      {"RCPT TO:<postmaster>", "500 5.1.1 postmaster Address Error"},
      {"RCPT TO:<b@y.test>", "250 2.1.5 b@y.test Address Okay"},
      {"RSET", "250 2.0.0 Ok"},
      {"DATA", "503 5.5.1 Bad sequence of commands"},
  };
  TScript script(port_);
  Play(script, steps);
}

// RFC 5321, section 2.3.8: CR and LF only together, as the line end. Each case opens a
// message, sends the data as given and ends it with a proper CR LF "." CR LF.
TEST_F(ReceiverTest, BareCrOrLfRefusedAndOnlyCrLfDotCrLfEndsTheData) {
  const struct {
    const char* Name;
    std::string Command;  // sent as it is, before the transaction
    std::string Data;     // sent as it is after 354
  } cases[] = {
      {"bare LF after a command", "NOOP\n", ""},
      {"bare CR inside a command", "HELO a\rb\r\n", ""},
      {"CR before CR LF of a command", "NOOP\r\r\n", ""},
      {"bare CR in a body line", "", "Subject: s\r\n\r\nline\rwith a CR\r\n"},
      {"bare LF in a body line", "", "Subject: s\r\n\r\nline\nwith an LF\r\n"},
      // Each of these would end the data at a server that takes a bare CR or LF as a line end;
      // what follows would then be read as commands of a second, smuggled message.
      {"LF dot LF", "", "Subject: s\r\n\r\nbody\n.\nMAIL FROM:<evil@x.test>\r\n"},
      {"LF dot CR LF", "", "Subject: s\r\n\r\nbody\n.\r\nMAIL FROM:<evil@x.test>\r\n"},
      {"CR LF dot LF", "", "Subject: s\r\n\r\nbody\r\n.\nMAIL FROM:<evil@x.test>\r\n"},
      {"CR dot CR", "", "Subject: s\r\n\r\nbody\r.\rMAIL FROM:<evil@x.test>\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    TScript script(port_);
    if (!c.Command.empty()) {
      EXPECT_EQ(script.Raw(c.Command).substr(0, 4), "500 ");
      EXPECT_EQ(script.Send("NOOP").substr(0, 4), "250 ");  // the session goes on
      continue;
    }
    for (const char* step : {"EHLO tester", "MAIL FROM:<a@x.test>", "RCPT TO:<b@y.test>"})
      ASSERT_EQ(script.Send(step).substr(0, 4), "250 ") << step;
    ASSERT_EQ(script.Send("DATA").substr(0, 4), "354 ");
    // One reply for the whole data, after the real end: nothing of it was taken as a command.
    EXPECT_EQ(script.Raw(c.Data + ".\r\n"),
              "554 5.6.0 Bare CR or LF in message; lines must end with CR LF");
    EXPECT_EQ(script.Send("NOOP").substr(0, 4), "250 ");
  }
  EXPECT_TRUE(Received().empty());
}

// A web page can make a browser post to the SMTP port; the request's body would be a dialogue.
TEST_F(ReceiverTest, HttpRequestAsFirstCommandClosesTheConnection) {
  const std::string dialogue =
      "HELO x\r\nMAIL FROM:<a@x.test>\r\nRCPT TO:<b@y.test>\r\nDATA\r\nSubject: s\r\n\r\n"
      "spam\r\n.\r\nQUIT\r\n";
  for (const char* method : {"GET", "POST", "HEAD", "PUT", "CONNECT", "OPTIONS", "post"}) {
    TLineChannel client;
    client.Connect("127.0.0.1", port_, 10s);
    ASSERT_EQ(client.ReadLine(4096, 10s).substr(0, 4), "220 ") << method;
    client.Write(std::string(method) + " / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n" + dialogue, 10s);
    EXPECT_THROW(client.ReadLine(4096, 30s), ENetError) << method << ": not closed at once";
  }
  EXPECT_TRUE(Received().empty());
}

TEST_F(ReceiverTest, TenFailedCommandsEndTheSessionWith421) {
  TScript script(port_);
  for (int i = 1; i < TSmtpSession::kMaxErrors; ++i) {
    EXPECT_EQ(script.Send(i % 2 ? "FOO" : "RCPT TO:<b@y.test>").substr(0, 4),
              i % 2 ? "500 " : "503 ");
    EXPECT_EQ(script.Send("NOOP").substr(0, 4), "250 ");  // success does not forgive
  }
  EXPECT_EQ(script.Send("GET / HTTP/1.1"), "421 Too many errors, closing connection");
  EXPECT_EQ(script.RestUntilClosed(), "");
}

TEST_F(ReceiverTest, SizeParameterAndVrfy) {
  const TStep steps[] = {
      {"EHLO tester", "250 "},
      {"VRFY postmaster", "252 2.0.0 "},
      {"VRFY", "501 5.5.4 "},
      {"MAIL FROM:<a@x.test> SIZE=33554433", "552 5.3.4 "},  // one byte above 32 MiB
      {"MAIL FROM:<a@x.test> SIZE=123456789012345678901234567890", "552 5.3.4 "},
      {"MAIL FROM:<a@x.test> SIZE=12k", "501 5.5.4 "},
      {"MAIL FROM:<a@x.test> BODY=8BITMIME size=33554432", "250 2.1.0 "},
  };
  TScript script(port_);
  Play(script, steps);
}

// Connects from `from` to the receiver and returns what it sends before closing.
std::string FirstBytesFrom(const std::string& from, const std::string& to, int port) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  const auto target = asio::ip::make_address(to);
  socket.open(target.is_v4() ? asio::ip::tcp::v4() : asio::ip::tcp::v6());
  socket.bind({asio::ip::make_address(from), 0});
  socket.connect({target, static_cast<unsigned short>(port)});
  timeval tv{30, 0};
  setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[512];
  const ssize_t n = ::recv(socket.native_handle(), buf, sizeof buf, 0);
  return n > 0 ? std::string(buf, n) : std::string();
}

// The local addresses this process listens on at `port` (TCP, IPv4 and IPv6), as the kernel
// lists them in /proc/net/tcp and tcp6: hexadecimal, each 32-bit word in the machine's byte
// order; a socket is this process's when one of its descriptors names the socket's inode.
std::vector<std::string> ListeningAddresses(int port) {
  std::set<std::string> ours;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) ours.insert(target.substr(8, target.size() - 9));
  }
  std::vector<std::string> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      const auto colon = local.find(':');
      if (state != "0A" || colon == std::string::npos || ours.count(inode) == 0 ||
          std::stoi(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      unsigned char bytes[16] = {};
      const std::string hex = local.substr(0, colon);
      for (std::size_t word = 0; word < hex.size() / 8; ++word) {
        const uint32_t value = static_cast<uint32_t>(std::stoul(hex.substr(word * 8, 8), nullptr, 16));
        std::memcpy(bytes + word * 4, &value, 4);
      }
      char text[INET6_ADDRSTRLEN] = {};
      inet_ntop(hex.size() == 8 ? AF_INET : AF_INET6, bytes, text, sizeof text);
      found.push_back(text);
    }
  }
  return found;
}

// Only this machine's scripts send mail, so only the loopback addresses listen: no other
// address of the machine reaches the port at all.
TEST_F(ReceiverTest, ListensOnTheLoopbackAddressesOnly) {
  const auto listening = ListeningAddresses(port_);
  ASSERT_FALSE(listening.empty());
  for (const auto& address : listening)
    EXPECT_TRUE(address == "127.0.0.1" || address == "::1") << address;
}

TEST_F(ReceiverTest, OnlyPeer127001IsGreeted) {
  EXPECT_EQ(FirstBytesFrom("127.0.0.1", "127.0.0.1", port_).substr(0, 4), "220 ");
  EXPECT_EQ(FirstBytesFrom("127.0.0.2", "127.0.0.1", port_), "");
  // Another loopback address is not listened on: not even a connection there.
  EXPECT_THROW(FirstBytesFrom(test::Loopback(9), test::Loopback(1), port_),
               boost::system::system_error);
  try {
    EXPECT_EQ(FirstBytesFrom("::1", "::1", port_), "");
  } catch (const boost::system::system_error&) {
    // No IPv6 on this machine: nothing to refuse there.
  }
}

TEST_F(ReceiverTest, PortInUseThrowsAndLeavesServerInactive) {
  std::unique_ptr<TIdSMTPServer> second;
  EXPECT_THROW(StartSMTPServer(second, port_, handlers_.Events()),
               tarvo::config::EIdCouldNotBindSocket);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->Active());
}

TEST_F(ReceiverTest, StoppingEndsWaitingConnections) {
  TLineChannel client;
  client.Connect("127.0.0.1", port_, 10s);
  EXPECT_EQ(client.ReadLine(4096, 10s).substr(0, 4), "220 ");
  // Restarting replaces the server: the idle connection is cut, the port is bound again.
  StartSMTPServer(server_, port_, handlers_.Events());
  EXPECT_THROW(client.ReadLine(4096, 30s), ENetError);
  TScript again(port_);
  EXPECT_EQ(again.Greeting().substr(0, 4), "220 ");
}

TEST(ReceiverLimitTest, OversizedMessageIsRefusedAndTheConnectionGoesOn) {
  int relayed = 0;
  TIdSMTPServer server;
  server.DefaultPort = 0;
  server.Limits.MaxMessageBytes = 1000;
  server.Events.OnMsgReceive = [&](TIdSMTPServerContext&, const std::string&, TIdDataReply&) {
    ++relayed;
  };
  server.SetActive(true);
  TScript script(server.Port());
  const std::string big = std::string(1500, 'x') + "\r\n.";
  const TStep steps[] = {
      {"EHLO tester", "250 "},
      {"MAIL FROM:<a@x.test>", "250 "},
      {"RCPT TO:<b@y.test>", "250 "},
      {"DATA", "354 "},
      {big.c_str(), "552 5.3.4 "},
      {"MAIL FROM:<a@x.test>", "250 "},
      {"RCPT TO:<b@y.test>", "250 "},
      {"DATA", "354 "},
      {"Subject: small\r\n\r\nok\r\n.", "250 2.0.0 Ok"},
  };
  Play(script, steps);
  server.SetActive(false);
  EXPECT_EQ(relayed, 1);
}

// The relay's client tells the size of what it sends where the server takes SIZE, and the
// receiver takes a message so announced whole, as sent.
TEST(ReceiverLimitTest, TheClientAnnouncesTheSizeAndTheMessageArrivesWhole) {
  std::mutex mutex;
  std::vector<std::string> params;
  std::string received;
  TIdSMTPServer server;
  server.DefaultPort = 0;
  server.Events.OnMailFrom = [&](TIdSMTPServerContext&, const std::string&,
                                 const std::vector<std::string>& p, TIdMailFromReply&) {
    std::lock_guard lock(mutex);
    params = p;
  };
  server.Events.OnMsgReceive = [&](TIdSMTPServerContext&, const std::string& data,
                                   TIdDataReply&) {
    std::lock_guard lock(mutex);
    received = data;
  };
  server.SetActive(true);
  std::string body;
  for (int i = 0; i < 20000; ++i) body += (i % 7 ? "line " : ".dotted ") + std::to_string(i) + "\r\n";
  const std::string header = "Subject: sized\r\n\r\n";
  TIdSMTP client;
  client.Host = "127.0.0.1";
  client.Port = server.Port();
  client.Connect();
  client.Send("a@x.test", {"b@y.test"}, {std::string_view(header), std::string_view(body)});
  client.Disconnect();
  server.SetActive(false);
  std::lock_guard lock(mutex);
  EXPECT_EQ(params, std::vector<std::string>{"SIZE=" + std::to_string(header.size() + body.size())});
  ASSERT_GE(received.size(), header.size() + body.size());
  EXPECT_EQ(received.substr(received.size() - header.size() - body.size()), header + body);
  EXPECT_EQ(received.rfind("Received: from ", 0), 0u);
}

TEST(ReceiverRelayTest, DefaultSettingsAnswer554AndNothingLeaves) {
  bool askedNameServer = false;
  std::vector<std::string> logged;
  TSMTPHandlers handlers([] { return TRelayConfig{}; },
                         [&](std::string text, std::vector<std::string> args) {
                           logged.push_back(text + " | " + args.at(0));
                         },
                         {},
                         [&] {
                           askedNameServer = true;
                           return std::string("127.0.0.1");
                         });
  std::unique_ptr<TIdSMTPServer> server;
  StartSMTPServer(server, 0, handlers.Events());
  std::string out;
  test::Run({"swaks", "--server", "127.0.0.1", "--port", std::to_string(server->Port()), "--from",
             "a@x.test", "--to", "b@y.test"},
            "", out);
  EXPECT_NE(out.find("<** 554 5.3.0 Mail not sent: no mail route is configured"), std::string::npos)
      << out;
  server.reset();
  EXPECT_FALSE(askedNameServer);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], std::string(kLogNoRoute) + " | y.test");
}

}  // namespace
}  // namespace tarvo::mail
