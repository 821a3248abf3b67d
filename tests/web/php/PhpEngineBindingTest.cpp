// The binding to the engine: the workers run with the opcode cache on and shared among them,
// and call themselves by our server API name; only the engine build it is written for passes
// its check.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>

#include "../http/LoopbackClient.h"
#include "PhpTestSupport.h"
#include "ServedFolder.h"
#include "TempDir.h"
#include "web/php/host/EngineBuild.h"

namespace tarvo::web::php::test {
namespace {

using namespace std::chrono_literals;

// How the worker that runs it sees itself and the opcode cache. With ?meet=<folder>&count=<n>
// it first leaves its pid in the folder and waits (at most 15 s) until n requests are there:
// requests that wait for each other run in different workers.
constexpr const char* kProbe = R"php(<?php
if (isset($_GET['meet'])) {
    touch($_GET['meet'] . '/' . getmypid());
    for ($i = 0; $i < 1500 && count(glob($_GET['meet'] . '/*')) < (int)$_GET['count']; ++$i)
        usleep(10000);
}
$status = function_exists('opcache_get_status') ? opcache_get_status(true) : false;
$script = $status['scripts'][__FILE__] ?? null;
echo "pid\t", getmypid(), "\n";
echo "php_sapi_name\t", php_sapi_name(), "\n";
echo "PHP_SAPI\t", PHP_SAPI, "\n";
echo "enabled\t", $status && $status['opcache_enabled'] ? 'yes' : 'no', "\n";
echo "cached\t", $script ? 'yes' : 'no', "\n";
echo "hits\t", $script ? $script['hits'] : -1, "\n";
)php";

class EngineBinding : public ::testing::Test {
 protected:
  EngineBinding() {
    const auto probe = root_.Path() / "probe.php";
    std::ofstream(probe) << kProbe;
    // The cache leaves alone a script written in the last 2 s (opcache.file_update_protection).
    std::filesystem::last_write_time(probe, std::filesystem::file_time_type::clock::now() - 1h);
  }

  // Runs the probe; curl's files in a folder of the call's own, as calls run at once.
  std::map<std::string, std::string> Probe(const std::string& query = "") const {
    const tarvo::test::TTempDir curlFiles("tarvo-binding-curl");
    const auto answer = web::test::Curl(curlFiles.Path(), served_.Url("/probe.php" + query));
    EXPECT_EQ(answer.Status, 200) << answer.Body;
    return Lines(answer.Body);
  }

  tarvo::test::TTempDir root_{"tarvo-binding-root"};
  TServedFolder served_{root_.Path().string(), false, 2, "127.0.0.1", "tarvo-binding"};
};

TEST_F(EngineBinding, WorkersShareTheOpcodeCacheUnderOurServerApiName) {
  auto first = Probe();
  ASSERT_EQ(first["enabled"], "yes")
      << "the opcode cache is off in the workers: the engine did not start under a server API "
         "name the cache accepts";
  EXPECT_EQ(first["php_sapi_name"], "php4Indy");
  EXPECT_EQ(first["PHP_SAPI"], "php4Indy");
  ASSERT_EQ(first["cached"], "yes");

  // Two requests at once run in two workers, at least one of which never ran the script. Each
  // looks the script up before it waits for the other, and reads the cache's counters after:
  // with one cache shared by all workers both see two hits. Caches of their own would show
  // at most one, and none in a worker that compiled the script again. PHP_SAPI in the script
  // comes from the cached code.
  const tarvo::test::TTempDir meeting("tarvo-binding-meet");
  const std::string query = "?count=2&meet=" + meeting.Path().string();
  auto one = std::async(std::launch::async, [&] { return Probe(query); });
  auto two = std::async(std::launch::async, [&] { return Probe(query); });
  std::set<std::string> workers;
  for (auto* pending : {&one, &two}) {
    auto answer = pending->get();
    workers.insert(answer["pid"]);
    EXPECT_EQ(answer["enabled"], "yes");
    EXPECT_EQ(answer["cached"], "yes");
    EXPECT_EQ(answer["hits"], "2") << "the workers do not share the opcode cache";
    EXPECT_EQ(answer["php_sapi_name"], "php4Indy");
    EXPECT_EQ(answer["PHP_SAPI"], "php4Indy");
  }
  EXPECT_EQ(workers.size(), 2u);
}

TEST(EngineBuildPin, OnlyTheBuildTheBindingIsWrittenForPasses) {
  const std::string needs =
      "; tarvo-php-host needs PHP 8.2 (module API 20220829), non-thread-safe, release build";
  const struct {
    TEngineBuild build;
    std::string expected;
  } cases[] = {
      {{80236, false, false}, ""},
      {{80200, false, false}, ""},
      {{80299, false, false}, ""},
      {{80304, false, false}, "libphp.so is PHP 8.3.4" + needs},
      {{80133, false, false}, "libphp.so is PHP 8.1.33" + needs},
      {{70236, false, false}, "libphp.so is PHP 7.2.36" + needs},
      {{90201, false, false}, "libphp.so is PHP 9.2.1" + needs},
      {{80236, true, false}, "libphp.so is PHP 8.2.36, thread-safe" + needs},
      {{80236, false, true}, "libphp.so is PHP 8.2.36, debug build" + needs},
  };
  for (const auto& c : cases)
    EXPECT_EQ(EngineBuildMismatch("libphp.so", c.build), c.expected) << c.build.VersionId;
}

}  // namespace
}  // namespace tarvo::web::php::test
