// The listener against real clients (curl and raw sockets) on a loopback port.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "config/AsciiCase.h"
#include "ServedRoot.h"
#include "TestSupport.h"
#include "config/SocketErrors.h"
#include "web/HTTPServer.h"
#include "web/HttpSession.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web {
namespace {

using namespace std::chrono_literals;

// curl against the test's server; its files go into the test's folder.
test::TCurlAnswer Curl(const test::TTempDir& temp, const std::string& url,
                       const std::string& args = "") {
  return test::Curl(temp.Path(), url, args);
}

// Connects to 127.0.0.1:port, sends `request` (possibly nothing) and reads until the server
// closes or 15 s pass. `closed` tells whether the server closed.
std::string RawExchange(uint16_t port, const std::string& request, bool* closed = nullptr) {
  // The 15 s has to stay above any server time-out a test waits for; otherwise the read ends first
  // and `closed` reports false.
  return test::RawExchange(port, request, 15, closed);
}

// Fixture that puts its own handler in front of the dispatcher and serves a folder of sample
// files. Tests change settings_, the limits or the callbacks first and call Start() after that,
// then talk to the server through base_ or BoundPort().
class HttpServerTest : public test::TServedRootTest {
 protected:
  void SetUp() override {
    TServedRootTest::SetUp();
    // 900 lines of 35 bytes make 31,500 bytes: repetitive enough to compress well and far below
    // the 2 MiB bound for compression.
    test::WriteFile(root_ + "/style.css", Repeat("p { margin: 0 auto; color: #123; }\n", 900));
    test::WriteFile(root_ + "/logo.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>");
    test::WriteFile(root_ + "/data.xyz", "data");
    // 65,536 times 16 bytes plus 4 is 1,048,580 bytes. The same file serves as a download and as a
    // request body that is too large.
    std::string big = Repeat("0123456789abcdef", 65536) + "tail";  // 1 MiB and a bit
    test::WriteFile(root_ + "/big.bin", big);
    // This file and the sibling page lie outside the served root, as targets for the paths that
    // climb with "..".
    test::WriteFile(temp_.Path() / "settings.ini", "secret");
    test::WriteFile(temp_.Path() / "tarvo2" / "page.html", "sibling");
    server_.OnCommandGet = [this](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
      Handle(c, q, r);
    };
  }

  static std::string Repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
  }

  // Answers /echo and /throw itself and passes the rest to the dispatcher, so tests can see what
  // the server parsed without needing a script engine.
  void Handle(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    if (request.Document == "/echo") {
      response.ContentType = "text/plain";
      // The fields are method, query, body length, user:password and body, parted by '|'. A plain
      // POST of "x=1" gives "POST||3|:|x=1": no query, three bytes, and a lone colon for the
      // missing credentials.
      response.ContentText = request.Command + "|" + request.QueryParams + "|" +
                             std::to_string(request.ContentLength) + "|" + request.AuthUsername +
                             ":" + request.AuthPassword + "|" + request.PostStream.Text();
      return;
    }
    // The exception leaves the handler on purpose; the server has to turn it into a 500 answer.
    if (request.Document == "/throw") throw std::runtime_error("Script failed: boom");
    dispatcher_.IdHTTPServer2CommandGet(context, request, response);
  }
};

TEST_F(HttpServerTest, ServesFilesWithTypeLengthAndClose) {
  Start();
  const struct {
    const char* path;
    const char* file;
    const char* type;
  } cases[] = {
      {"/index.html", "index.html", "text/html"},
      {"/%69ndex.html", "index.html", "text/html"},  // percent-decoded before dispatching
      {"/style.css", "style.css", "text/css"},
      {"/logo.svg", "logo.svg", "image/svg+xml"},
      {"/data.xyz", "data.xyz", "application/octet-stream"},
      {"/big.bin?x=1", "big.bin", "application/octet-stream"},
  };
  for (const auto& c : cases) {
    const auto r = Curl(temp_, base_ + c.path);
    const std::string content = test::ReadFile(root_ + "/" + c.file);
    EXPECT_EQ(r.Status, 200) << c.path;
    EXPECT_EQ(r.Value("Content-Type"), c.type) << c.path;
    EXPECT_EQ(r.Value("Content-Length"), std::to_string(content.size())) << c.path;
    EXPECT_EQ(r.Value("Connection"), "close") << c.path;
    // "(absent)" is what Value() gives for a header the answer does not have, so this checks that
    // no Server line is sent.
    EXPECT_EQ(r.Value("Server"), "(absent)") << c.path;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both bodies on a mismatch, over a
    // megabyte each for big.bin.
    EXPECT_TRUE(r.Body == content) << c.path;
  }
}

TEST_F(HttpServerTest, RefusalsAndMissingFiles) {
  Start();
  // The two kinds of 403 differ in their type: the path check on the document answers without a
  // Content-Type, while the later one, which catches a sibling folder whose name begins like the
  // root, says text/plain. The encoded forms show that the checks run on the decoded path.
  const struct {
    const char* path;
    int status;
    const char* body;
    const char* type;
  } cases[] = {
      {"/%2e%2e/settings.ini", 403, "403 Forbidden", "(absent)"},
      {"/../settings.ini", 403, "403 Forbidden", "(absent)"},
      {"/..%2f..%2fetc/passwd", 403, "403 Forbidden", "(absent)"},
      {"/../tarvo2/page.html", 403, "403 Forbidden", "text/plain"},
      {"/missing.html", 404, "404 File not found", "text/plain"},
      {"/index.html%00.txt", 404, "404 File not found", "text/plain"},
      {"/", 404, "Neither index.php, install.php nor update.php found.", "text/plain"},
      {"/index.php", 404, "404 File not found", "text/plain"},
  };
  for (const auto& c : cases) {
    const auto r = Curl(temp_, base_ + c.path);
    EXPECT_EQ(r.Status, c.status) << c.path;
    EXPECT_EQ(r.Body, c.body) << c.path;
    EXPECT_EQ(r.Value("Content-Type"), c.type) << c.path;
  }
  // A PHP request without an engine.
  test::WriteFile(root_ + "/index.php", "<?php echo 1;");
  // "/" was a 404 in the table above; now that index.php exists it is chosen, and the missing
  // engine raises the error that becomes the 500.
  const auto r = Curl(temp_, base_ + "/");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "PHP engine not running");
}

TEST_F(HttpServerTest, DeflateWhenAskedAndAllowed) {
  settings_.UseZLib = true;
  Start();
  const std::string css = test::ReadFile(root_ + "/style.css");
  auto r = Curl(temp_, base_ + "/style.css", "-H 'Accept-Encoding: gzip, deflate'");
  EXPECT_EQ(r.Value("Content-Encoding"), "deflate");
  // The length has to be that of the compressed bytes sent, not that of the file.
  EXPECT_EQ(r.Value("Content-Length"), std::to_string(r.Body.size()));
  ASSERT_GE(r.Body.size(), 2u);
  EXPECT_EQ(r.Body.substr(0, 2), "\x78\x9C");
  EXPECT_EQ(test::Inflate(r.Body), css);

  // q=0 refuses deflate. Although gzip is still acceptable to this client, the file goes out
  // unencoded.
  r = Curl(temp_, base_ + "/style.css", "-H 'Accept-Encoding: gzip,deflate;q=0'");
  EXPECT_EQ(r.Value("Content-Encoding"), "(absent)");
  EXPECT_TRUE(r.Body == css);
}

// A compressed answer stays in memory until the client has read it: files up to 2 MiB are
// compressed, larger ones go out as they are.
TEST_F(HttpServerTest, LargeFilesGoOutUncompressed) {
  settings_.UseZLib = true;
  Start();
  // 2 << 20 is 2,097,152 bytes. The bound itself is still compressed; one byte more is not.
  const std::size_t bound = 2 << 20;
  const struct {
    const char* name;
    std::size_t size;
    const char* encoding;
  } cases[] = {
      {"at-bound.txt", bound, "deflate"},
      {"above-bound.txt", bound + 1, "(absent)"},
      {"far-above.txt", 6 * bound, "(absent)"},
  };
  for (const auto& c : cases) {
    // The text is 22 bytes long, and the +1 makes up for the division rounding down. For the
    // bound, 95,326 repeats give 2,097,172 bytes, and the resize cuts the last 20.
    std::string content = Repeat("all work and no play; ", static_cast<int>(c.size / 22 + 1));
    content.resize(c.size);
    test::WriteFile(root_ + "/" + c.name, content);
    const auto r = Curl(temp_, base_ + "/" + c.name, "-H 'Accept-Encoding: deflate'");
    EXPECT_EQ(r.Status, 200) << c.name;
    EXPECT_EQ(r.Value("Content-Encoding"), c.encoding) << c.name;
    EXPECT_EQ(r.Value("Content-Length"), std::to_string(r.Body.size())) << c.name;
    EXPECT_TRUE((r.Value("Content-Encoding") == "deflate" ? test::Inflate(r.Body) : r.Body) ==
                content)
        << c.name;
  }
}

TEST_F(HttpServerTest, HeadSendsHeadersWithTheLengthOnly) {
  settings_.UseZLib = true;
  Start();
  // A raw socket shows each byte the server sends, so a body wrongly sent after the header would
  // be seen.
  const std::string reply =
      RawExchange(server_.BoundPort(), "HEAD /index.html HTTP/1.1\r\nHost: t\r\n\r\n");
  // rfind with position 0 can match only at the start, so a result of 0 means that the reply
  // begins with this text.
  EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("Content-Length: " + std::to_string(index_.size()) + "\r\n"),
            std::string::npos);
  // The first blank line has to be the last four bytes of the reply; anything after it would be a
  // body.
  EXPECT_EQ(reply.find("\r\n\r\n"), reply.size() - 4) << "no body after the header";

  const std::string compressed =
      RawExchange(server_.BoundPort(),
                  "HEAD /style.css HTTP/1.1\r\nHost: t\r\nAccept-Encoding: deflate\r\n\r\n");
  // HEAD names the encoding that a GET with the same headers would get, still without a body.
  EXPECT_NE(compressed.find("Content-Encoding: deflate\r\n"), std::string::npos);
  EXPECT_EQ(compressed.find("\r\n\r\n"), compressed.size() - 4);
}

TEST_F(HttpServerTest, RequestFieldsAndBodiesReachTheHandler) {
  Start();
  test::WriteFile(temp_.Path() / "upload", Repeat("chunk-data;", 2000));
  auto r = Curl(temp_, base_ + "/echo?a=1&b=%20",
                "-u 'user:pa:ss' -H 'Transfer-Encoding: chunked' --data-binary '@" +
                    (temp_.Path() / "upload").string() + "'");
  EXPECT_EQ(r.Status, 200);
  // The 2,000 pieces of 11 bytes arrive chunked, so 22,000 is the length of the decoded body. The
  // query keeps its %20 as sent, unlike the path, which is decoded before dispatching.
  EXPECT_EQ(r.Body, "POST|a=1&b=%20|22000|user:pa:ss|" + Repeat("chunk-data;", 2000));

  r = Curl(temp_, base_ + "/echo", "--data-binary 'x=1'");
  EXPECT_EQ(r.Body, "POST||3|:|x=1");

  // Every method reaches the handler as sent, with its body.
  for (const char* method : {"PUT", "DELETE", "PATCH", "OPTIONS", "PROPFIND"}) {
    r = Curl(temp_, base_ + "/echo", std::string("-X ") + method + " --data-binary 'x=12'");
    EXPECT_EQ(r.Status, 200) << method;
    EXPECT_EQ(r.Body, std::string(method) + "||4|:|x=12");
  }
}

// CR and LF each become one space, so a value stays on its own line: "/next\r\nSet-Cookie" turns
// into "/next", two spaces and "Set-Cookie". The searches begin with "\r\n" to match only at the
// start of a line.
TEST(ResponseHeader, NoValueCanStartALineOfItsOwn) {
  TIdHTTPResponseInfo response;
  response.ResponseNo = 302;
  response.Location = "/next\r\nSet-Cookie: stolen=1";
  response.CustomHeaders.Add("X-Note", "a\nb");
  response.Cookies.push_back("id=7");
  const std::string header = BuildResponseHeader(response, 0);
  EXPECT_EQ(header.rfind("HTTP/1.1 302 Found\r\nConnection: close\r\n", 0), 0u) << header;
  EXPECT_NE(header.find("\r\nLocation: /next  Set-Cookie: stolen=1\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nX-Note: a b\r\n"), std::string::npos);
  EXPECT_NE(header.find("\r\nSet-Cookie: id=7\r\n\r\n"), std::string::npos);
  EXPECT_EQ(header.find("\r\nSet-Cookie: stolen"), std::string::npos);
}

// The server writes its own "Connection: close", so a handler's Connection headers are dropped in
// whatever case they are spelled. Only the whole name counts: X-Connection stays.
TEST(ResponseHeader, OneConnectionLineWhateverTheHandlerSets) {
  TIdHTTPResponseInfo response;
  response.CustomHeaders.Add("Connection", "keep-alive");
  response.CustomHeaders.Add("connection", "Upgrade");
  response.CustomHeaders.Add("X-Connection", "kept");
  const std::string header = BuildResponseHeader(response, 0);
  std::size_t lines = 0;
  // Stops at each line break and looks at the text right after it; a match adds 1. At the final
  // break that text is empty, which adds nothing.
  for (auto at = header.find("\r\n"); at != std::string::npos; at = header.find("\r\n", at + 2))
    lines += tarvo::config::StartsWithIgnoringCase(std::string_view(header).substr(at + 2), "Connection:");
  EXPECT_EQ(lines, 1u) << header;
  EXPECT_NE(header.find("\r\nConnection: close\r\n"), std::string::npos) << header;
  EXPECT_NE(header.find("\r\nX-Connection: kept\r\n"), std::string::npos) << header;
}

TEST_F(HttpServerTest, HandlerErrorBecomes500WithItsMessage) {
  Start();
  const auto r = Curl(temp_, base_ + "/throw");
  EXPECT_EQ(r.Status, 500);
  EXPECT_EQ(r.Body, "Script failed: boom");
  EXPECT_EQ(r.Value("Content-Type"), "text/plain") << "a message is never read as a page";
}

TEST_F(HttpServerTest, BadRequestsGetTheirStatusAndServingGoesOn) {
  Start();
  const uint16_t port = server_.BoundPort();
  // The 414 rows cover a long request line, the 431 row a long header field. The body limit
  // applies both to a declared length, refused although no body follows, and to chunks, which are
  // added up: two of 0x10000 bytes make 131,072.
  const struct {
    std::string request;
    const char* status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 "},
      {"GET / HTTP/1.1\r\nHost: t\r\nContent-Length: 12x\r\n\r\n", "HTTP/1.1 400 "},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
      {"GET /" + std::string(10000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 414 "},
      {"GET /" + std::string(40000, 'a') + " HTTP/1.1\r\nHost: t\r\n\r\n", "HTTP/1.1 414 "},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(40000, 'b') + "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n", "HTTP/1.1 413 "},
      {"POST /echo HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n10000\r\n" +
           std::string(0x10000, 'c') + "\r\n10000\r\n" + std::string(0x10000, 'c') +
           "\r\n0\r\n\r\n",
       "HTTP/1.1 413 "},
  };
  for (const auto& c : cases) {
    bool closed = false;
    const std::string reply = RawExchange(port, c.request, &closed);
    EXPECT_EQ(reply.rfind(c.status, 0), 0u) << c.request.substr(0, 60) << " -> " << reply;
    EXPECT_TRUE(closed);
  }
  const auto big = Curl(temp_, base_ + "/echo", "--data-binary @" + root_ + "/big.bin");
  EXPECT_EQ(big.Status, 413);
  // A bad request must cost only its own connection, so an ordinary one still has to succeed
  // afterwards.
  EXPECT_EQ(Curl(temp_, base_ + "/index.html").Status, 200) << "still serving";
}

TEST_F(HttpServerTest, SilentOrSlowClientsAreCutOff) {
  Start();
  bool closed = false;
  // A client that sent nothing is closed without an answer, whereas the partial request line below
  // gets a 408.
  EXPECT_EQ(RawExchange(server_.BoundPort(), "", &closed), "");
  EXPECT_TRUE(closed) << "a client that sends nothing is dropped after the time-out";
  const std::string partial = RawExchange(server_.BoundPort(), "GET /index.html HTT", &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(partial.rfind("HTTP/1.1 408 ", 0), 0u) << partial;
}

TEST_F(HttpServerTest, PortInUseRaisesTheBindError) {
  Start();
  TIdHTTPServer second;
  second.BindAddress = "127.0.0.1";
  second.DefaultPort = server_.BoundPort();
  try {
    second.SetActive(true);
    FAIL() << "bound twice";
  } catch (const config::EIdCouldNotBindSocket& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  // A failed start has to leave the server inactive, not half switched on.
  EXPECT_FALSE(second.Active());
}

TEST_F(HttpServerTest, OnConnectRefusalClosesWithoutAnswer) {
  // The callback disconnects only if the peer and local addresses are right. If one were wrong,
  // the request would be served and the empty reply expected below would not come.
  server_.OnConnect = [](TIdContext& context) {
    if (context.PeerIP() == "127.0.0.1" && context.LocalIP() == "127.0.0.1" &&
        context.LocalPort() != 0)
      context.Disconnect();
  };
  Start();
  bool closed = false;
  EXPECT_EQ(
      RawExchange(server_.BoundPort(), "GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n", &closed), "");
  EXPECT_TRUE(closed);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheBoundGet503) {
  server_.MaxConnections = 1;
  // Both time-outs are longer than the 15 s RawExchange may take, so the holder cannot time out
  // and free its place while the second client is being tried.
  server_.Limits.HeaderTimeout = 20s;
  server_.Limits.ReadTimeout = 20s;
  test::TEventCounter served;  // connections that hold a slot
  server_.OnConnect = [&](TIdContext&) { served.Add(); };
  Start();
  // Holds the one connection: its head whole, its body begun but never finished. (A connection
  // still sending its head would give way to the newcomer.)
  test::TRawClient holder(server_.BoundPort());
  ASSERT_TRUE(holder.Connected());
  holder.Send(
      "POST /index.html HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n"
      "Expect: 100-continue\r\n\r\n");
  // The server asks for the body once it has read the head.
  ASSERT_NE(holder.ReadUntil("100 Continue\r\n\r\n", 30s).find("100 Continue"),
            std::string::npos);
  // One of the ten declared bytes arrives, so the server keeps waiting for the other nine and the
  // connection stays occupied.
  holder.Send("x");
  ASSERT_TRUE(served.WaitFor(1)) << "the holder was never served";
  const std::string reply =
      RawExchange(server_.BoundPort(), "GET /index.html HTTP/1.1\r\nHost: t\r\n\r\n");
  EXPECT_EQ(reply.rfind("HTTP/1.1 503 ", 0), 0u) << reply;
  // The count stays at 1 because a connection refused with 503 does not reach OnConnect.
  EXPECT_EQ(served.Count(), 1) << "a second connection was served beyond the bound";
}

// Linux lists one entry per thread of the process in this folder, so the count also includes the
// test's own threads.
int ThreadCount() {
  int count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++count;
  return count;
}

TEST_F(HttpServerTest, SpareThreadsEndAfterABurst) {
  server_.IdleThreadTimeout = 1s;
  // Longer than the time the clients need to connect, so that their connections overlap and the
  // pool has to grow.
  server_.Limits.HeaderTimeout = 1500ms;
  Start();
  const int before = ThreadCount();
  // Twelve clients at once, each holding a connection until the header time-out.
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i)
    clients.emplace_back([&] { RawExchange(server_.BoundPort(), "GET /index.html"); });
  // The client threads must be gone before the next count, or they would be taken for threads of
  // the server.
  for (auto& client : clients) client.join();
  const int grown = ThreadCount();
  EXPECT_GT(grown, before);
  // The count only has to fall below the peak, not return to `before`, since the pool may keep its
  // core threads.
  EXPECT_TRUE(test::Eventually([&] { return ThreadCount() < grown; }, 10s))
      << "idle threads beyond the pool's core end";
  EXPECT_EQ(Curl(temp_, base_ + "/index.html").Status, 200);
}

TEST_F(HttpServerTest, StoppingClosesOpenConnections) {
  // With 60 s limits, a close seen within the client's 15 s can only come from stopping the
  // server.
  server_.Limits.HeaderTimeout = 60s;
  server_.Limits.ReadTimeout = 60s;
  test::TEventCounter served;
  server_.OnConnect = [&](TIdContext&) { served.Add(); };
  Start();
  bool closed = false;
  // Read before the client thread starts, so that thread does not ask the server object for its
  // port while it is being stopped.
  const uint16_t port = server_.BoundPort();
  std::thread client([&] { RawExchange(port, "GET /index.html", &closed); });
  // Without this wait the server could stop before the client had connected, and no open
  // connection would be tested.
  EXPECT_TRUE(served.WaitFor(1)) << "the client was never served";  // it waits for the rest
  server_.SetActive(false);
  // The client thread writes `closed`, so it may be read only after the join.
  client.join();
  EXPECT_TRUE(closed);
  EXPECT_FALSE(server_.Active());
  // On again, same object: serves.
  server_.SetActive(true);
  // The restarted server may have another port, so the base address is built anew.
  base_ = "http://127.0.0.1:" + std::to_string(server_.BoundPort());
  EXPECT_EQ(Curl(temp_, base_ + "/index.html").Status, 200);
}

TEST_F(HttpServerTest, ServesOverIPv6Loopback) {
  // The probe only asks whether the system can create IPv6 sockets. The loopback address may still
  // be missing, which shows when the server binds; both cases skip the test.
  const int probe = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (probe < 0) GTEST_SKIP() << "no IPv6";
  ::close(probe);
  server_.BindAddress = "::1";
  try {
    server_.SetActive(true);
  } catch (const std::system_error&) {
    GTEST_SKIP() << "::1 not configured";
  }
  // -g turns off curl's URL globbing, which would otherwise read the brackets around ::1 as a
  // pattern.
  const auto r =
      Curl(temp_, "http://[::1]:" + std::to_string(server_.BoundPort()) + "/index.html", "-g");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, index_);
}

}  // namespace
}  // namespace tarvo::web
