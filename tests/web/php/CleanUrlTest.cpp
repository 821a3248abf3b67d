// Applications with clean URLs, through the real listener, dispatcher and engine with the
// shipped php.ini, curl as the client: a Slim application from Debian's php-slim, and what a
// front controller finds in $_SERVER.
#include <gtest/gtest.h>

#include <filesystem>

#include "../http/LoopbackClient.h"
#include "../http/TestSupport.h"
#include "PhpTestSupport.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web::php::test {
namespace {

using web::test::WriteFile;

// A small Slim 3 application as its documentation has it, with the .htaccess Slim ships.
constexpr const char* kSlimApp = R"(<?php
set_include_path('/usr/share/php' . PATH_SEPARATOR . get_include_path());
require 'Slim/autoload.php';
$app = new \Slim\App();
$app->get('/hello/{name}', function ($request, $response, $args) {
    return $response->write('Hello, ' . $args['name']);
});
$app->post('/items', function ($request, $response) {
    $item = $request->getParsedBody();
    return $response->withJson(['created' => $item['name'] ?? null], 201);
});
$app->run();
)";

constexpr const char* kSlimHtAccess = R"(RewriteEngine On
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule ^ index.php [QSA,L]
)";

constexpr const char* kServerDump = R"(<?php
foreach (['REQUEST_URI', 'QUERY_STRING', 'SCRIPT_NAME', 'SCRIPT_FILENAME', 'PHP_SELF'] as $k)
    echo $k, "\t", $_SERVER[$k], "\n";
echo "PATH_INFO\t", $_SERVER['PATH_INFO'] ?? '(none)', "\n";
echo "GET.x\t", $_GET['x'] ?? '', "\n";
)";

class CleanUrls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists("/usr/share/php/Slim/autoload.php"))
        << "Debian's php-slim is missing (scripts/packages.txt installs it)";
    root_ = (temp_.Path() / "root").string();
    WriteFile(root_ + "/slim/index.php", kSlimApp);
    WriteFile(root_ + "/slim/.htaccess", kSlimHtAccess);
    WriteFile(root_ + "/app/index.php", kServerDump);
    WriteFile(root_ + "/app/.htaccess", "FallbackResource /app/index.php\n");
    Prepare(*runner_, 2);
    runner_->StartEngine();
    ASSERT_TRUE(runner_->EngineActive());
    server_.BindAddress = "127.0.0.1";
    server_.DefaultPort = 0;
    server_.OnCommandGet = [this](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
      dispatcher_.IdHTTPServer2CommandGet(c, q, r);
    };
    server_.SetActive(true);
  }

  web::test::TCurlAnswer Curl(const std::string& path, const std::string& args = "") {
    return web::test::Curl(temp_.Path(),
                           "http://127.0.0.1:" + std::to_string(server_.BoundPort()) + path, args);
  }

  web::test::TTempDir temp_;
  std::string root_;
  std::shared_ptr<TidPHPRunner> runner_ = std::make_shared<TidPHPRunner>();
  TRequestDispatcher dispatcher_{[this] {
                                   return TDispatcherSettings{root_, false, true};
                                 },
                                 runner_};
  TIdHTTPServer server_;  // last: stops before the dispatcher and the runner go
};

TEST_F(CleanUrls, SlimRoutesAndAJsonPostAnswered201) {
  auto r = Curl("/slim/hello/bob");
  EXPECT_EQ(r.Status, 200) << r.Body;
  EXPECT_EQ(r.Body, "Hello, bob");

  // Slim 3 raises deprecation notices on PHP 8.2: shown in the page they went out before the
  // status and turned this 201 into a 200.
  r = Curl("/slim/items",
           "-X POST -H 'Content-Type: application/json' --data '{\"name\":\"pen\"}'");
  EXPECT_EQ(r.Status, 201) << r.Body;
  EXPECT_EQ(r.Body, "{\"created\":\"pen\"}");
  EXPECT_NE(r.Value("Content-Type").find("application/json"), std::string::npos);

  EXPECT_EQ(Curl("/slim/nowhere").Status, 404);  // Slim's own answer for an unknown route
}

TEST_F(CleanUrls, FrontControllerSeesTheRequestAsSent) {
  const auto r = Curl("/app/some/path/?x=1&y=a%20b");
  ASSERT_EQ(r.Status, 200) << r.Body;
  auto v = Lines(r.Body);
  EXPECT_EQ(v["REQUEST_URI"], "/app/some/path/?x=1&y=a%20b");
  EXPECT_EQ(v["QUERY_STRING"], "x=1&y=a%20b");
  EXPECT_EQ(v["SCRIPT_NAME"], "/app/index.php");
  EXPECT_EQ(v["PHP_SELF"], "/app/index.php");
  EXPECT_EQ(v["SCRIPT_FILENAME"], root_ + "/app/index.php");
  EXPECT_EQ(v["PATH_INFO"], "(none)");
  EXPECT_EQ(v["GET.x"], "1");
}

}  // namespace
}  // namespace tarvo::web::php::test
