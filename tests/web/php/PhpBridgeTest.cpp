// One script per request through TidPHPRunner, against the real engine.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "PhpTestSupport.h"
#include "web/php/PhpServerVariables.h"

namespace tarvo::web::php::test {
namespace {

// Runs PHP scripts through a TidPHPRunner on the real engine and checks what comes back in the
// response. SetUpTestSuite starts one runner for the whole PhpBridge suite; a test then builds a
// request with Request, passes it to RunScript and reads the response fields, often splitting the
// script's printed variables into a map with Lines. As the runner is shared, a test that changes
// it, such as by installing a log callback, must undo that before it returns. Two tests stand
// outside the fixture: one calls BuildServerVariables without an engine, the other starts its own
// single-worker runner.
class PhpBridge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    runner_ = new TidPHPRunner;
    Prepare(*runner_);
    // Started while this process ignores SIGCHLD, as a program may: a script's child
    // processes must still report their exit status (ChildProcessesReportTheirStatus).
    struct sigaction ignore {
    }, before{};
    ignore.sa_handler = SIG_IGN;
    // The old disposition is kept in `before` and put back right after StartEngine. An ignored
    // signal is inherited across fork and exec, so processes started in between begin with SIGCHLD
    // ignored, while the test program itself does not stay that way.
    sigaction(SIGCHLD, &ignore, &before);
    runner_->StartEngine();
    sigaction(SIGCHLD, &before, nullptr);
    // Checked only after SIGCHLD is restored, because ASSERT returns at once and would otherwise
    // leave the signal ignored for the rest of the program.
    ASSERT_TRUE(runner_->EngineActive());
  }
  static void TearDownTestSuite() {
    delete runner_;
    runner_ = nullptr;
  }
  static TidPHPRunner* runner_;
};
TidPHPRunner* PhpBridge::runner_ = nullptr;

// The same dump script is fed by three routes, query string, urlencoded form and multipart body,
// and each must arrive decoded: "%20" and "+" both become a space, "%C3%BC" the two bytes of a
// UTF-8 letter.
TEST_F(PhpBridge, QueryFormFieldsAndUploadReachTheScript) {
  auto get = Lines(RunScript(*runner_, "/dump.php", Request("/dump.php?a=1&b=two%20words"))
                       .ContentStream.value());
  EXPECT_EQ(get["GET.a"], "1");
  EXPECT_EQ(get["GET.b"], "two words");

  auto form = Request("/dump.php", "POST");
  WithBody(form, "application/x-www-form-urlencoded", "name=J%C3%BCri&note=a+b");
  auto post = Lines(RunScript(*runner_, "/dump.php", form).ContentStream.value());
  EXPECT_EQ(post["POST.name"], "J\xC3\xBCri");
  EXPECT_EQ(post["POST.note"], "a b");

  const std::string boundary = "----tarvo1234";
  // Each part opens with "--" plus the boundary, so the delimiter here starts with six dashes; the
  // closing one has "--" after it as well. An empty line ends a part's headers, and the CRLF
  // before a delimiter belongs to the delimiter, which is why the file's data is exactly "file
  // bytes".
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"title\"\r\n\r\nholiday\r\n"
                           "--" +
                           boundary +
                           "\r\nContent-Disposition: form-data; name=\"photo\"; "
                           "filename=\"p.txt\"\r\nContent-Type: text/plain\r\n\r\nfile bytes\r\n"
                           "--" +
                           boundary + "--\r\n";
  auto upload = Request("/dump.php", "POST");
  WithBody(upload, "multipart/form-data; boundary=" + boundary, body);
  auto files = Lines(RunScript(*runner_, "/dump.php", upload).ContentStream.value());
  EXPECT_EQ(files["POST.title"], "holiday");
  EXPECT_EQ(files["FILE.photo.name"], "p.txt");
  // PHP reports 0 (UPLOAD_ERR_OK) for an upload that arrived whole.
  EXPECT_EQ(files["FILE.photo.error"], "0");
  EXPECT_EQ(files["FILE.photo.data"], "file bytes");
}

TEST_F(PhpBridge, CookiesRoundTrip) {
  auto set = RunScript(*runner_, "/headers.php", Request("/headers.php?case=cookie"));
  ASSERT_EQ(set.Cookies.size(), 1u);
  // rfind from position 0 tests for a prefix, so attributes may follow the value. The value is
  // still percent-encoded here; it is decoded only when the cookie comes back as a request header.
  EXPECT_EQ(set.Cookies[0].rfind("flavour=oat%20meal", 0), 0u) << set.Cookies[0];
  EXPECT_FALSE(set.CustomHeaders.Has("Set-Cookie"));

  auto back = Request("/dump.php");
  back.RawHeaders.Add("Cookie", "flavour=oat%20meal; other=1");
  auto seen = Lines(RunScript(*runner_, "/dump.php", back).ContentStream.value());
  EXPECT_EQ(seen["COOKIE.flavour"], "oat meal");
  EXPECT_EQ(seen["COOKIE.other"], "1");
  // $_COOKIE holds decoded values, but HTTP_COOKIE must keep the header exactly as it was sent,
  // "%20" included.
  EXPECT_EQ(seen["SERVER.HTTP_COOKIE"], "flavour=oat%20meal; other=1");
}

// The status is the engine's response code; the status line is never a header line.
TEST_F(PhpBridge, StatusFollowsTheScript) {
  struct Case {
    const char* query;
    int status;
    const char* location;
  };
  // An empty location means that none may be set. The "created" row has a location with status
  // 201: a redirect target must not turn that status into 302.
  const Case cases[] = {
      {"location", 302, "/elsewhere"},
      {"location301", 301, "/moved"},
      {"created", 201, "/new/1"},
      {"code404", 404, ""},
      {"line404", 404, ""},
      {"none", 200, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    // Both methods are held to the same row, so a POST answered by "location" must give 302 just
    // as a GET does, not 303.
    for (const char* method : {"GET", "POST"}) {
      auto request = Request(std::string("/headers.php?case=") + c.query, method);
      auto r = RunScript(*runner_, "/headers.php", request);
      EXPECT_EQ(r.ResponseNo, c.status);
      EXPECT_EQ(r.Location, c.location);
      EXPECT_EQ(r.ContentStream.value(), std::string("body of ") + c.query);
      for (const auto& [name, value] : r.CustomHeaders.Items()) {
        // A name holding a space, slash, colon or line break is no header name but a line that was
        // split wrongly or not at all. "HTTP/1.1 404" taken for a header, for instance, is caught
        // by its slash.
        EXPECT_EQ(name.find_first_of(" /:\r\n"), std::string::npos) << name;
        EXPECT_NE(name, "Location");
      }
    }
  }
}

TEST_F(PhpBridge, DateHeadersAreSentAsGivenOnce) {
  auto r = RunScript(*runner_, "/headers.php", Request("/headers.php?case=dates"));
  EXPECT_EQ(r.ResponseNo, 200);
  EXPECT_EQ(r.ContentStream.value(), "body of dates");
  EXPECT_EQ(r.Date, "Tue, 15 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(r.Expires, "Wed, 16 Dec 2026 10:00:00 GMT");
  EXPECT_EQ(r.LastModified, "Mon, 14 Dec 2026 10:00:00 GMT");
  // Each of the three dates has a field of its own in the response. Were one left among the custom
  // headers too, the response would hold it twice; an ordinary header such as X-Custom stays
  // there.
  EXPECT_FALSE(r.CustomHeaders.Has("Date"));
  EXPECT_FALSE(r.CustomHeaders.Has("Expires"));
  EXPECT_FALSE(r.CustomHeaders.Has("Last-Modified"));
  EXPECT_EQ(r.CustomHeaders.Values("X-Custom"), "kept");
}

TEST_F(PhpBridge, ContentTypeGoesToItsFieldAndTheServerFramesTheBody) {
  auto r = RunScript(*runner_, "/headers.php", Request("/headers.php?case=type"));
  EXPECT_EQ(r.ContentType, "text/plain; charset=UTF-8");
  EXPECT_FALSE(r.CustomHeaders.Has("Content-Type"));
  EXPECT_FALSE(r.CustomHeaders.Has("Content-Length"));

  auto empty = RunScript(*runner_, "/headers.php", Request("/headers.php?case=empty"));
  EXPECT_EQ(empty.ResponseNo, 200);
  // An empty body is a stream of length 0, which differs from no stream at all. The ASSERT must
  // come first, since the next check dereferences the optional.
  ASSERT_TRUE(empty.ContentStream.has_value());
  EXPECT_EQ(empty.ContentStream->size(), 0u);
}

TEST_F(PhpBridge, ServerVariables) {
  TTestContext context;
  auto request = Request("/apps/Mail.PHP?x=1");
  request.RawHeaders.Add("User-Agent", "tarvo-test");
  request.RawHeaders.Add("X-Custom-Thing", "yes");
  // By the usual naming rule this header would become HTTP_PROXY, a variable that many programs
  // read as their outgoing proxy. It is sent here so that the check for its absence below has
  // something to prove.
  request.RawHeaders.Add("Proxy", "http://evil.invalid/");
  auto v = Lines(RunScript(*runner_, "/apps/Mail.PHP", request, context).ContentStream.value());
  const std::map<std::string, std::string> expected = {
      {"PHP_SELF", "/apps/Mail.PHP"},
      {"SCRIPT_NAME", "/apps/Mail.PHP"},
      {"URL", "/apps/Mail.PHP"},
      {"REDIRECT_URL", "/apps/Mail.PHP"},
      {"QUERY_STRING", "x=1"},
      {"REMOTE_ADDR", "127.0.0.1"},
      {"REMOTE_HOST", "localhost"},
      {"SERVER_ADDR", "127.0.0.2"},
      {"SERVER_PORT", "8080"},
      {"SERVER_NAME", "localhost"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_ADMIN", "webmaster@localhost"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"REDIRECT_STATUS", "200"},
      {"HTTP_REDIRECT_STATUS", "200"},
      {"HTTP_USER_AGENT", "tarvo-test"},
      {"HTTP_HOST", "localhost:8080"},
      {"DOCUMENT_ROOT", kScripts},
      {"REQUEST_URI", "/apps/Mail.PHP?x=1"},
      {"SCRIPT_FILENAME", kScripts + "/apps/Mail.PHP"},
      {"REMOTE_PORT", "40123"},
      {"REQUEST_SCHEME", "http"},
      {"HTTP_X_CUSTOM_THING", "yes"},
      {"REQUEST_METHOD", "GET"},
  };
  // Reading with [] adds a missing name with an empty value, so a name tested with count() for
  // absence must not be read this way beforehand.
  for (const auto& [name, value] : expected) EXPECT_EQ(v["SERVER." + name], value) << name;
  EXPECT_EQ(v.count("SERVER.HTTPS"), 0u);
  EXPECT_EQ(v.count("SERVER.HTTP_PROXY"), 0u);
  // No credentials came: nothing says the client authenticated.
  for (const char* absent : {"AUTH_TYPE", "PHP_AUTH_USER", "PHP_AUTH_PW", "PATH_INFO", "PATH_TRANSLATED"})
    EXPECT_EQ(v.count(std::string("SERVER.") + absent), 0u) << absent;

  // A header the request did not bring has no variable: applications test isset() on them.
  for (const char* absent : {"HTTP_REFERER", "HTTP_AUTHORIZATION", "HTTP_COOKIE", "CONTENT_TYPE",
                             "CONTENT_LENGTH", "HTTP_ACCEPT_LANGUAGE"})
    EXPECT_EQ(v.count(std::string("SERVER.") + absent), 0u) << absent;

  // PHP_SELF, then the 45 names in their order (AUTH_TYPE and REMOTE_USER only for a user the
  // access rules authenticated, PATH_INFO and PATH_TRANSLATED only with path info, those of
  // request headers only for the headers sent), then the additions.
  const std::set<std::string> sentOrWorkedOut = {"HTTP_USER_AGENT", "HTTP_HOST", "HTTP_CLIENT_IP",
                                                 "HTTP_REDIRECT_STATUS", "HTTP_IDSESSION"};
  // Builds the start of the expected key list in the order of ServerVariableNames, so that a
  // missing, extra or misplaced name shows up.
  std::string keys;
  keys = "PHP_SELF";
  for (const std::string name : ServerVariableNames) {
    const bool header = name.rfind("HTTP_", 0) == 0 || name.rfind("CONTENT_", 0) == 0;
    const bool absent = name == "AUTH_TYPE" || name == "REMOTE_USER" || name == "PATH_INFO" ||
                        name == "PATH_TRANSLATED";  // no user, no path info
    // Header-like names are skipped unless listed in sentOrWorkedOut: HTTP_USER_AGENT stays
    // because this request sent it, while HTTP_REFERER would be left out. Three names in that set,
    // such as HTTP_REDIRECT_STATUS, look like headers but are expected although the request has no
    // such header.
    if (!absent && (!header || sentOrWorkedOut.count(name))) keys += "," + name;
  }
  keys += ",REQUEST_URI,SCRIPT_FILENAME,REMOTE_PORT,REQUEST_SCHEME";
  // Only the beginning is compared, so further variables may follow the listed ones without
  // failing the test.
  EXPECT_EQ(v["KEYS"].rfind(keys, 0), 0u) << v["KEYS"];
  EXPECT_EQ(v["SAPI"], "php4Indy");
  EXPECT_EQ(v["PHP_SAPI"], "php4Indy");
  // The working folder is the script's own, not the document root.
  EXPECT_EQ(v["CWD"], kScripts + "/apps");
}

// A variable of a request header exists only when that header was sent. A name with an
// underscore must not stand in for, or join, its dashed twin: a front proxy that strips or
// sets "X-Role" could otherwise be bypassed with "X_Role".
TEST(ServerVariableHeaders, UnderscoreNamesAreDropped) {
  const struct {
    // A list of pairs rather than a map, because the cases depend on the order of the headers and
    // on repeated names.
    std::vector<std::pair<const char*, const char*>> headers;
    const char* variable;
    const char* expected;  // nullptr: not registered at all
  } cases[] = {
      {{{"X-Role", "user"}, {"X_Role", "admin"}}, "HTTP_X_ROLE", "user"},
      {{{"X_Role", "admin"}, {"X-Role", "user"}}, "HTTP_X_ROLE", "user"},
      {{{"X_Role", "admin"}}, "HTTP_X_ROLE", nullptr},
      {{{"x_role", "admin"}}, "HTTP_X_ROLE", nullptr},
      {{{"X-Role", "a"}, {"X-Role", "b"}}, "HTTP_X_ROLE", "a, b"},
      {{{"Cache_Control", "no-store"}}, "HTTP_CACHE_CONTROL", nullptr},
      {{{"CACHE_CONTROL", "no-store"}, {"Cache-Control", "max-age=0"}},
       "HTTP_CACHE_CONTROL",
       "max-age=0"},
      {{{"User_Agent", "forged"}}, "HTTP_USER_AGENT", nullptr},
      {{{"Referer", "http://a.test/"}}, "HTTP_REFERER", "http://a.test/"},
      {{{"Authorization", "Bearer t"}}, "HTTP_AUTHORIZATION", "Bearer t"},
      {{{"Content-Type", "text/plain"}}, "CONTENT_TYPE", "text/plain"},
  };
  for (const auto& c : cases) {
    TTestContext context;
    TIdHTTPRequestInfo request = Request("/dump.php");
    std::string trace;
    for (const auto& [name, value] : c.headers) {
      request.RawHeaders.Add(name, value);
      trace += std::string(name) + ": " + value + "; ";
    }
    TPHPControlBlock block(request, context);
    const auto vars = BuildServerVariables(block);
    // Collects every entry of that name instead of stopping at the first, so a variable registered
    // twice fails. For "X-Role: a" and "X-Role: b" one entry "a, b" is wanted, not two; for X-Role
    // with X_Role, one entry "user" in either order.
    std::vector<std::string> values;
    for (const auto& [name, value] : vars)
      if (name == c.variable) values.push_back(value);
    if (c.expected == nullptr) {
      EXPECT_TRUE(values.empty()) << trace;
    } else {
      ASSERT_EQ(values.size(), 1u) << trace;
      EXPECT_EQ(values[0], c.expected) << trace;
    }
  }
}

TEST_F(PhpBridge, ServerVariablesOfTheRootAndNestedScripts) {
  TTestContext tls;
  tls.Tls = true;
  // The request is for "/" but the script is /index.php: the URL variables keep the path as
  // requested, while SCRIPT_FILENAME names the file that runs.
  auto root = Lines(RunScript(*runner_, "/index.php", Request("/"), tls).ContentStream.value());
  EXPECT_EQ(root["SERVER.SCRIPT_NAME"], "/");
  EXPECT_EQ(root["SERVER.URL"], "/");
  EXPECT_EQ(root["SERVER.REDIRECT_URL"], "/");
  EXPECT_EQ(root["SERVER.PHP_SELF"], "/");
  EXPECT_EQ(root.count("SERVER.PATH_TRANSLATED"), 0u);
  EXPECT_EQ(root["SERVER.SCRIPT_FILENAME"], kScripts + "/index.php");
  EXPECT_EQ(root["SERVER.HTTPS"], "on");
  EXPECT_EQ(root["SERVER.REQUEST_SCHEME"], "https");

  // The script's own URL path, also where a folder's name ends in ".php".
  auto nested =
      Lines(RunScript(*runner_, "/a.php/b.php", Request("/a.php/b.php")).ContentStream.value());
  // Cutting the path at the first ".php" would give "/a.php" with "/b.php" as path info.
  EXPECT_EQ(nested["SERVER.SCRIPT_NAME"], "/a.php/b.php");
  EXPECT_EQ(nested["SERVER.SCRIPT_FILENAME"], kScripts + "/a.php/b.php");
}

// Basic credentials reach the script through the engine's own request fields, every time
// afresh: a worker's next request without them sees none. REMOTE_USER and AUTH_TYPE name only a
// user the access rules authenticated, as under Apache: a name the client merely wrote is no
// user.
TEST_F(PhpBridge, CredentialsReachTheEngine) {
  // The second round repeats everything on workers that have already served requests with and
  // without credentials.
  for (int round = 0; round < 2; ++round) {
    auto request = Request("/dump.php");
    request.AuthUsername = "ann";
    request.AuthPassword = "s3:cret";
    request.HasBasicCredentials = true;
    auto v = Lines(RunScript(*runner_, "/dump.php", request).ContentStream.value());
    EXPECT_EQ(v["SERVER.PHP_AUTH_USER"], "ann");
    EXPECT_EQ(v["SERVER.PHP_AUTH_PW"], "s3:cret");
    EXPECT_EQ(v.count("SERVER.AUTH_TYPE"), 0u);
    EXPECT_EQ(v.count("SERVER.REMOTE_USER"), 0u);
    // The same request goes out again with only this field added, so the two new variables can
    // come from nothing else.
    request.AuthenticatedUser = "ann";
    auto admitted = Lines(RunScript(*runner_, "/dump.php", request).ContentStream.value());
    EXPECT_EQ(admitted["SERVER.AUTH_TYPE"], "Basic");
    EXPECT_EQ(admitted["SERVER.REMOTE_USER"], "ann");
    for (int i = 0; i < 4; ++i) {  // more than there are workers
      auto none =
          Lines(RunScript(*runner_, "/dump.php", Request("/dump.php")).ContentStream.value());
      EXPECT_EQ(none.count("SERVER.PHP_AUTH_USER"), 0u);
      EXPECT_EQ(none.count("SERVER.AUTH_TYPE"), 0u);
      EXPECT_EQ(none.count("SERVER.REMOTE_USER"), 0u);
    }
  }
}

TEST_F(PhpBridge, InformationPageShowsTheModule) {
  auto r = RunScript(*runner_, "/info.php", Request("/info.php"));
  // The reference points into `r`, which must stay a named variable: taken from a temporary
  // response it would dangle.
  const std::string& page = r.ContentStream.value();
  EXPECT_NE(page.find("idPHPRunner"), std::string::npos);
  EXPECT_NE(page.find("idPHPRunner Nov 2003"), std::string::npos);
  EXPECT_EQ(page.rfind("version\t5.0.3\n", 0), 0u);
  EXPECT_NE(page.find("PHP for Indy"), std::string::npos);  // the "Server API" row
  EXPECT_NE(page.find("HTTP_IDSESSION"), std::string::npos);
}

TEST_F(PhpBridge, TheShippedIniIsRead) {
  auto ini = Lines(RunScript(*runner_, "/ini.php", Request("/ini.php")).ContentStream.value());
  EXPECT_EQ(ini["ini"], TARVO_SHIPPED_PHP_INI);
  // PHP checks an upload against both settings, the file against the first and the whole request
  // body against the second, so the lower one decides.
  for (const char* key : {"upload_max_filesize", "post_max_size"})
    EXPECT_EQ(ini[key], "10M") << key;
  EXPECT_EQ(ini["memory_limit"], "128M");
  EXPECT_EQ(ini["smtp_port"], "25");
  // Errors go to the log, never into the page.
  EXPECT_EQ(ini["display_errors"], "");
  EXPECT_EQ(ini["log_errors"], "1");
  EXPECT_EQ(ini["file_uploads"], "1");
  EXPECT_EQ(ini["max_execution_time"], "30");
  EXPECT_EQ(ini["opcache.enable"], "1");
  // The JIT compiler runs, although Debian's own opcache settings, read after php.ini,
  // switch it off.
  EXPECT_EQ(ini["opcache.jit"], "tracing");
  EXPECT_EQ(ini["jit"], "on");
  EXPECT_FALSE(ini["sendmail_path"].empty());
}

// The engine's own limit ends a busy script inside its worker, which then serves on; the
// error goes to the log.
TEST_F(PhpBridge, TheTimeLimitEndsABusyScript) {
  std::mutex mutex;
  std::string log;
  // The callback may run on another thread than the test, hence the lock around `log`.
  runner_->SetOnLog([&](const char*, const std::string& line) {
    std::lock_guard lock(mutex);
    log += line + "\n";
  });
  auto r = RunScript(*runner_, "/spin.php", Request("/spin.php"));
  // Removed before `log` is read and before `log` and `mutex` go out of scope: the callback holds
  // references to both, and the shared runner outlives this test.
  runner_->SetOnLog(nullptr);
  // What the script printed before the limit struck is still delivered as the body.
  EXPECT_EQ(r.ContentStream.value(), "spinning\n");
  EXPECT_NE(log.find("PHP Fatal error:  Maximum execution time of 1 second exceeded in " +
                     kScripts + "/spin.php on line 5"),
            std::string::npos)
      << log;
  EXPECT_EQ(RunScript(*runner_, "/headers.php", Request("/headers.php")).ContentStream.value(),
            "body of none");
}

// While SIGCHLD is ignored the system discards a child's exit status, and waiting for the child
// then finds none. Getting 3 shows that the setting inherited in SetUpTestSuite does not reach the
// scripts.
TEST_F(PhpBridge, ChildProcessesReportTheirStatus) {
  EXPECT_EQ(RunScript(*runner_, "/child.php", Request("/child.php")).ContentStream.value(),
            "exit code 3");
}

TEST_F(PhpBridge, TwoScriptsRunAtTheSameTime) {
  // The process id in the name keeps test programs running at the same time out of each other's
  // folder.
  const auto dir =
      std::filesystem::temp_directory_path() / ("tarvo-php-wait-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto run = [&](const char* me, const char* other) {
    // launch::async is needed: a deferred task would start only in get(), so the two scripts would
    // run one after the other and not meet. `me` and `other` are copied because they end when
    // `run` returns; `dir` may be a reference, as both results are fetched before it goes.
    return std::async(std::launch::async, [&, me, other] {
      const std::string target = "/wait.php?dir=" + dir.string() + "&me=" + me + "&other=" + other;
      return RunScript(*runner_, "/wait.php", Request(target)).ContentStream.value();
    });
  };
  auto first = run("one", "two");
  auto second = run("two", "one");
  EXPECT_EQ(first.get(), "met two");
  EXPECT_EQ(second.get(), "met one");
  std::filesystem::remove_all(dir);
}

// Every script starts in its own folder, also on a worker whose previous script changed
// folders (one worker, so all three run on it).
TEST(PhpWorkingFolder, EachScriptStartsInItsOwnFolder) {
  TidPHPRunner runner;
  Prepare(runner, 1);
  runner.SetLimits(1, std::chrono::seconds(0));
  runner.StartEngine();
  ASSERT_TRUE(runner.EngineActive());
  EXPECT_EQ(RunScript(runner, "/wander.php", Request("/wander.php")).ContentStream.value(),
            kScripts);
  // The URL names only the folder, yet the script run is /apps/index.php, and it is the script
  // that settles the working folder.
  auto nested = Lines(RunScript(runner, "/apps/index.php", Request("/apps/")).ContentStream.value());
  EXPECT_EQ(nested["CWD"], kScripts + "/apps");
  EXPECT_EQ(RunScript(runner, "/wander.php", Request("/wander.php")).ContentStream.value(),
            kScripts);
  EXPECT_EQ(runner.WorkerPids().size(), 1u);
}

TEST_F(PhpBridge, AKilledWorkerFailsOnlyItsRequest) {
  const auto before = runner_->WorkerPids();
  // The script's end must reach the caller as an exception whose message names the cause, not as
  // an empty answer.
  EXPECT_NE(ErrorOf([&] {
              RunScript(*runner_, "/crash.php", Request("/crash.php"));
            }).find("PHP worker ended"),
            std::string::npos);
  for (int i = 0; i < 4; ++i) {
    auto r = RunScript(*runner_, "/headers.php", Request("/headers.php?case=none"));
    EXPECT_EQ(r.ContentStream.value(), "body of none");
  }
  // Compares the number of workers and not their process ids, since a replacement for the dead
  // worker has a new one.
  EXPECT_EQ(runner_->WorkerPids().size(), before.size());
}

}  // namespace
}  // namespace tarvo::web::php::test
