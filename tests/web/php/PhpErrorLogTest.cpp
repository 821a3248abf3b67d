// PHP's error log: its lines reach the runner's log handler, with file and line, and stay out
// of the page; a script that warns in a loop sends a bounded number.
#include <gtest/gtest.h>

#include <mutex>
#include <utility>
#include <vector>

#include "PhpTestSupport.h"

namespace tarvo::web::php::test {
namespace {

TEST(PhpErrorLog, WarningsReachTheLogAndNotThePage) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> log;
  TidPHPRunner runner;
  Prepare(runner, 1);
  runner.SetOnLog([&](const char* text, const std::string& value) {
    std::lock_guard lock(mutex);
    log.emplace_back(text, value);
  });
  runner.StartEngine();
  ASSERT_TRUE(runner.EngineActive());

  EXPECT_EQ(RunScript(runner, "/warn.php", Request("/warn.php")).ContentStream.value(), "done");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, std::string(kLogPHPErrorLine));
  EXPECT_EQ(log[0].second,
            "PHP Warning:  Undefined variable $undefined in " + kScripts + "/warn.php on line 5");

  // A thousand warnings: the script's first kMaxLogLines, then their count.
  log.clear();
  EXPECT_EQ(RunScript(runner, "/warn.php", Request("/warn.php?times=1000")).ContentStream.value(),
            "done");
  ASSERT_EQ(log.size(), kMaxLogLines + 1);
  for (size_t i = 0; i < kMaxLogLines; ++i) EXPECT_EQ(log[i].second, log[0].second);
  EXPECT_EQ(log.back(),
            std::make_pair(std::string(kLogPHPLinesLeftOut), std::to_string(1000 - kMaxLogLines)));
}

// A burst, then nothing until time refills it (no refill here).
TEST(PhpErrorLog, ThrottleBoundsTheBurst) {
  TLogThrottle throttle(3, 0);
  EXPECT_TRUE(throttle.Take());
  EXPECT_TRUE(throttle.Take());
  EXPECT_TRUE(throttle.Take());
  EXPECT_FALSE(throttle.Take());
  EXPECT_FALSE(throttle.Take());
}

}  // namespace
}  // namespace tarvo::web::php::test
