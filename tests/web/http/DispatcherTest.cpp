// The request dispatcher: path rules, the deflate wish, and the answers of every branch.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "TestSupport.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web {
namespace {

using test::TFakeContext;
using test::TFakeRunner;
using test::WriteFile;

TEST(NormalisePath, ResolvesDotSegmentsOnTheTextAlone) {
  const struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"/a/b/../c", "/a/c"},    {"/a/./b//c/", "/a/b/c"}, {"/../..", "/"},
      {"/a/b/..", "/a"},        {"/a/b/.", "/a/b"},       {"/", "/"},
      {"/a/..b/c", "/a/..b/c"}, {"/a/.../c", "/a/.../c"}, {"/a/b/../../c", "/c"},
      {"/a/../../b/", "/b"},    {"//a//", "/a"},          {"/ab/c/../../d/..", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(NormalisePath(c.in), c.out) << c.in;
  EXPECT_EQ(NormalisePath("x/../y"),
            NormalisePath(std::filesystem::current_path().string() + "/y"));
}

TEST(SafetyChecks, RefuseWhatLeavesTheRoot) {
  const std::string root = "/srv/tarvo";
  const struct {
    const char* path;
    bool inside;         // first check, on Document
    bool strictlyBelow;  // second check, on ScriptPath
  } cases[] = {
      {"/index.html", true, true},
      {"/apps/calc.php", true, true},
      {"/apps/", true, true},
      {"/../settings.ini", false, false},
      {"/../../etc/passwd", false, false},
      {"/../tarvo2/page.html", true, false},  // sibling whose name begins like the root
      {"/a/../../tarvo/x.html", true, true},
      {"/.", true, false},  // normalises to the root itself
      {"/", true, false},
      {"", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InsideRoot(root, c.path), c.inside) << c.path;
    EXPECT_EQ(StrictlyBelowRoot(root, c.path), c.strictlyBelow) << c.path;
  }
}

TEST(AcceptsDeflate, FollowsTheHttpListRules) {
  const struct {
    const char* header;
    bool accepts;
  } cases[] = {
      {"", false},
      {"deflate", true},
      {"gzip, deflate", true},
      {"gzip, deflate, br", true},
      {"DEFLATE", true},
      {"Deflate;q=0.5", true},
      {"gzip,deflate;q=0", false},
      {"deflate; q=0.000", false},
      {"deflate;Q=0", false},
      {"deflate;q=0.001", true},
      {"gzip", false},
      {"x-deflate, deflated", false},
      {"*", true},
      {"*;q=0", false},
      {"gzip;q=1, *;q=0.1", true},
      {"deflate;q=0, *", false},  // named codings win over the wildcard
  };
  for (const auto& c : cases) EXPECT_EQ(AcceptsDeflate(c.header), c.accepts) << c.header;
}

class DispatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (temp_.Path() / "tarvo").string();
    std::filesystem::create_directories(root_);
    WriteFile(temp_.Path() / "settings.ini", "[server]\n");
    WriteFile(temp_.Path() / "tarvo2" / "page.html", "sibling");
    WriteFile(root_ + "/style.css", css_);
    WriteFile(root_ + "/x.php.txt", "not a script");
    WriteFile(root_ + "/Index.PHP", "<?php");
    std::filesystem::create_directories(root_ + "/apps");
  }

  TIdHTTPResponseInfo Get(const std::string& document, const std::string& acceptEncoding = "",
                          const std::string& method = "GET", const std::string& query = "") {
    TIdHTTPRequestInfo request;
    request.Command = method;
    request.Document = document;
    request.QueryParams = query;
    request.AcceptEncoding = acceptEncoding;
    TIdHTTPResponseInfo response;
    TRequestDispatcher dispatcher([this] { return settings_; }, runner_);
    dispatcher.IdHTTPServer2CommandGet(context_, request, response);
    return response;
  }

  void ExpectAnswer(const std::string& document, int status, const std::string& body,
                    const std::string& type) {
    const auto response = Get(document);
    EXPECT_EQ(response.ResponseNo, status) << document;
    EXPECT_EQ(response.ContentText, body) << document;
    EXPECT_EQ(response.ContentType, type) << document;
  }

  test::TTempDir temp_;
  std::string root_;
  std::string css_ = std::string(3000, ' ') + "body { color: #333; }\n";
  TFakeContext context_;
  std::shared_ptr<TFakeRunner> fakeRunner_ = std::make_shared<TFakeRunner>();
  std::shared_ptr<IScriptRunner> runner_ = fakeRunner_;
  TDispatcherSettings settings_{"", false, true};

  void UseRoot() { settings_.DocRoot = root_; }
};

TEST_F(DispatcherTest, RefusalsAndMissingFilesGetTheFixedTexts) {
  UseRoot();
  ExpectAnswer("/../settings.ini", 403, "403 Forbidden", "");
  ExpectAnswer("/../tarvo2/page.html", 403, "403 Forbidden", "text/plain");
  ExpectAnswer("/.", 403, "403 Forbidden", "text/plain");
  ExpectAnswer("/missing.html", 404, "404 File not found", "text/plain");
  ExpectAnswer("/apps/", 404, "404 File not found", "text/plain");  // a folder with no index
  ExpectAnswer(std::string("/Index.PHP\0.txt", 15), 404, "404 File not found", "text/plain");
  ExpectAnswer("/", 404, "Neither index.php, install.php nor update.php found.", "text/plain");
  EXPECT_TRUE(fakeRunner_->scripts.empty());
}

// A document root that is not there: the browser on this machine is told which folder that is,
// a client elsewhere learns nothing of the machine's folders.
TEST_F(DispatcherTest, AMissingRootIsNamedToThisMachineOnly) {
  struct TRemoteContext : TFakeContext {
    std::string PeerIP() const override { return "192.0.2.7"; }
  };
  const std::string missing = root_ + "-gone";
  const std::string plain = "Neither index.php, install.php nor update.php found.";
  settings_.DocRoot = missing;
  ExpectAnswer(
      "/", 404,
      plain + "\nThe document root " + missing + " can't be read (No such file or directory).",
      "text/plain");
  TRemoteContext remote;
  TIdHTTPRequestInfo request;
  request.Command = "GET";
  request.Document = "/";
  TIdHTTPResponseInfo response;
  TRequestDispatcher([this] { return settings_; }, runner_)
      .IdHTTPServer2CommandGet(remote, request, response);
  EXPECT_EQ(response.ResponseNo, 404);
  EXPECT_EQ(response.ContentText, plain);
  // A file where the folder should be.
  WriteFile(missing, "");
  ExpectAnswer("/", 404, plain + "\nThe document root " + missing + " is not a folder.",
               "text/plain");
}

TEST_F(DispatcherTest, DefaultScriptChoice) {
  UseRoot();
  std::filesystem::remove(root_ + "/Index.PHP");
  const auto rootRuns = [&](const std::string& document) {
    fakeRunner_->scripts.clear();
    const auto response = Get(document);
    EXPECT_EQ(response.ResponseNo, 200);
    return fakeRunner_->scripts.empty() ? std::string("(none)") : fakeRunner_->scripts.front();
  };
  // A directory named like a script does not count.
  std::filesystem::create_directories(root_ + "/index.php");
  WriteFile(root_ + "/install.php", "");
  EXPECT_EQ(rootRuns("/"), "/install.php");
  std::filesystem::remove(root_ + "/index.php");
  WriteFile(root_ + "/index.php", "");
  EXPECT_EQ(rootRuns(""), "/index.php");
  WriteFile(root_ + "/update.php", "");
  EXPECT_EQ(rootRuns("/"), "/update.php");
  settings_.PreferUpdate = false;
  EXPECT_EQ(rootRuns("/"), "/index.php");
  EXPECT_EQ(fakeRunner_->docRoot, root_);
  EXPECT_EQ(fakeRunner_->pathInfo, "");
  // Only update.php, not preferred: passed over entirely.
  std::filesystem::remove(root_ + "/index.php");
  std::filesystem::remove(root_ + "/install.php");
  ExpectAnswer("/", 404, "Neither index.php, install.php nor update.php found.", "text/plain");
}

TEST_F(DispatcherTest, PhpByLowerCasedExtension) {
  UseRoot();
  auto response = Get("/Index.PHP");
  ASSERT_EQ(fakeRunner_->scripts.size(), 1u);
  EXPECT_EQ(fakeRunner_->scripts[0], "/Index.PHP");
  EXPECT_EQ(*response.ContentStream, "<p>script output</p>");

  response = Get("/x.php.txt");
  EXPECT_EQ(fakeRunner_->scripts.size(), 1u);
  EXPECT_EQ(response.ContentType, "text/plain");
  ASSERT_TRUE(response.ServedFileHandle);
  EXPECT_EQ(response.ContentLength, 12);
}

TEST_F(DispatcherTest, PhpWithoutEngineFails) {
  UseRoot();
  runner_ = nullptr;
  try {
    Get("/Index.PHP");
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "PHP engine not running");
  }
}

TEST_F(DispatcherTest, StaticFileCompressedOnlyWhenAskedAndAllowed) {
  UseRoot();
  auto response = Get("/style.css", "gzip, deflate");
  EXPECT_TRUE(response.ServedFileHandle) << "UseZLib off: sent as it is";
  EXPECT_TRUE(response.ContentEncoding.empty());

  settings_.UseZLib = true;
  response = Get("/style.css", "gzip, deflate");
  EXPECT_FALSE(response.ServedFileHandle);
  EXPECT_EQ(response.ContentEncoding, "deflate");
  EXPECT_EQ(response.ContentType, "text/css");
  ASSERT_TRUE(response.ContentStream);
  ASSERT_GE(response.ContentStream->size(), 2u);
  EXPECT_EQ(static_cast<unsigned char>((*response.ContentStream)[0]), 0x78);
  EXPECT_EQ(static_cast<unsigned char>((*response.ContentStream)[1]), 0x9C);
  EXPECT_EQ(test::Inflate(*response.ContentStream), css_);

  response = Get("/style.css", "gzip,deflate;q=0");
  EXPECT_TRUE(response.ServedFileHandle);
  EXPECT_TRUE(response.ContentEncoding.empty());
}

TEST_F(DispatcherTest, CompressedCopyFollowsTheFile) {
  UseRoot();
  settings_.UseZLib = true;
  // Well above the file system's clock tick, which is all the settle time has to cover.
  constexpr auto kSettle = std::chrono::milliseconds(200);
  TRequestDispatcher dispatcher([this] { return settings_; }, runner_, nullptr, kSettle);
  const auto get = [&] {
    TIdHTTPRequestInfo request;
    request.Command = "GET";
    request.Document = "/style.css";
    request.AcceptEncoding = "deflate";
    TIdHTTPResponseInfo response;
    dispatcher.IdHTTPServer2CommandGet(context_, request, response);
    return test::Inflate(*response.ContentStream);
  };
  // A file changed just now, rewritten at once with the same size: never served stale.
  EXPECT_EQ(get(), css_);
  std::string changed = css_;
  changed[0] = 'X';
  WriteFile(root_ + "/style.css", changed);
  EXPECT_EQ(get(), changed);
  // A settled file is kept compressed; a later write, same size again, replaces it.
  std::this_thread::sleep_for(kSettle + std::chrono::milliseconds(100));
  EXPECT_EQ(get(), changed);
  EXPECT_EQ(get(), changed);
  WriteFile(root_ + "/style.css", css_);
  EXPECT_EQ(get(), css_);
}

TEST_F(DispatcherTest, ScriptOutputCompressedUnlessEmptyOrAlreadyEncoded) {
  UseRoot();
  settings_.UseZLib = true;
  auto response = Get("/Index.PHP", "deflate");
  EXPECT_EQ(response.ContentEncoding, "deflate");
  EXPECT_EQ(test::Inflate(*response.ContentStream), "<p>script output</p>");

  fakeRunner_->output.clear();
  response = Get("/Index.PHP", "deflate");
  EXPECT_TRUE(response.ContentEncoding.empty());
  EXPECT_TRUE(response.ContentStream->empty());

  // The script compressed its output itself: encoding it again would garble it.
  fakeRunner_->output = "gzip bytes";
  fakeRunner_->encoding = "gzip";
  response = Get("/Index.PHP", "deflate");
  EXPECT_EQ(response.ContentEncoding, "gzip");
  EXPECT_EQ(*response.ContentStream, "gzip bytes");
}

// With every compression slot busy, answers go out as they are (static file and script output
// alike) rather than compressed beyond the bound; once a slot is free they are compressed.
TEST_F(DispatcherTest, NoCompressionBeyondTheSlots) {
  UseRoot();
  settings_.UseZLib = true;
  const auto slots = std::make_shared<TCompressionSlots>(1, std::chrono::milliseconds(50));
  TRequestDispatcher dispatcher([this] { return settings_; }, runner_, slots);
  const auto get = [&](const char* document) {
    TIdHTTPRequestInfo request;
    request.Command = "GET";
    request.Document = document;
    request.AcceptEncoding = "deflate";
    TIdHTTPResponseInfo response;
    dispatcher.IdHTTPServer2CommandGet(context_, request, response);
    return response;
  };
  {
    const auto busy = slots->Take();
    ASSERT_TRUE(busy);
    auto response = get("/style.css");
    EXPECT_TRUE(response.ServedFileHandle);
    EXPECT_EQ(response.ContentType, "text/css");
    EXPECT_TRUE(response.ContentEncoding.empty());
    response = get("/Index.PHP");
    EXPECT_TRUE(response.ContentEncoding.empty());
    EXPECT_EQ(response.ContentStream.value_or(""), "<p>script output</p>");
  }
  auto response = get("/style.css");
  EXPECT_EQ(response.ContentEncoding, "deflate");
  EXPECT_EQ(test::Inflate(response.ContentStream.value_or("")), css_);
  response = get("/Index.PHP");
  EXPECT_EQ(response.ContentEncoding, "deflate");
  EXPECT_EQ(test::Inflate(response.ContentStream.value_or("")), "<p>script output</p>");
}

// The first segment that is a regular .php file is the script and the rest its path info;
// the walk runs on the normalised path, so neither the script nor anything served lies
// outside the root.
TEST_F(DispatcherTest, PathInfoAfterAScriptsName) {
  UseRoot();
  WriteFile(root_ + "/x.php", "<?php");
  WriteFile(root_ + "/sub/y.php", "<?php");
  WriteFile(root_ + "/sub/page.html", "page");
  WriteFile(root_ + "/dir.php/z.php", "<?php");  // a folder named like a script
  WriteFile(temp_.Path() / "tarvo2" / "t.php", "<?php");
  const struct {
    const char* document;
    int status;
    const char* script;  // "" when nothing runs
    const char* pathInfo;
  } cases[] = {
      {"/x.php/a/b", 200, "/x.php", "/a/b"},
      {"/x.php/", 200, "/x.php", "/"},
      {"/x.php", 200, "/x.php", ""},
      {"/sub/y.php/more/path/", 200, "/sub/y.php", "/more/path/"},
      {"/sub//./y.php/a//b", 200, "/sub/y.php", "/a/b"},
      {"/dir.php/z.php/q", 200, "/dir.php/z.php", "/q"},
      {"/sub/y.php/../../x.php/p", 200, "/x.php", "/p"},
      {"/sub/page.html/x", 404, "", ""},  // a static file takes no path info
      {"/sub/page.html/", 404, "", ""},
      {"/sub/none.php/x", 404, "", ""},
      {"/x.php/../../settings.ini", 403, "", ""},
      {"/x.php/../../tarvo2/t.php/p", 403, "", ""},
      {"/../tarvo2/t.php/p", 403, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    fakeRunner_->scripts.clear();
    fakeRunner_->pathInfo = "unset";
    const auto response = Get(c.document);
    EXPECT_EQ(response.ResponseNo, c.status);
    if (*c.script == '\0') {
      EXPECT_TRUE(fakeRunner_->scripts.empty());
      EXPECT_FALSE(response.ServedFileHandle);
      continue;
    }
    ASSERT_EQ(fakeRunner_->scripts.size(), 1u);
    EXPECT_EQ(fakeRunner_->scripts[0], c.script);
    EXPECT_EQ(fakeRunner_->pathInfo, c.pathInfo);
  }
}

// A folder below the root answers with its index.php, else its index.html; asked for without
// the trailing '/', it moves there with the query kept. The root keeps its own rule.
TEST_F(DispatcherTest, FolderIndex) {
  UseRoot();
  WriteFile(root_ + "/both/index.php", "<?php");
  WriteFile(root_ + "/both/index.html", "static index");
  WriteFile(root_ + "/page/index.html", "static index");
  std::filesystem::create_directories(root_ + "/none");
  std::filesystem::create_directories(root_ + "/sp ace");
  std::filesystem::create_directories(root_ + "/evil.example");
  const struct {
    const char* document;
    const char* query;
    int status;
    const char* runs;      // the script run, or the file served
    const char* location;  // of a 301
  } cases[] = {
      {"/both/", "", 200, "/both/index.php", ""},
      {"/page/", "", 200, "/page/index.html", ""},
      {"/none/", "", 404, "", ""},
      {"/both", "a=1&b=2", 301, "", "/both/?a=1&b=2"},
      {"/page", "", 301, "", "/page/"},
      {"/sp ace", "", 301, "", "/sp%20ace/"},
      // Never a Location that a browser reads as another host.
      {"//evil.example", "", 301, "", "/evil.example/"},
      {"/both/../page", "", 301, "", "/page/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    fakeRunner_->scripts.clear();
    const auto response = Get(c.document, "", "GET", c.query);
    EXPECT_EQ(response.ResponseNo, c.status);
    EXPECT_EQ(response.Location, c.location);
    const std::string runs = c.runs;
    if (runs.ends_with(".php")) {
      EXPECT_EQ(fakeRunner_->scripts, std::vector<std::string>{runs});
    } else {
      EXPECT_TRUE(fakeRunner_->scripts.empty());
      EXPECT_EQ(response.ServedFile.value_or("").string(), runs.empty() ? "" : root_ + runs);
    }
  }
  ExpectAnswer("/", 404, "Neither index.php, install.php nor update.php found.", "text/plain");
}

// Scripts answer every method; static files GET, HEAD and POST, and 405 naming them for the rest.
TEST_F(DispatcherTest, MethodsOnScriptsAndFiles) {
  UseRoot();
  for (const char* method : {"GET", "HEAD", "POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    SCOPED_TRACE(method);
    fakeRunner_->scripts.clear();
    Get("/Index.PHP", "", method);
    EXPECT_EQ(fakeRunner_->scripts.size(), 1u);

    const auto file = Get("/style.css", "", method);
    const bool allowed = std::string("GET HEAD POST").find(method) != std::string::npos;
    EXPECT_EQ(file.ResponseNo, allowed ? 200 : 405);
    EXPECT_EQ(bool(file.ServedFileHandle), allowed);
    EXPECT_EQ(file.CustomHeaders.Values("Allow"), allowed ? "" : "GET, HEAD, POST");
  }
}

// HEAD runs the script as GET would; only a script that wrote nothing leaves its length open.
TEST_F(DispatcherTest, HeadOnAScriptNeverStatesAWrongLength) {
  UseRoot();
  EXPECT_TRUE(Get("/Index.PHP", "", "HEAD").SendContentLength);
  fakeRunner_->output.clear();
  EXPECT_FALSE(Get("/Index.PHP", "", "HEAD").SendContentLength);
  EXPECT_TRUE(Get("/Index.PHP", "", "GET").SendContentLength);
}

}  // namespace
}  // namespace tarvo::web
