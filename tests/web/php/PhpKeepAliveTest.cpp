// Persistent connections with the listener as the program builds it: static files and PHP
// scripts (whole and flushed as they run) on one connection, over HTTP and HTTPS, with and
// without deflate, curl as the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <sstream>

#include "../http/LoopbackClient.h"
#include "../http/TestSupport.h"
#include "PhpTestSupport.h"
#include "tls/DefaultCertificate.h"
#include "web/HTTPListener.h"
#include "tls/TlsHandler.h"

namespace tarvo::web::php::test {
namespace {

constexpr const char* kKeyPassword = "keep-alive-test-key";

// The listener as the program builds it with keep-alive on, serving the test scripts on
// 127.0.0.1 (a free port); not yet active, so that a test can give it TLS first.
std::unique_ptr<TIdHTTPServer> KeepAliveServer(std::shared_ptr<TidPHPRunner> runner, bool zlib) {
  THTTPServerOptions options;
  options.Settings = std::make_shared<TLiveHTTPSettings>(
      THTTPServerSettings{TDispatcherSettings{kScripts, zlib, true}});
  options.Runner = std::move(runner);
  options.KeepAlive.Enabled = true;
  auto server = BuildHTTPServer(std::move(options));
  server->BindAddress = "127.0.0.1";
  server->DefaultPort = 0;
  return server;
}

TEST(PhpKeepAlive, OneConnectionCarriesFilesAndScripts) {
  const web::test::TTempDir temp;
  ASSERT_TRUE(tls::EnsureDefaultCertificate(temp.Path(), kKeyPassword));
  // stream.php waits for this file before its last line; made now, it only flushes.
  const auto gate = temp.Path() / "gate";
  web::test::WriteFile(gate, "");
  auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 2);
  runner->StartEngine();

  const std::string page = web::test::ReadFile(kScripts + "/pages/index.html");
  const struct {
    const char* path;
    std::string body;  // the whole body, or for dump.php a line in it
  } fetches[] = {
      {"/pages/index.html", page},
      {"/dump.php?n=1", "GET.n\t1\n"},
      {"/stream.php?gate=", "first line\nlast line\n"},
      {"/headers.php?case=empty", ""},
      {"/dump.php?n=2", "GET.n\t2\n"},
  };
  for (const bool tls : {false, true}) {
    for (const bool zlib : {false, true}) {
      SCOPED_TRACE(std::string(tls ? "https" : "http") + (zlib ? " deflate" : ""));
      auto server = KeepAliveServer(runner, zlib);
      if (tls)
        server->IOHandler = tls::MakeTLSServerHandler(
            (temp.Path() / "default.crt").string(), (temp.Path() / "default.key").string(),
            [](std::string& password) { password = kKeyPassword; });
      server->SetActive(true);

      std::string command =
          "curl -sS -k --max-time 30 -w '%{http_code} %{num_connects} %header{connection}\\n'" +
          std::string(zlib ? " --compressed" : "");
      const std::string base =
          (tls ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(server->BoundPort());
      for (std::size_t i = 0; i < std::size(fetches); ++i) {
        std::string url = base + fetches[i].path;
        if (url.back() == '=') url += gate.string();
        command += " -o '" + (temp.Path() / std::to_string(i)).string() + "' '" + url + "'";
      }
      const auto result = web::test::RunCommand(command, 60);
      EXPECT_EQ(result.status, 0) << result.output;
      std::istringstream lines(result.output);
      for (std::size_t i = 0; i < std::size(fetches); ++i) {
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, i == 0 ? "200 1 keep-alive" : "200 0 keep-alive") << fetches[i].path;
        const std::string body = web::test::ReadFile(temp.Path() / std::to_string(i));
        if (std::string(fetches[i].path).rfind("/dump.php", 0) == 0)
          EXPECT_NE(body.find(fetches[i].body), std::string::npos) << fetches[i].path;
        else
          EXPECT_EQ(body, fetches[i].body) << fetches[i].path;
      }
      server->SetActive(false);
    }
  }
}

// Statuses without a body of their own. An interim status (1xx) cannot be sent through this
// bridge: the request fails with 500 and a log line. 204 and 304 go out without a length and
// without the body the script printed; a script that printed nothing leaves the connection
// open for the next request (sent along with the first).
TEST(PhpKeepAlive, StatusesWithoutABody) {
  auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 1);
  std::mutex mutex;
  std::vector<std::string> logged;
  runner->SetOnLog([&](const char* text, const std::string& script) {
    std::lock_guard lock(mutex);
    logged.push_back(std::string(text) + " | " + script);
  });
  runner->StartEngine();
  auto server = KeepAliveServer(runner, false);
  server->SetActive(true);

  const struct {
    const char* query;
    int status;
    bool nextAnswered;  // the second request is answered on the same connection
  } cases[] = {
      {"code=100", 500, false},         {"code=101", 500, false},
      {"code=103", 500, false},         {"code=103&flush=1", 500, false},
      {"code=204", 204, false},         {"code=304", 304, false},
      {"code=204&quiet=1", 204, true},  {"code=304&quiet=1", 304, true},
      {"code=204&flush=1", 204, false},  // sent as it came: the connection ends after it
  };
  int interim = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    web::test::TRawClient client(server->BoundPort());
    ASSERT_TRUE(client.Connected());
    client.Send(std::string("GET /headers.php?case=code&") + c.query +
                " HTTP/1.1\r\nHost: t\r\n\r\nGET /headers.php HTTP/1.1\r\nHost: t\r\n"
                "Connection: close\r\n\r\n");
    bool closed = false;
    const std::string received = client.ReadToEnd(std::chrono::seconds(20), &closed);
    EXPECT_TRUE(closed);
    const auto headEnd = received.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << received;
    const std::string head = received.substr(0, headEnd + 2);
    const std::string rest = received.substr(headEnd + 4);
    EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u) << head;
    if (c.status == 500) {
      ++interim;
      EXPECT_NE(rest.find("PHP script set the interim status"), std::string::npos) << rest;
      continue;
    }
    EXPECT_EQ(head.find("Content-Length"), std::string::npos) << head;
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    if (c.nextAnswered) {
      EXPECT_EQ(rest.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << rest;
      EXPECT_TRUE(rest.ends_with("\r\n\r\nbody of none")) << rest;
    } else {
      EXPECT_EQ(rest, "");
    }
  }
  server->SetActive(false);
  std::lock_guard lock(mutex);
  ASSERT_EQ(logged.size(), static_cast<std::size_t>(interim));
  for (const auto& line : logged)
    EXPECT_EQ(line, std::string(kLogPHPInterimStatus) + " | /headers.php");
}

}  // namespace
}  // namespace tarvo::web::php::test
