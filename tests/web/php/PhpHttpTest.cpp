// PHP scripts through the real listener and dispatcher, with curl as the client.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "../http/LoopbackClient.h"
#include "PhpTestSupport.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web::php::test {
namespace {

class PhpOverHttp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    temp_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                      ("tarvo-php-http-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*temp_);
    runner_ = new TidPHPRunner;
    Prepare(*runner_, 2);
    runner_->StartEngine();
    dispatcher_ = new TRequestDispatcher(
        [] {
          return TDispatcherSettings{kScripts, true, true};
        },
        runner_);
    server_ = new TIdHTTPServer;
    // 127.0.0.2 for the server and 127.0.0.1 for curl: the two addresses of a request differ.
    server_->BindAddress = "127.0.0.2";
    server_->DefaultPort = 0;
    server_->OnCommandGet = [](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
      dispatcher_->IdHTTPServer2CommandGet(c, q, r);
    };
    server_->SetActive(true);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete dispatcher_;
    delete runner_;
    std::filesystem::remove_all(*temp_);
    delete temp_;
  }

  // curl from 127.0.0.1 to the server on 127.0.0.2.
  static web::test::TCurlAnswer Curl(const std::string& path, const std::string& args = "") {
    return web::test::Curl(*temp_,
                           "http://127.0.0.2:" + std::to_string(server_->BoundPort()) + path,
                           "--interface 127.0.0.1 " + args);
  }

  static std::filesystem::path* temp_;
  static TidPHPRunner* runner_;
  static TRequestDispatcher* dispatcher_;
  static TIdHTTPServer* server_;
};
std::filesystem::path* PhpOverHttp::temp_ = nullptr;
TidPHPRunner* PhpOverHttp::runner_ = nullptr;
TRequestDispatcher* PhpOverHttp::dispatcher_ = nullptr;
TIdHTTPServer* PhpOverHttp::server_ = nullptr;

TEST_F(PhpOverHttp, EmptyOutputStaysUncompressed) {
  const auto r = Curl("/headers.php?case=empty", "-H 'Accept-Encoding: deflate'");
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Value("Content-Length"), "0");
  EXPECT_EQ(r.Count("Content-Encoding"), 0u);
  EXPECT_EQ(r.Body, "");

  const auto page = Curl("/dump.php?big=1", "--compressed");
  EXPECT_EQ(page.Value("Content-Encoding"), "deflate");
  EXPECT_EQ(Lines(page.Body)["GET.big"], "1");
}

TEST_F(PhpOverHttp, StatusAndHeaderLinesReachTheClient) {
  const auto moved = Curl("/headers.php?case=location");
  EXPECT_EQ(moved.StatusLine, "HTTP/1.1 302 Found");
  EXPECT_EQ(moved.Value("Location"), "/elsewhere");
  EXPECT_EQ(moved.Count("Location"), 1u);
  EXPECT_EQ(moved.Body, "body of location");

  const auto missing = Curl("/headers.php?case=line404");
  EXPECT_EQ(missing.StatusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(missing.Body, "body of line404");
  for (const auto& line : missing.HeaderLines) EXPECT_NE(line.rfind("HTTP/", 0), 0u) << line;

  const auto dated = Curl("/headers.php?case=dates");
  EXPECT_EQ(dated.StatusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(dated.Body, "body of dates");
  EXPECT_EQ(dated.Count("Date"), 1u);
  EXPECT_EQ(dated.Value("Date"), "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(dated.Count("Expires"), 1u);
  EXPECT_EQ(dated.Count("Last-Modified"), 1u);

  const auto typed = Curl("/headers.php?case=type");
  EXPECT_EQ(typed.Count("Content-Type"), 1u);
  EXPECT_EQ(typed.Value("Content-Type"), "text/plain; charset=UTF-8");
  EXPECT_EQ(typed.Value("Content-Length"), std::to_string(typed.Body.size()));
}

TEST_F(PhpOverHttp, CookiesFormsAndAddresses) {
  const auto jar = (*temp_ / "jar").string();
  Curl("/headers.php?case=cookie", "-c '" + jar + "'");
  auto seen = Lines(Curl("/dump.php", "-b '" + jar + "' -A tarvo-curl").Body);
  EXPECT_EQ(seen["COOKIE.flavour"], "oat meal");
  EXPECT_EQ(seen["SERVER.REMOTE_ADDR"], "127.0.0.1");
  EXPECT_EQ(seen["SERVER.SERVER_ADDR"], "127.0.0.2");
  EXPECT_EQ(seen["SERVER.SERVER_PORT"], std::to_string(server_->BoundPort()));
  EXPECT_EQ(seen["SERVER.HTTP_USER_AGENT"], "tarvo-curl");
  EXPECT_EQ(seen["SERVER.PHP_SELF"], "/dump.php");

  const auto file = *temp_ / "upload.txt";
  std::ofstream(file) << "uploaded over http";
  auto posted = Lines(
      Curl("/dump.php", "-F title=trip -F 'doc=@" + file.string() + ";type=text/plain'").Body);
  EXPECT_EQ(posted["POST.title"], "trip");
  EXPECT_EQ(posted["FILE.doc.data"], "uploaded over http");
  EXPECT_EQ(posted["SERVER.REQUEST_METHOD"], "POST");

  auto root = Lines(Curl("/?q=1").Body);  // the dispatcher picks index.php
  EXPECT_EQ(root["SERVER.SCRIPT_FILENAME"], kScripts + "/index.php");
  EXPECT_EQ(root["SERVER.REQUEST_URI"], "/?q=1");
}

TEST_F(PhpOverHttp, HeaderNamesCannotSmuggleAndConnectionStaysClose) {
  auto seen = Lines(Curl("/dump.php", "-H 'X-Role: user' -H 'X_Role: admin'").Body);
  EXPECT_EQ(seen["SERVER.HTTP_X_ROLE"], "user");
  seen = Lines(Curl("/dump.php", "-H 'X_Role: admin'").Body);
  EXPECT_EQ(seen.count("SERVER.HTTP_X_ROLE"), 0u) << seen["SERVER.HTTP_X_ROLE"];

  const auto kept = Curl("/headers.php?case=connection");
  EXPECT_EQ(kept.Body, "body of connection");
  EXPECT_EQ(kept.Count("Connection"), 1u);
  EXPECT_EQ(kept.Value("Connection"), "close");
}

TEST_F(PhpOverHttp, AKilledWorkerAnswers500AndTheNextRequestIsServed) {
  const auto crashed = Curl("/crash.php");
  EXPECT_EQ(crashed.Status, 500);
  EXPECT_NE(crashed.Body.find("PHP worker ended"), std::string::npos) << crashed.Body;
  EXPECT_EQ(Curl("/headers.php").Body, "body of none");
}

}  // namespace
}  // namespace tarvo::web::php::test
