// Persistent connections on the listener: curl reusing its connection, and a raw client for
// requests sent ahead, silence between requests, errors and stopping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include "LoopbackClient.h"
#include "config/AsciiCase.h"
#include "ServedRoot.h"

namespace tarvo::web {
namespace {

using namespace std::chrono_literals;

// One answer cut out of what a raw client received.
struct TAnswer {
  std::string StatusLine;
  std::string Connection = "(absent)";
  std::string Body;
  bool Chunked = false;
  bool Complete = false;  // its body ended where its header said it would
};

// Splits `text` into the answers in it, each framed by its Content-Length, by chunks, or (with
// neither) by the end of the text.
std::vector<TAnswer> Answers(std::string text) {
  std::vector<TAnswer> answers;
  while (!text.empty()) {
    const auto headerEnd = text.find("\r\n\r\n");
    if (headerEnd == std::string::npos) break;
    TAnswer answer;
    std::istringstream header(text.substr(0, headerEnd));
    std::getline(header, answer.StatusLine);
    if (!answer.StatusLine.empty()) answer.StatusLine.pop_back();  // the '\r'
    long long length = -1;
    for (std::string line; std::getline(header, line);) {
      line.pop_back();
      const auto colon = line.find(':');
      const std::string name = tarvo::config::AsciiLowerCase(line.substr(0, colon));
      const std::string value = colon + 2 <= line.size() ? line.substr(colon + 2) : "";
      if (name == "connection") answer.Connection = value;
      if (name == "content-length") length = std::stoll(value);
      if (name == "transfer-encoding") answer.Chunked = value == "chunked";
    }
    text.erase(0, headerEnd + 4);
    if (answer.Chunked) {
      for (;;) {
        const auto eol = text.find("\r\n");
        if (eol == std::string::npos || eol == 0) break;
        char* end = nullptr;
        const std::size_t size = std::strtoul(text.c_str(), &end, 16);
        if (end != text.c_str() + eol || text.size() < eol + 2 + size + 2) break;
        answer.Body += text.substr(eol + 2, size);
        text.erase(0, eol + 2 + size + 2);
        if (size == 0) {
          answer.Complete = true;
          break;
        }
      }
    } else if (length >= 0) {
      answer.Complete = text.size() >= static_cast<std::size_t>(length);
      answer.Body = text.substr(0, static_cast<std::size_t>(length));
      text.erase(0, answer.Body.size());
    } else {  // ended by the close
      answer.Body = std::move(text);
      answer.Complete = true;
      text.clear();
    }
    answers.push_back(std::move(answer));
  }
  return answers;
}

std::string Get(const std::string& path, const std::string& fields = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: t\r\n" + fields + "\r\n";
}

class KeepAliveTest : public test::TServedRootTest {
 protected:
  void SetUp() override {
    TServedRootTest::SetUp();
    test::WriteFile(root_ + "/style.css", std::string(3000, 'c'));
    test::WriteFile(root_ + "/app.js", std::string(5000, 'j'));
    server_.KeepAlive.Enabled = true;
    server_.OnCommandGet = [this](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
      Handle(c, q, r);
    };
  }

  // /stream sends its answer in parts while it runs (as a script that flushes); /stream-fail
  // throws after the first part; /throw throws before any; /stray-304 and /stream-204 answer
  // statuses that have no body, the first with body bytes all the same.
  void Handle(TIdContext& context, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
    if (request.Document == "/stream" || request.Document == "/stream-fail") {
      response.CompressStreamed = settings_.UseZLib && request.AcceptEncoding == "deflate";
      response.ContentType = "text/plain";
      response.WriteHeader();
      response.WriteContent("first part;");
      if (request.Document == "/stream-fail") throw std::runtime_error("failed midway");
      response.WriteContent(std::string(20000, 's'));
      return;
    }
    if (request.Document == "/throw") throw std::runtime_error("boom");
    // Statuses without a body (RFC 9110, 15.3.5 and 15.4.5): a client reads none after them.
    if (request.Document == "/stray-304") {
      response.ResponseNo = 304;
      response.ContentText = "stray";
      return;
    }
    if (request.Document == "/stream-204") {
      response.ResponseNo = 204;
      response.WriteHeader();
      return;
    }
    dispatcher_.IdHTTPServer2CommandGet(context, request, response);
  }

  // curl fetching `paths` in one command (it reuses a connection the server keeps); one line
  // per transfer: status, new connections made for it, bytes received, Connection field.
  std::vector<std::string> CurlMany(const std::vector<std::string>& paths,
                                    const std::string& args = "") {
    std::string command =
        "curl -sS --max-time 20 -w '%{http_code} %{num_connects} "
        "%{size_download} %header{connection}\\n' " +
        args;
    for (const auto& path : paths) command += " -o /dev/null " + base_ + path;
    const auto result = test::RunCommand(command);
    std::vector<std::string> lines;
    std::istringstream in(result.output);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
};

TEST_F(KeepAliveTest, CurlReusesTheConnectionWhenAllowed) {
  const std::vector<std::string> three = {"/index.html", "/style.css", "/app.js"};
  const std::string sizes[] = {std::to_string(index_.size()), "3000", "5000"};
  const struct {
    const char* name;
    bool enabled;
    int maxRequests;
    const char* curlArgs;
    // Per transfer: new connections and the Connection field.
    std::vector<std::string> expected;
  } cases[] = {
      {"off", false, 100, "", {"1 close", "1 close", "1 close"}},
      {"on", true, 100, "", {"1 keep-alive", "0 keep-alive", "0 keep-alive"}},
      {"on, HTTP/1.0", true, 100, "--http1.0", {"1 close", "1 close", "1 close"}},
      {"on, client asks to close", true, 100, "-H 'Connection: close'",
       {"1 close", "1 close", "1 close"}},
      {"on, two requests per connection", true, 2, "",
       {"1 keep-alive", "0 close", "1 keep-alive"}},
  };
  for (const auto& c : cases) {
    server_.SetActive(false);
    server_.KeepAlive.Enabled = c.enabled;
    server_.KeepAlive.MaxRequests = c.maxRequests;
    Start();
    const auto lines = CurlMany(three, c.curlArgs);
    ASSERT_EQ(lines.size(), 3u) << c.name;
    for (std::size_t i = 0; i < 3; ++i) {
      std::istringstream line(lines[i]);
      std::string status, connects, size, connection;
      line >> status >> connects >> size >> connection;
      EXPECT_EQ(status, "200") << c.name << " " << three[i];
      EXPECT_EQ(size, sizes[i]) << c.name << " " << three[i];
      EXPECT_EQ(connects + " " + connection, c.expected[i]) << c.name << " " << three[i];
    }
  }
}

TEST_F(KeepAliveTest, RequestsSentAheadAreAnsweredInOrder) {
  server_.KeepAlive.MaxRequests = 3;
  Start();
  const struct {
    const char* name;
    std::string requests;
    std::vector<std::string> expected;  // status line and Connection field of each answer
  } cases[] = {
      {"the last asks to close",
       Get("/index.html") + Get("/style.css") + Get("/app.js", "Connection: close\r\n"),
       {"HTTP/1.1 200 OK keep-alive", "HTTP/1.1 200 OK keep-alive", "HTTP/1.1 200 OK close"}},
      {"beyond the bound: the third answer closes, the fourth request is not served",
       Get("/index.html") + Get("/style.css") + Get("/app.js") + Get("/index.html"),
       {"HTTP/1.1 200 OK keep-alive", "HTTP/1.1 200 OK keep-alive", "HTTP/1.1 200 OK close"}},
      {"HTTP/1.0 asking for keep-alive",
       "GET /index.html HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" + Get("/style.css"),
       {"HTTP/1.1 200 OK close"}},
      {"a missing file ends the connection",
       Get("/missing.html") + Get("/style.css"),
       {"HTTP/1.1 404 Not Found close"}},
      // Bytes after the 304 would be read as the next answer: the connection ends instead.
      {"a bodiless status with body bytes",
       Get("/stray-304") + Get("/index.html"),
       {"HTTP/1.1 304 Not Modified close"}},
      // Written as it goes: no chunks after a 204, so nothing tells its end but the close.
      {"a streamed bodiless status",
       Get("/stream-204") + Get("/index.html"),
       {"HTTP/1.1 204 No Content close"}},
      {"a body before the next request",
       "POST /index.html HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello" +
           Get("/style.css", "Connection: close\r\n"),
       {"HTTP/1.1 200 OK keep-alive", "HTTP/1.1 200 OK close"}},
  };
  for (const auto& c : cases) {
    test::TRawClient client(server_.BoundPort());
    ASSERT_TRUE(client.Send(c.requests)) << c.name;
    bool closed = false;
    const auto answers = Answers(client.ReadToEnd(15s, &closed));
    EXPECT_TRUE(closed) << c.name;
    std::vector<std::string> seen;
    for (const auto& answer : answers) {
      seen.push_back(answer.StatusLine + " " + answer.Connection);
      EXPECT_TRUE(answer.Complete) << c.name << ": " << answer.StatusLine;
    }
    EXPECT_EQ(seen, c.expected) << c.name;
    if (answers.size() >= 2 && answers[1].StatusLine == "HTTP/1.1 200 OK") {
      EXPECT_EQ(answers[1].Body, std::string(3000, 'c')) << c.name;
    }
  }
}

TEST_F(KeepAliveTest, ErrorsCloseTheConnection) {
  Start();
  const struct {
    std::string second;  // sent after a request that keeps the connection
    const char* status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /index.html HTTP/1.1\r\nHost: t\r\nContent-Length: 100000\r\n\r\n",
       "HTTP/1.1 413 Payload Too Large"},
      {"GET /index.html HTT", "HTTP/1.1 408 Request Timeout"},  // then silence
      {Get("/throw"), "HTTP/1.1 500 Internal Server Error"},
      // A header without a body: the part already sent cannot be followed by an error.
      {Get("/stream-fail"), "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    test::TRawClient client(server_.BoundPort());
    ASSERT_TRUE(client.Send(Get("/index.html") + c.second));
    bool closed = false;
    const auto answers = Answers(client.ReadToEnd(15s, &closed));
    EXPECT_TRUE(closed) << c.status;
    ASSERT_EQ(answers.size(), 2u) << c.status;
    EXPECT_EQ(answers[0].Connection, "keep-alive");
    EXPECT_EQ(answers[1].StatusLine, c.status);
    if (answers[1].Chunked)
      EXPECT_FALSE(answers[1].Complete) << "a body cut short never looks whole";
    else
      EXPECT_EQ(answers[1].Connection, "close") << c.status;
  }
}

// A body whose length the server cannot tell, or a request whose host is missing or doubled:
// 400 and the close, never the body served as a request of its own (with or without
// persistent connections).
TEST_F(KeepAliveTest, UntrustworthyFramingOrHostGets400AndTheClose) {
  const std::string smuggled = Get("/style.css");
  const struct {
    const char* name;
    std::string request;
  } cases[] = {
      {"gzip last", "POST /index.html HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n" +
                        smuggled},
      {"identity after chunked",
       "POST /index.html HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked, identity\r\n\r\n" +
           smuggled},
      {"a name that only contains chunked",
       "POST /index.html HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled},
      {"a coding beside a length",
       "POST /index.html HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\nContent-Length: " +
           std::to_string(smuggled.size()) + "\r\n\r\n" + smuggled},
      {"an empty coding list",
       "POST /index.html HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: ,\r\n\r\n" + smuggled},
      {"no Host", "GET /index.html HTTP/1.1\r\nAccept: */*\r\n\r\n" + smuggled},
      {"two Host fields", "GET /index.html HTTP/1.1\r\nHost: t\r\nHost: t\r\n\r\n" + smuggled},
      {"two Host fields, HTTP/1.0", "GET /index.html HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n"},
  };
  for (const bool keep : {false, true}) {
    server_.SetActive(false);
    server_.KeepAlive.Enabled = keep;
    Start();
    for (const auto& c : cases) {
      const std::string label = std::string(c.name) + (keep ? ", kept" : ", not kept");
      test::TRawClient client(server_.BoundPort());
      ASSERT_TRUE(client.Send(c.request)) << label;
      bool closed = false;
      const auto answers = Answers(client.ReadToEnd(15s, &closed));
      EXPECT_TRUE(closed) << label;
      ASSERT_EQ(answers.size(), 1u) << label;
      EXPECT_EQ(answers[0].StatusLine, "HTTP/1.1 400 Bad Request") << label;
      EXPECT_EQ(answers[0].Connection, "close") << label;
    }
  }
  // With keep-alive on: the chunked coding last, and an HTTP/1.0 request without Host, are
  // still served.
  test::TRawClient client(server_.BoundPort());
  ASSERT_TRUE(client.Send("POST /index.html HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n"
                          "\r\n5\r\nhello\r\n0\r\n\r\nGET /style.css HTTP/1.0\r\n\r\n"));
  const auto answers = Answers(client.ReadToEnd(15s));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answers[1].StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(answers[1].Body, std::string(3000, 'c'));
}

TEST_F(KeepAliveTest, StreamedAnswersGoInChunksOnAKeptConnection) {
  settings_.UseZLib = true;
  Start();
  const std::string whole = "first part;" + std::string(20000, 's');
  test::TRawClient client(server_.BoundPort());
  ASSERT_TRUE(client.Send(Get("/stream") + Get("/stream", "Accept-Encoding: deflate\r\n") +
                          Get("/index.html", "Connection: close\r\n")));
  bool closed = false;
  const auto answers = Answers(client.ReadToEnd(15s, &closed));
  EXPECT_TRUE(closed);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_TRUE(answers[0].Chunked && answers[0].Complete);
  EXPECT_EQ(answers[0].Body, whole);
  EXPECT_TRUE(answers[1].Chunked && answers[1].Complete);
  EXPECT_EQ(test::Inflate(answers[1].Body), whole);
  EXPECT_EQ(answers[2].Body, index_);

  // HEAD: the header GET would get, and no chunks at all.
  test::TRawClient head(server_.BoundPort());
  ASSERT_TRUE(head.Send("HEAD /stream HTTP/1.1\r\nHost: t\r\n\r\n" +
                        Get("/index.html", "Connection: close\r\n")));
  const std::string received = head.ReadToEnd(15s, &closed);
  const auto headerEnd = received.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos) << received;
  EXPECT_NE(received.substr(0, headerEnd).find("Transfer-Encoding: chunked"), std::string::npos);
  const auto rest = Answers(received.substr(headerEnd + 4));
  ASSERT_EQ(rest.size(), 1u) << received;
  EXPECT_EQ(rest[0].Body, index_);
}

TEST_F(KeepAliveTest, AnIdleConnectionIsClosedAfterTheIdleBound) {
  // Far longer read bounds than the idle one: only the idle bound can end the wait below.
  server_.Limits.HeaderTimeout = 60s;
  server_.Limits.ReadTimeout = 60s;
  server_.KeepAlive.IdleTimeout = 200ms;
  Start();
  test::TRawClient client(server_.BoundPort());
  ASSERT_TRUE(client.Send(Get("/index.html")));
  bool closed = false;
  const auto answers = Answers(client.ReadToEnd(30s, &closed));
  EXPECT_TRUE(closed) << "the server let the silent client go";
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].Connection, "keep-alive");
  EXPECT_EQ(answers[0].Body, index_);
}

// Every slot held by kept connections waiting for their next request: a new client is served
// in the slot of the one that has waited longest, whose connection is closed; the others
// stay, and so does a connection whose request is under way.
TEST_F(KeepAliveTest, TheLongestIdleConnectionGivesWayToANewClient) {
  server_.Limits.HeaderTimeout = 60s;
  server_.Limits.ReadTimeout = 60s;
  server_.KeepAlive.IdleTimeout = 60s;
  server_.MaxConnections = 2;
  Start();
  const uint16_t port = server_.BoundPort();
  // The server counts a connection as waiting only once its thread is back in the read after
  // the answer, a moment after the client has it; the pause keeps the order of the waits the
  // order of the answers on a loaded machine.
  const auto settle = [] { std::this_thread::sleep_for(300ms); };
  // A client that has been answered on a kept connection; asked again (at most 100 times)
  // while the connection that is to give way is not yet counted as waiting (503 meanwhile).
  const auto answered = [port](const std::string& from, const std::string& fields = "") {
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto client = std::make_unique<test::TRawClient>(port, from);
      if (client->Send(Get("/index.html", fields)) &&
          client->ReadUntil("<p>index</p>\n", 15s).rfind("HTTP/1.1 200 OK", 0) == 0)
        return client;
      std::this_thread::sleep_for(50ms);
    }
    return std::unique_ptr<test::TRawClient>();
  };
  const auto oldest = answered("127.0.0.2");
  ASSERT_TRUE(oldest);
  settle();
  const auto younger = answered("127.0.0.3");
  ASSERT_TRUE(younger);
  settle();

  ASSERT_TRUE(answered("127.0.0.4", "Connection: close\r\n")) << "the newcomer was served";
  bool closed = false;
  EXPECT_EQ(oldest->ReadToEnd(15s, &closed), "");
  EXPECT_TRUE(closed) << "the longest idle connection was closed";
  ASSERT_TRUE(younger->Send(Get("/style.css")));
  const auto again = Answers(younger->ReadUntil(std::string(3000, 'c'), 15s));
  ASSERT_EQ(again.size(), 1u) << "the younger connection stays";
  EXPECT_EQ(again[0].Connection, "keep-alive");
  settle();

  // One slot busy with a request under way, the other waiting: each newcomer takes the slot
  // of the one waiting, never the busy one.
  test::TRawClient busy(port, "127.0.0.5");
  ASSERT_TRUE(busy.Send("GET /index.html HTTP/1.1\r\nHost: t\r\n"));  // not yet finished
  settle();
  const auto second = answered("127.0.0.6");
  ASSERT_TRUE(second);
  EXPECT_EQ(younger->ReadToEnd(15s, &closed), "");
  EXPECT_TRUE(closed);
  settle();
  ASSERT_TRUE(answered("127.0.0.7", "Connection: close\r\n"));
  EXPECT_EQ(second->ReadToEnd(15s, &closed), "");
  EXPECT_TRUE(closed);
  ASSERT_TRUE(busy.Send("Connection: close\r\n\r\n"));
  EXPECT_EQ(busy.ReadToEnd(15s).rfind("HTTP/1.1 200 ", 0), 0u);
}

TEST_F(KeepAliveTest, AnAddressAtItsBoundGivesUpItsOwnWaitingConnection) {
  server_.Limits.HeaderTimeout = 60s;
  server_.Limits.ReadTimeout = 60s;
  server_.KeepAlive.IdleTimeout = 60s;
  server_.MaxConnectionsPerClient = 2;
  server_.StopTimeout = 60s;
  Start();
  const uint16_t port = server_.BoundPort();
  // Two kept connections from 127.0.0.1, each idle after one answer: the address's slots.
  std::vector<std::unique_ptr<test::TRawClient>> idle;
  for (int i = 0; i < 2; ++i) {
    idle.push_back(std::make_unique<test::TRawClient>(port));
    ASSERT_TRUE(idle.back()->Send(Get("/index.html")));
    EXPECT_NE(idle.back()->ReadUntil("<p>index</p>\n", 15s).find("keep-alive"), std::string::npos);
  }
  // A third from the same address: one of its own waiting connections, the oldest, gives way.
  EXPECT_EQ(test::RawExchange(port, Get("/index.html", "Connection: close\r\n"), 15)
                .rfind("HTTP/1.1 200 ", 0),
            0u);
  bool evicted = false;
  EXPECT_EQ(idle[0]->ReadToEnd(15s, &evicted), "");
  EXPECT_TRUE(evicted);
  test::TRawClient other(port, "127.0.0.2");
  ASSERT_TRUE(other.Send(Get("/index.html", "Connection: close\r\n")));
  EXPECT_EQ(other.ReadToEnd(15s).rfind("HTTP/1.1 200 ", 0), 0u) << "another address is served";

  // Stopping ends the idle waits at once rather than after the idle bound.
  server_.SetActive(false);
  for (auto& client : idle) {
    bool closed = false;
    EXPECT_EQ(client->ReadToEnd(15s, &closed), "");
    EXPECT_TRUE(closed);
  }
}

}  // namespace
}  // namespace tarvo::web
