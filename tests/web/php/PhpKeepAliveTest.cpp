// Persistent connections with the listener as the program builds it: static files and PHP
// scripts (whole and flushed as they run) on one connection, over HTTP and HTTPS, with and
// without deflate, curl as the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "../http/LoopbackClient.h"
#include "../http/TestSupport.h"
#include "PhpTestSupport.h"
#include "web/DefaultCertificate.h"
#include "web/HTTPListener.h"
#include "web/TlsHandler.h"

namespace tarvo::web::php::test {
namespace {

constexpr const char* kKeyPassword = "keep-alive-test-key";

TEST(PhpKeepAlive, OneConnectionCarriesFilesAndScripts) {
  const web::test::TTempDir temp;
  ASSERT_TRUE(EnsureDefaultCertificate(temp.Path(), kKeyPassword));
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
      THTTPServerOptions options;
      options.Dispatcher = [zlib] { return TDispatcherSettings{kScripts, zlib, true}; };
      options.IPRanges = [] { return 0; };
      options.Runner = runner;
      options.KeepAlive.Enabled = true;
      auto server = BuildHTTPServer(std::move(options));
      server->BindAddress = "127.0.0.1";
      server->DefaultPort = 0;
      if (tls)
        server->IOHandler = MakeTLSServerHandler(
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

}  // namespace
}  // namespace tarvo::web::php::test
