// Starting and stopping the engine host, and the request bridge's pure pieces.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <tuple>

#include "PhpTestSupport.h"
#include "Waiting.h"
#include "web/DocumentPath.h"
#include "web/php/PhpServerVariables.h"

namespace tarvo::web::php::test {
namespace {

// Signal 0 delivers nothing and only asks whether the pid can be signalled. The guard keeps out 0
// and negative numbers, which kill() takes for process groups. A process that has exited but is
// not yet reaped still counts as alive here.
bool Alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

TEST(PhpEngineHost, StartsOnceAndStopsEveryProcess) {
  TidPHPRunner runner;
  Prepare(runner, 2);
  EXPECT_FALSE(runner.EngineActive());
  runner.StartEngine();
  ASSERT_TRUE(runner.EngineActive());
  // A second start is refused with an error and must leave the running engine as it is, so the
  // next lines check that it is still active and still serves.
  EXPECT_EQ(ErrorOf([&] { runner.StartEngine(); }), "PHP engine already active");
  EXPECT_TRUE(runner.EngineActive());
  EXPECT_EQ(RunScript(runner, "/headers.php", Request("/headers.php")).ContentStream.value(),
            "body of none");

  // Both pid lists are read while the engine runs, as they are needed after the stop to look for
  // survivors.
  const pid_t host = runner.HostPid();
  const auto workers = runner.WorkerPids();
  ASSERT_EQ(workers.size(), 2u);
  runner.StopEngine();
  EXPECT_FALSE(runner.EngineActive());
  // There is no wait here: StopEngine has to reap the host before it returns, or the leftover
  // process entry would still answer signal 0.
  EXPECT_FALSE(Alive(host));
  // The workers were the host's children; once it is reaped they are gone or going.
  tarvo::test::Eventually([&] { return !Alive(workers[0]) && !Alive(workers[1]); });
  for (pid_t pid : workers) EXPECT_FALSE(Alive(pid)) << pid;

  TIdHTTPResponseInfo untouched;
  TTestContext context;
  auto request = Request("/headers.php");
  // Once stopped, the runner throws for a request rather than starting the engine again by itself.
  EXPECT_THROW(runner.ExecuteScript("/headers.php", context, request, untouched, kScripts, ""),
               std::runtime_error);
}

TEST(PhpEngineHost, LoadingErrorsNameWhatIsMissing) {
  TidPHPRunner runner;
  Prepare(runner);
  runner.LibraryName = "libphp-missing.so";
  EXPECT_EQ(ErrorOf([&] { runner.StartEngine(); }), "libphp-missing.so not found");
  EXPECT_FALSE(runner.EngineActive());

  // A library without the engine's entry points.
  runner.LibraryName = "libz.so.1";
  // This library loads, so the start gets past "not found" and fails at the symbol lookup. The
  // same runner is used again: a failed start must not leave it counted as active, or this call
  // would report "already active".
  EXPECT_EQ(ErrorOf([&] { runner.StartEngine(); }), "Unable to link sapi_startup function");
  EXPECT_FALSE(runner.EngineActive());
}

TEST(PhpEngineHost, WithoutServerNothingRuns) {
  TidPHPRunner runner;
  Prepare(runner, 1);
  runner.SetServer(std::nullopt);
  runner.StartEngine();
  TIdHTTPResponseInfo response;
  // A marker value: finding 299 and no content afterwards shows that ExecuteScript returned
  // without an error and without writing to the response.
  response.ResponseNo = 299;
  TTestContext context;
  auto request = Request("/crash.php");
  runner.ExecuteScript("/crash.php", context, request, response, kScripts, "");
  EXPECT_EQ(response.ResponseNo, 299);
  EXPECT_FALSE(response.ContentStream.has_value());
}

TEST(PhpEngineHost, AScriptThatNeverEndsIsCutOff) {
  TidPHPRunner runner;
  Prepare(runner, 1);
  runner.RequestTimeout = std::chrono::seconds(1);
  runner.StartEngine();
  EXPECT_EQ(ErrorOf([&] { RunScript(runner, "/sleep.php", Request("/sleep.php?s=60")); }),
            "PHP script did not finish within 1 seconds");
  // The cut-off costs only the request that ran too long; the runner must still have a worker for
  // the next one.
  EXPECT_EQ(RunScript(runner, "/headers.php", Request("/headers.php")).ContentStream.value(),
            "body of none");
}

TEST(PhpEngineHost, DeadWorkersAndAHostThatDiedAreNoticed) {
  TidPHPRunner runner;
  Prepare(runner, 2);
  runner.StartEngine();
  // A worker killed while idle: the request goes to another one.
  const auto workers = runner.WorkerPids();
  ASSERT_EQ(workers.size(), 2u);
  ::kill(workers[0], SIGKILL);
  ::kill(workers[1], SIGKILL);
  // kill() returns before the process is gone, and a dead worker counts as alive until its parent
  // reaps it. With both gone, the next answer can only come from a worker started since.
  tarvo::test::Eventually([&] { return !Alive(workers[0]) && !Alive(workers[1]); });
  EXPECT_EQ(RunScript(runner, "/headers.php", Request("/headers.php")).ContentStream.value(),
            "body of none");

  // A host that died is noticed and replaced; requests are served by the new one's workers.
  const pid_t host = runner.HostPid();
  ::kill(host, SIGKILL);
  // A negative pid does not count as the new host, so the wait goes on until a different, real one
  // is reported.
  tarvo::test::Eventually([&] { return runner.HostPid() != host && runner.HostPid() >= 0; });
  EXPECT_NE(runner.HostPid(), host);
  EXPECT_TRUE(runner.EngineActive());
  EXPECT_EQ(RunScript(runner, "/headers.php", Request("/headers.php")).ContentStream.value(),
            "body of none");
}

TEST(PhpBridgePaths, ScriptNameServerNameAndNormalising) {
  // Each row is document, script, expected name. Extra path after the script is cut ("/x.php/y/z"
  // gives "/x.php"), and a folder gets its index script, but "/" and the empty document stay as
  // they are although the script is "/index.php".
  const std::tuple<const char*, const char*, const char*> names[] = {
      {"/apps/Mail.PHP", "/apps/Mail.PHP", "/apps/Mail.PHP"},
      {"/a.php/b.php", "/a.php/b.php", "/a.php/b.php"},
      {"/x.php/y/z", "/x.php", "/x.php"},
      {"/apps/", "/apps/index.php", "/apps/index.php"},
      {"/", "/index.php", "/"},
      {"", "/index.php", ""},
  };
  for (const auto& [document, script, expected] : names)
    EXPECT_EQ(ScriptName(document, script), expected) << document;

  // A port is cut only outside brackets, since an IPv6 address has colons of its own; an unclosed
  // bracket leaves the text whole. An empty host falls back to the second argument, which gains
  // brackets when it is IPv6, as checked below.
  const std::pair<const char*, const char*> hosts[] = {
      {"localhost:8080", "localhost"},
      {"example.test", "example.test"},
      {"[::1]:8080", "[::1]"},
      {"[fe80::1]", "[fe80::1]"},
      {"[::1", "[::1"},
      {"", "127.0.0.2"},
  };
  for (const auto& [host, expected] : hosts) EXPECT_EQ(ServerName(host, "127.0.0.2"), expected);
  EXPECT_EQ(ServerName("", "::1"), "[::1]");

  // "." and empty parts drop out and ".." removes the name before it: in the second row "a" goes,
  // leaving "/srv/tarvo/b.php". In the third, three ".." meet only two names and the result stops
  // at "/".
  const std::pair<const char*, const char*> paths[] = {
      {"/srv/tarvo/", "/srv/tarvo"},
      {"/srv/tarvo/./a/../b.php", "/srv/tarvo/b.php"},
      {"/srv/tarvo/../../..", "/"},
      {"//srv//tarvo", "/srv/tarvo"},
  };
  for (const auto& [path, expected] : paths) EXPECT_EQ(NormalisePath(path), expected);
}

TEST(PhpBridgePaths, ServerVariableNamesMatchWithoutCase) {
  auto request = Request("/x.php");
  request.RawHeaders.Add("If-Modified-Since", "Mon, 14 Dec 2026 10:00:00 GMT");
  request.RawHeaders.Add("Cache-Control", "no-cache");
  TTestContext context;
  TPHPControlBlock block(request, context);
  // After the HTTP_ prefix, underscores stand for the header's dashes, so Http_If_Modified_Since
  // finds If-Modified-Since. A header that was not sent and an unknown name both give an empty
  // string, so a caller cannot tell them apart.
  const std::pair<const char*, const char*> cases[] = {
      {"server_addr", "127.0.0.2"},
      {"Http_If_Modified_Since", "Mon, 14 Dec 2026 10:00:00 GMT"},
      {"HTTP_CACHE_CONTROL", "no-cache"},
      {"HTTP_REFERER", ""},
      {"NOT_IN_THE_LIST", ""},
  };
  for (const auto& [name, value] : cases) EXPECT_EQ(GetServerVariable(block, name), value) << name;
}

}  // namespace
}  // namespace tarvo::web::php::test
