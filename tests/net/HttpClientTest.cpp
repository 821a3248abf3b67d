// The HTTP client's address parser, and what it sends and takes from a loopback server that
// answers one connection with a fixed answer.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <stdexcept>
#include <string>

#include "net/HttpClient.h"

namespace tarvo::net::test {
namespace {

// Checks the address parser against tables of good and bad input, then HttpExchange over a real
// loopback connection. In the exchange tests the server listens from its constructor on, Serve
// runs on a second thread while the test thread sends, and received.get() joins the two before the
// request text is compared. Because the socket already listens, a client that connects before
// Serve reaches its accept just waits in the queue.
TEST(HttpClientTest, Addresses) {
  const struct {
    const char* url;
    bool tls;
    const char* host;
    uint16_t port;
    const char* target;
  } good[] = {
      {"https://acme.example/dir", true, "acme.example", 443, "/dir"},
      {"https://acme.example", true, "acme.example", 443, "/"},
      {"http://update.example:8080/a/b?c=d", false, "update.example", 8080, "/a/b?c=d"},
      {"http://127.0.0.1/", false, "127.0.0.1", 80, "/"},
      {"https://[::1]:14000/dir", true, "::1", 14000, "/dir"},
      {"https://Acme-1.Example:00443/", true, "Acme-1.Example", 443, "/"},
  };
  // A missing port becomes 443 or 80 by scheme and a missing path becomes "/". The query stays in
  // the target, the brackets of an IPv6 host are dropped and the host keeps its letter case. A
  // port may have leading zeros up to five digits: "00443" gives 443, while "000443" is among the
  // bad ones.
  for (const auto& g : good) {
    SCOPED_TRACE(g.url);
    const THttpUrl url = ParseHttpUrl(g.url);
    EXPECT_EQ(url.Tls, g.tls);
    EXPECT_EQ(url.Server.Host, g.host);
    EXPECT_EQ(url.Server.Port, g.port);
    EXPECT_EQ(url.Target, g.target);
  }
  for (const char* bad : {"",
                          "ftp://acme.example/",
                          "acme.example/dir",
                          "https://",
                          "https:///dir",
                          "https://user@acme.example/",
                          "https://acme example/",
                          "https://acme.example:0/",
                          "https://acme.example:65536/",
                          "https://acme.example:000443/",
                          "https://acme.example:/",
                          "https://[::1/",
                          "https://[acme]/",
                          "https://[::1]x/",
                          "https://.acme/",
                          "https://-acme/",
                          "https://acme..example/",
                          "https://acme.example/a#b",
                          "https://acme.example/a b",
                          "https://acme.example/\x7f"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(ParseHttpUrl(bad), std::invalid_argument);
  }
  // Length is limited too: the first address has 18 + 2048 = 2066 characters, the second a host of
  // 254.
  EXPECT_THROW(ParseHttpUrl("https://a.example/" + std::string(2048, 'x')), std::invalid_argument);
  EXPECT_THROW(ParseHttpUrl("https://" + std::string(254, 'a') + "/"), std::invalid_argument);
  // The second argument is the port used when the text names none.
  EXPECT_EQ(ParseHttpServer("[::1]", 443).Port, 443);
}

// Listens on a loopback port; Serve() accepts one connection, reads the request (header and
// Content-Length body), sends `answer` and closes. Every wait is bounded.
class TOneAnswerServer {
 public:
  // The zeroed address asks for port 0, so the kernel picks a free one. getsockname reads it back,
  // in network byte order, for Port().
  TOneAnswerServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("loopback socket failed");
    port_ = ntohs(address.sin_port);
  }
  ~TOneAnswerServer() { ::close(fd_); }
  uint16_t Port() const { return port_; }

  // The request as received; empty when no connection came within `wait`.
  std::string Serve(const std::string& answer, int waitMs = 10000) const {
    // Polling before the accept turns a client that never comes into an empty result instead of a
    // hang.
    pollfd ready{fd_, POLLIN, 0};
    if (::poll(&ready, 1, waitMs) != 1) return {};
    const int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) return {};
    std::string request;
    char buffer[4096];
    // A request may arrive in pieces, so reading goes on until Complete says so. The loop also
    // ends after 1000 reads, after 10 s of silence, or when the peer closes, and what has arrived
    // by then is kept.
    for (int reads = 0; reads < 1000 && !Complete(request); ++reads) {
      pollfd in{connection, POLLIN, 0};
      if (::poll(&in, 1, 10000) != 1) break;
      const ssize_t n = ::read(connection, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    (void)!::write(connection, answer.data(), answer.size());
    ::shutdown(connection, SHUT_WR);
    ::close(connection);
    return request;
  }

 private:
  static bool Complete(const std::string& request) {
    const std::size_t end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    const std::size_t length = request.find("Content-Length: ");
    // No length field in the header means no body to wait for. A match beyond the blank line is
    // body text and doesn't count.
    if (length == std::string::npos || length > end) return true;
    // The 4 skips the blank line's "\r\n\r\n" and the 16 skips "Content-Length: ". With a length
    // of 4 the request is whole at end + 8 bytes. stoul stops at the line end after the digits.
    return request.size() >= end + 4 + std::stoul(request.substr(length + 16));
  }

  int fd_ = -1;
  uint16_t port_ = 0;
};

TEST(HttpClientTest, ARequestAndItsAnswer) {
  const TOneAnswerServer server;
  // The async policy matters: a deferred task would start only in get(), after HttpExchange had
  // waited in vain for an answer.
  auto received = std::async(std::launch::async, [&server] {
    return server.Serve(
        "HTTP/1.1 201 Created\r\nReplay-Nonce: n1\r\nlocation: /acct/1\r\n"
        "Content-Length: 2\r\n\r\n{}");
  });
  THttpRequest request;
  request.Method = "POST";
  request.Target = "/new?x=1";
  request.UserAgent = "Tester/1";
  request.Fields = {{"Accept", "a/b"}, {"Content-Type", "c/d"}};
  request.Body = "body";
  const THttpAnswer answer = HttpExchange({"127.0.0.1", server.Port()}, request, {});
  // Pins the order on the wire: Host and User-Agent first, then the caller's fields in their given
  // order, then a Content-Length worked out from the body.
  EXPECT_EQ(received.get(),
            "POST /new?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                "\r\nUser-Agent: Tester/1\r\nAccept: a/b\r\nContent-Type: "
                "c/d\r\nContent-Length: 4\r\n\r\nbody");
  EXPECT_EQ(answer.Status, 201);
  EXPECT_EQ(answer.StatusLine(), "HTTP/1.1 201 Created");
  // Field names match in any letter case, in both directions: "Replay-Nonce" is asked for in lower
  // case and "location" with a capital. An absent field gives an empty string.
  EXPECT_EQ(answer.Field("replay-nonce"), "n1");
  EXPECT_EQ(answer.Field("Location"), "/acct/1");
  EXPECT_EQ(answer.Field("Retry-After"), "");
  EXPECT_EQ(answer.Body, "{}");
}

TEST(HttpClientTest, AHeadAnswerHasNoBodyToWaitFor) {
  const TOneAnswerServer server;
  auto received = std::async(std::launch::async, [&server] {
    // Announces ten bytes that never follow, as the answer to a HEAD request may.
    return server.Serve("HTTP/1.1 200 OK\r\nReplay-Nonce: n2\r\nContent-Length: 10\r\n\r\n");
  });
  THttpRequest request;
  request.Method = "HEAD";
  THttpOptions options;
  options.Limits.Total = std::chrono::seconds(60);
  const THttpAnswer answer = HttpExchange({"127.0.0.1", server.Port()}, request, options);
  // rfind from position 0 is a "starts with" test. The target "/" is the default, since the
  // request sets none.
  EXPECT_EQ(received.get().rfind("HEAD / HTTP/1.1\r\n", 0), 0u);
  EXPECT_EQ(answer.Field("Replay-Nonce"), "n2");
  EXPECT_EQ(answer.Body, "");
}

TEST(HttpClientTest, AStopRequestedBeforehandConnectsNowhere) {
  const TOneAnswerServer server;
  THttpOptions options;
  options.Stopping = [] { return true; };
  EXPECT_THROW(HttpExchange({"127.0.0.1", server.Port()}, THttpRequest{}, options), EHttpStopped);
  // Serve is the probe here: a connection made despite the stop would still sit in the queue and
  // be accepted. None within 200 ms gives the empty string.
  EXPECT_EQ(server.Serve("HTTP/1.1 200 OK\r\n\r\n", 200), "");
}

}  // namespace
}  // namespace tarvo::net::test
