// The sample folder that ships beside the program, served as a new user meets it: through the
// real listener and dispatcher with curl as the browser.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "../http/LoopbackClient.h"
#include "PhpTestSupport.h"
#include "ServedFolder.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web::php::test {
namespace {

const std::string kSample = TARVO_SAMPLE_ROOT;

class SampleFolder : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    served_ = std::make_unique<TServedFolder>(kSample, false, 1, "127.0.0.1", "tarvo-sample");
  }
  static void TearDownTestSuite() { served_.reset(); }

  static web::test::TCurlAnswer Curl(const std::string& path, const std::string& args = "") {
    return served_->Curl(path, args);
  }

  static inline std::unique_ptr<TServedFolder> served_;
};

bool Has(const std::string& body, const std::string& part) {
  return body.find(part) != std::string::npos;
}

TEST_F(SampleFolder, StartPageOrientsAndLeadsToThePhpTest) {
  const auto start = Curl("/");
  ASSERT_EQ(start.Status, 200) << start.Body;
  const std::string folder = std::filesystem::canonical(kSample).string();
  for (const char* part :
       {"What you are looking at", "Where the folder is", "Next steps", "Server facts",
        "href=\"/phptest.php\"", "href=\"/style.css\"", "src=\"/pondrel.svg\""})
    EXPECT_TRUE(Has(start.Body, part)) << part;
  // Facts from PHP itself, and where the folder is, for a browser on this machine.
  EXPECT_TRUE(Has(start.Body, "<code>" + folder + "</code>")) << start.Body;
  EXPECT_TRUE(Has(start.Body, "port " + std::to_string(served_->Port()) + ",")) << start.Body;
  EXPECT_TRUE(Has(start.Body, "<dd>127.0.0.1</dd>")) << start.Body;
  EXPECT_FALSE(Has(start.Body, "<?")) << "PHP did not run";
  EXPECT_FALSE(Has(start.Body, "once it is there"));

  // Every page the start page links to is there.
  for (const char* linked : {"/phptest.php", "/style.css", "/pondrel.svg"})
    EXPECT_EQ(Curl(linked).Status, 200) << linked;

  // The PHP test: a cookie that counts and a form that answers.
  const auto first = Curl("/phptest.php", "-c " + (served_->Temp() / "jar").string());
  EXPECT_TRUE(Has(first.Body, "Visit number 1 from this browser.")) << first.Body;
  const auto second = Curl("/phptest.php", "-b " + (served_->Temp() / "jar").string() +
                                               " --data-urlencode 'name=<Ada>'");
  EXPECT_TRUE(Has(second.Body, "Visit number 2 from this browser.")) << second.Body;
  EXPECT_TRUE(Has(second.Body, "Hello, &lt;Ada&gt;!")) << second.Body;
  EXPECT_TRUE(Has(second.Body, "href=\"/\"")) << second.Body;
}

TEST_F(SampleFolder, AVisitorFromElsewhereSeesNoPathOfThisMachine) {
  TTestContext context;
  context.Peer = "192.0.2.7";
  auto request = Request("/index.php");
  request.RemoteIP = "192.0.2.7";
  TIdHTTPResponseInfo response;
  served_->Runner().ExecuteScript("/index.php", context, request, response, kSample, "");
  const std::string body = response.ContentStream.value_or("");
  ASSERT_TRUE(Has(body, "Where the folder is")) << body;
  EXPECT_TRUE(Has(body, "<dd>192.0.2.7</dd>")) << body;
  EXPECT_TRUE(Has(body, "the <code>tarvo</code> folder beside the program")) << body;
  const std::string folder = std::filesystem::canonical(kSample).string();
  for (const std::string& secret :
       {folder, std::string(TARVO_SHIPPED_PHP_INI), std::string("php.ini")})
    EXPECT_FALSE(Has(body, secret)) << secret;
}

}  // namespace
}  // namespace tarvo::web::php::test
