// Faults on the HTTP path: idle clients beyond the connection bound, a request that comes a
// byte at a time, one that never ends, and an upload over MaxUploadMB. Real sockets on
// loopback; bounds are failure guards, not speeds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web {
namespace {

using namespace std::chrono_literals;
using reliability::TClient;

const std::string kGet = "GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n";
const std::string kPage = "<p>the page</p>\n";

class HttpFaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reliability::WriteFile(root_.Path() / "index.html", kPage);
    server_.BindAddress = "127.0.0.1";
    server_.DefaultPort = 0;
    server_.OnCommandGet = [this](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
      if (q.Command == "POST")
        r.ContentText = "took " + std::to_string(q.PostStream.size());
      else
        dispatcher_.IdHTTPServer2CommandGet(c, q, r);
    };
  }
  uint16_t Port() const { return server_.BoundPort(); }
  // One whole exchange: the answer up to the server's close.
  std::string Exchange(const std::string& request) {
    TClient client(Port());
    EXPECT_TRUE(client.Connected());
    client.Send(request);
    bool closed = false;
    std::string answer = client.ReadToEnd(60s, &closed);
    EXPECT_TRUE(closed) << "every answer ends the connection";
    return answer;
  }

  reliability::TTempDir root_;
  TRequestDispatcher dispatcher_{[this] { return TDispatcherSettings{root_.Path().string()}; },
                                 nullptr};
  TIdHTTPServer server_;
};

// Threads of this process: the test's own, the server's listener and one per connection
// served; the bound must hold however many clients sit idle.
TEST_F(HttpFaultsTest, IdleClientsBeyondTheBoundNeitherStarveNorExhaustTheServer) {
  server_.MaxConnections = 8;
  server_.Limits.ReadTimeout = 2s;
  server_.Limits.HeaderTimeout = 2s;
  // A client that sends nothing reaches accept only after the listener's deferral; count the
  // connections the server has taken and those it serves, to look at the threads only then.
  test::TEventCounter accepted, served;
  server_.AdmitClient = [&](const TIdContext&) {
    accepted.Add();
    return true;
  };
  server_.OnConnect = [&](TIdContext&) { served.Add(); };
  server_.SetActive(true);
  const int threadsBefore = reliability::CountThreads();

  std::vector<std::unique_ptr<TClient>> idle;
  for (int i = 0; i < 3 * server_.MaxConnections; ++i)
    idle.push_back(std::make_unique<TClient>(Port()));
  EXPECT_TRUE(accepted.WaitFor(static_cast<int>(idle.size()), 60s))
      << "the server took " << accepted.Count() << " of the idle clients";
  EXPECT_TRUE(served.WaitFor(server_.MaxConnections, 60s))
      << "the server served " << served.Count() << " of them";
  EXPECT_LE(reliability::CountThreads(), threadsBefore + server_.MaxConnections + 2);

  // A real request meanwhile is answered at once, either served or told to come back.
  const std::string busy = Exchange(kGet);
  EXPECT_TRUE(busy.rfind("HTTP/1.1 200 ", 0) == 0 || busy.rfind("HTTP/1.1 503 ", 0) == 0) << busy;

  // Every idle client is let go: those beyond the bound with a 503, the others with a plain
  // close once the header time-out has passed.
  for (auto& client : idle) {
    bool closed = false;
    const std::string answer = client->ReadToEnd(60s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_TRUE(answer.empty() || answer.rfind("HTTP/1.1 503 ", 0) == 0) << answer;
  }
  idle.clear();
  const std::string after = Exchange(kGet);
  EXPECT_EQ(after.rfind("HTTP/1.1 200 ", 0), 0u) << after;
  EXPECT_NE(after.find(kPage), std::string::npos);
  EXPECT_LE(reliability::CountThreads(), threadsBefore + server_.MaxConnections + 2);
}

// One address holding every connection it may have (the default bound, 32), each with a body
// that trickles (its head read whole, so none gives way): its next connection is answered 503
// at once, and another address is served.
TEST_F(HttpFaultsTest, OneClientAddressCannotTakeEverySlot) {
  constexpr int kPerClient = 32;
  server_.MaxConnections = 3 * kPerClient;
  server_.Limits.ReadTimeout = 60s;
  server_.Limits.HeaderTimeout = 60s;
  server_.SetActive(true);
  std::vector<std::unique_ptr<TClient>> holders;
  for (int i = 0; i < kPerClient; ++i) {
    holders.push_back(std::make_unique<TClient>(Port(), "127.0.0.2"));
    ASSERT_TRUE(holders.back()->Send(
        "POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 99\r\nExpect: 100-continue\r\n\r\n"));
    // The server asks for the body once it has read the head.
    ASSERT_NE(holders.back()->ReadUntil("100 Continue\r\n\r\n", 60s).find("100 Continue"),
              std::string::npos);
    ASSERT_TRUE(holders.back()->Send("x"));
  }

  TClient extra(Port(), "127.0.0.2");
  extra.Send(kGet);
  bool closed = false;
  const std::string refused = extra.ReadToEnd(60s, &closed);
  EXPECT_EQ(refused.rfind("HTTP/1.1 503 ", 0), 0u) << refused;
  EXPECT_TRUE(closed);

  TClient other(Port(), "127.0.0.3");
  other.Send(kGet);
  const std::string served = other.ReadToEnd(60s, &closed);
  EXPECT_EQ(served.rfind("HTTP/1.1 200 ", 0), 0u) << served;
  EXPECT_NE(served.find(kPage), std::string::npos);

  // The slots come back when the holders leave (the server notices each close in its read).
  holders.clear();
  std::string again;
  for (int attempt = 0; attempt < 100 && again.rfind("HTTP/1.1 200 ", 0) != 0; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(50ms);
    TClient client(Port(), "127.0.0.2");
    client.Send(kGet);
    again = client.ReadToEnd(60s, &closed);
  }
  EXPECT_EQ(again.rfind("HTTP/1.1 200 ", 0), 0u) << again;
  server_.SetActive(false);
}

// Every slot of the default bounds held by connections that sent one byte of their head and
// stalled, from as many addresses as the per-address bound allows: a newcomer from another
// address is served at once, and the connection that made room was one of theirs, closed
// without an answer.
TEST_F(HttpFaultsTest, StalledHeadsFromManyAddressesGiveWayToANewcomer) {
  server_.Limits.HeaderTimeout = 120s;
  server_.Limits.ReadTimeout = 120s;
  // Each connection is counted once it holds its slot and its thread begins to read.
  test::TEventCounter accepted;
  server_.OnConnect = [&](TIdContext&) { accepted.Add(); };
  server_.SetActive(true);
  const int addresses = server_.MaxConnections / server_.MaxConnectionsPerClient;
  std::vector<std::unique_ptr<TClient>> stalled;
  for (int a = 0; a < addresses; ++a)
    for (int i = 0; i < server_.MaxConnectionsPerClient; ++i) {
      stalled.push_back(std::make_unique<TClient>(Port(), "127.0.1." + std::to_string(a + 1)));
      ASSERT_TRUE(stalled.back()->Send("G"));
    }
  ASSERT_TRUE(accepted.WaitFor(static_cast<int>(stalled.size()), 60s))
      << "the server took " << accepted.Count() << " of " << stalled.size();

  for (int visit = 0; visit < 3; ++visit) {
    TClient user(Port(), "127.0.0.9");
    user.Send(kGet);
    bool closed = false;
    const std::string answer = user.ReadToEnd(60s, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << "visit " << visit << ": " << answer;
  }
  int ended = 0;
  for (auto& client : stalled) {
    bool closed = false;
    const std::string answer = client->ReadToEnd(10ms, &closed);
    EXPECT_EQ(answer, "");
    ended += closed ? 1 : 0;
  }
  EXPECT_GE(ended, 1);
  EXPECT_LE(ended, 3);
}

// With every slot held by connections still sending their heads, the one that gives way is of
// the address holding the most, and of those the oldest; the others stay untouched.
TEST_F(HttpFaultsTest, TheAddressHoldingTheMostGivesWayOldestFirst) {
  server_.MaxConnections = 4;
  server_.Limits.HeaderTimeout = 120s;
  server_.Limits.ReadTimeout = 120s;
  test::TEventCounter accepted;  // connections holding their slots
  server_.OnConnect = [&](TIdContext&) { accepted.Add(); };
  server_.SetActive(true);
  std::vector<std::unique_ptr<TClient>> holders;
  for (const char* from : {"127.0.0.2", "127.0.0.2", "127.0.0.2", "127.0.0.3"}) {
    holders.push_back(std::make_unique<TClient>(Port(), from));
    ASSERT_TRUE(holders.back()->Send("GET / HTTP/1.1\r\n"));
    // One at a time, so that the server's order is the order here.
    ASSERT_TRUE(accepted.WaitFor(static_cast<int>(holders.size()), 60s));
  }
  TClient newcomer(Port(), "127.0.0.4");
  newcomer.Send(kGet);
  bool closed = false;
  const std::string answer = newcomer.ReadToEnd(60s, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;

  EXPECT_EQ(holders[0]->ReadToEnd(60s, &closed), "");
  EXPECT_TRUE(closed) << "the oldest of the address holding three";
  for (std::size_t i = 1; i < holders.size(); ++i) {
    EXPECT_EQ(holders[i]->ReadToEnd(200ms, &closed), "");
    EXPECT_FALSE(closed) << "holder " << i;
  }
}

// A head that keeps the minimum rate may take longer than HeaderTimeout: each 500 bytes earn
// a second more.
TEST_F(HttpFaultsTest, AHeadKeepingTheMinimumRateOutlivesTheHeaderTimeOut) {
  server_.Limits.HeaderTimeout = 1s;
  server_.Limits.HeaderTimeoutMax = 30s;
  server_.SetActive(true);
  TClient client(Port());
  ASSERT_TRUE(client.Send("GET /index.html HTTP/1.1\r\nHost: t\r\n"));
  // 20 fields of 200 bytes, 100 ms apart: 2 s in all at 2,000 bytes/s, which earns 8 s.
  const std::string field = "X-Filler: " + std::string(188, 'f') + "\r\n";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(client.Send(field)) << "field " << i;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(client.Send("\r\n"));
  bool closed = false;
  const std::string answer = client.ReadToEnd(60s, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer.substr(0, 80);
}

TEST_F(HttpFaultsTest, RequestSentAByteAtATimeIsServed) {
  server_.SetActive(true);
  TClient client(Port());
  for (const char c : kGet) {
    ASSERT_TRUE(client.Send(std::string(1, c)));
    std::this_thread::sleep_for(10ms);
  }
  bool closed = false;
  const std::string answer = client.ReadToEnd(60s, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << answer;
  EXPECT_NE(answer.find(kPage), std::string::npos);
  EXPECT_TRUE(closed);
}

// A client that keeps the header going a byte at a time, each well within the read
// time-out, is cut off by the deadline for the whole header.
TEST_F(HttpFaultsTest, HeaderThatNeverEndsIsCutOffByItsDeadline) {
  server_.Limits.ReadTimeout = 2s;
  server_.Limits.HeaderTimeout = 3s;
  server_.SetActive(true);
  TClient client(Port());
  ASSERT_TRUE(client.Send("GET /index.html HTTP/1.1\r\nX-Slow: "));
  std::string answer;
  bool closed = false;
  for (int i = 0; i < 300 && !closed; ++i) {  // at most 300 bytes, 60 s
    if (!client.Send("a")) break;
    answer += client.ReadToEnd(200ms, &closed);
  }
  answer += client.ReadToEnd(5s, &closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
  EXPECT_TRUE(closed);
}

TEST_F(HttpFaultsTest, UploadOverMaxUploadMBGets413AndServingGoesOn) {
  server_.SetMaxUploadMB(1);
  server_.SetActive(true);
  const std::string big(1024 * 1024 + 1, 'x');
  const std::string head = "POST /upload.php HTTP/1.1\r\nHost: t\r\nContent-Type: text/plain\r\n";
  struct TCase {
    const char* name;
    std::string request;
  };
  const TCase cases[] = {
      {"whole body sent",
       head + "Content-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big},
      {"waits for 100-continue",
       head + "Content-Length: " + std::to_string(big.size()) + "\r\nExpect: 100-continue\r\n\r\n"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n100001\r\n" + big + "\r\n0\r\n\r\n"},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << c.name << ": " << answer.substr(0, 80);
  }
  const std::string fits = std::string(1024 * 1024, 'y');
  const std::string ok =
      Exchange(head + "Content-Length: " + std::to_string(fits.size()) + "\r\n\r\n" + fits);
  EXPECT_NE(ok.find("took 1048576"), std::string::npos) << ok.substr(0, 120);
}

// A body that trickles in, each byte well within the read time-out, is cut off once a rate
// window passes with less than its due; one that comes at once is served under the same bounds.
TEST_F(HttpFaultsTest, BodyBelowTheMinimumRateGets408) {
  server_.Limits.ReadTimeout = 60s;
  server_.Limits.MinBodyBytes = 1024;
  server_.Limits.BodyRateWindow = 300ms;
  server_.SetActive(true);
  const std::string head = "POST /upload.php HTTP/1.1\r\nHost: t\r\n";
  struct TCase {
    const char* name;
    std::string start, piece;
  };
  const TCase cases[] = {
      {"with a length", head + "Content-Length: 300\r\n\r\n", "a"},
      {"chunked", head + "Transfer-Encoding: chunked\r\n\r\n", "1\r\na\r\n"},
  };
  for (const auto& c : cases) {
    TClient client(Port());
    ASSERT_TRUE(client.Send(c.start)) << c.name;
    std::string answer;
    bool closed = false;
    for (int i = 0; i < 300 && !closed; ++i) {  // at most 300 pieces, 60 s
      if (!client.Send(c.piece)) break;
      answer += client.ReadToEnd(200ms, &closed);
    }
    answer += client.ReadToEnd(5s, &closed);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << c.name << ": " << answer;
    EXPECT_TRUE(closed) << c.name;
  }
  const std::string body(64 * 1024, 'b');
  const std::string whole =
      Exchange(head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_NE(whole.find("took 65536"), std::string::npos) << whole.substr(0, 120);
}

// Beyond the memory bound a body waits in a file of its own: readable by this user only and
// without a name, so no other local user can read or swap an upload, and nothing is left
// behind. Below the bound it stays in memory.
TEST_F(HttpFaultsTest, BodyBeyondMemoryIsHeldInAPrivateNamelessFile) {
  std::mutex mutex;
  bool inFile = false;
  struct stat seen {};
  std::string received;
  server_.Limits.BodyMemoryBytes = 64 * 1024;
  server_.OnCommandGet = [&](TIdContext&, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
    std::lock_guard lock(mutex);
    inFile = q.PostStream.InFile();
    seen = {};
    if (inFile) ::fstat(q.PostStream.Fd(), &seen);
    received = q.PostStream.Text();
    r.ContentText = "seen";
  };
  server_.SetActive(true);
  std::string big(200 * 1024, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  const std::string head = "POST /upload.php HTTP/1.1\r\nHost: t\r\n";
  const auto withLength = [&](const std::string& body) {
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct TCase {
    const char* name;
    std::string request, body;
    bool inFile;
  };
  const TCase cases[] = {
      {"small", withLength("x=1"), "x=1", false},
      {"large with a length", withLength(big), big, true},
      {"large chunked",
       head + "Transfer-Encoding: chunked\r\n\r\n32000\r\n" + big + "\r\n0\r\n\r\n", big, true},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(c.request);
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << c.name << ": " << answer.substr(0, 80);
    std::lock_guard lock(mutex);
    EXPECT_EQ(inFile, c.inFile) << c.name;
    EXPECT_TRUE(received == c.body) << c.name << ": " << received.size() << " bytes";
    if (inFile) {
      EXPECT_EQ(seen.st_mode & 0777, 0600u) << c.name;
      EXPECT_EQ(seen.st_nlink, 0u) << c.name;
      EXPECT_EQ(seen.st_uid, ::getuid()) << c.name;
    }
  }
}

// Found by the http_request fuzz target: Basic credentials whose base64 text does not end on a
// whole group of four made the decoder write past its buffer (a heap overflow any client
// could cause before the handler ran). AddressSanitizer builds catch a relapse at once.
TEST_F(HttpFaultsTest, BasicCredentialsOfAnyLengthAreDecodedInBounds) {
  server_.OnCommandGet = [](TIdContext&, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
    r.ContentText = "[" + q.AuthUsername + "|" + q.AuthPassword + "]";
  };
  server_.SetActive(true);
  struct TCase {
    std::string encoded, expected;
  };
  const TCase cases[] = {
      {"dXNlcjpwYXNz", "[user|pass]"},               // whole groups
      {"dXNlcjpwYXNzeA", "[user|passx]"},            // padding left off: 2 characters over
      {"dXNlcjpwYXNzeHk", "[user|passxy]"},          // 3 characters over
      {"dT/dev/" + std::string(44, 'D') + "s", ""},  // the fuzzer's input: no colon, no name
  };
  for (const auto& c : cases) {
    const std::string answer =
        Exchange("GET / HTTP/1.1\r\nHost: t\r\nAuthorization: Basic " + c.encoded + "\r\n\r\n");
    EXPECT_EQ(answer.rfind("HTTP/1.1 200 ", 0), 0u) << c.encoded;
    if (!c.expected.empty()) {
      EXPECT_NE(answer.find(c.expected), std::string::npos) << answer;
    }
  }
}

}  // namespace
}  // namespace tarvo::web
