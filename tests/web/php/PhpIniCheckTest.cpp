// php.ini read by PHP's own parser before the engine starts: what the engine would drop, with
// PHP's own message and the line of the entry at fault; and the program's settings given to an
// engine whose php.ini is broken.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "PhpTestSupport.h"
#include "TempDir.h"
#include "Waiting.h"

namespace tarvo::web::php::test {
namespace {

std::string Shipped() {
  std::ifstream in(TARVO_SHIPPED_PHP_INI, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The shipped file with `line` put in as line `at` (1-based), and `later` as line `laterAt`.
std::string WithLines(const std::string& line, int at, const std::string& later = "",
                      int laterAt = 0) {
  std::istringstream in(Shipped());
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  if (!later.empty()) lines.insert(lines.begin() + (laterAt - 1), later);
  lines.insert(lines.begin() + (at - 1), line);
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

TEST(PhpIniCheck, SaysWhatTheEngineWouldMakeOfTheFile) {
  tarvo::test::TTempDir dir("tarvo-ini-check");
  const auto ini = dir.Path() / "php.ini";
  using TKind = TPhpIniCheck::TKind;
  const struct {
    const char* name;
    std::string text;  // empty: no file
    TKind kind;
    int line;
    std::string inMessage;
  } cases[] = {
      {"as shipped", Shipped(), TKind::Good, 0, ""},
      // The quote runs on to the next one, far below, where PHP's parser gives up.
      {"unterminated quote",
       WithLines("date.timezone = \"Europe/Berlin", 22, "; a \"quoted\" word in a comment", 60),
       TKind::SyntaxError, 22, "syntax error"},
      {"unterminated quote at the end", WithLines("error_log = \"/tmp/php", 5), TKind::SyntaxError,
       5, "unexpected end of file"},
      {"stray bracket", WithLines("max_input_vars = 1000)", 12), TKind::SyntaxError, 12,
       "unexpected ')'"},
      // A quoted value may run over several lines: that is no error.
      {"value over two lines", WithLines("user_agent = \"first\r\nsecond\"", 30), TKind::Good, 0,
       ""},
      {"missing", "", TKind::Unreadable, 0, "No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(ini);
    if (!c.text.empty()) std::ofstream(ini, std::ios::binary) << c.text;
    const TPhpIniCheck check =
        CheckPhpIni(std::string(TARVO_DIST_DIR) + "/tarvo-php-host", "libphp8.2.so", ini.string());
    EXPECT_EQ(check.Kind, c.kind) << check.Message;
    EXPECT_EQ(check.Line, c.line);
    EXPECT_NE(check.Message.find(c.inMessage), std::string::npos) << check.Message;
    // PHP's own message names the file, as the engine's own complaint does.
    if (c.kind == TKind::SyntaxError) {
      EXPECT_NE(check.Message.find(" in " + ini.string() + " on line "), std::string::npos)
          << check.Message;
    }
  }
  std::filesystem::remove(ini);
  std::filesystem::create_directory(ini);
  const TPhpIniCheck folder =
      CheckPhpIni(std::string(TARVO_DIST_DIR) + "/tarvo-php-host", "libphp8.2.so", ini.string());
  EXPECT_EQ(folder.Kind, TKind::Unreadable);
  EXPECT_EQ(folder.Message, "Is a directory");
  const TPhpIniCheck noHost = CheckPhpIni(dir.Path() / "no-host", "libphp8.2.so", ini.string());
  EXPECT_EQ(noHost.Kind, TKind::NotChecked);
}

// The lines the rate limit left out are counted in the log once the flood has passed, without
// a further warning to carry them.
TEST(PhpIniCheck, LinesLeftOutAreCountedOnceTheFloodHasPassed) {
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
  const auto leftOutLines = [&] {
    std::lock_guard lock(mutex);
    return std::count_if(log.begin(), log.end(),
                         [](const auto& line) { return line.first == kLogPHPLinesLeftOut; });
  };
  // Floods until the count of a flood is left waiting (the limit has no room for it).
  bool waiting = false;
  for (int i = 0; i < 20 && !waiting; ++i) {
    const auto before = leftOutLines();
    RunScript(runner, "/warn.php", Request("/warn.php?times=1000"));
    waiting = leftOutLines() == before;
  }
  ASSERT_TRUE(waiting);
  EXPECT_TRUE(tarvo::test::Eventually(
      [&] {
        runner.ReportLinesLeftOut();
        std::lock_guard lock(mutex);
        return log.back().first == kLogPHPLinesLeftOut;
      },
      std::chrono::seconds(20), std::chrono::milliseconds(50)));
  runner.StopEngine();
}

}  // namespace
}  // namespace tarvo::web::php::test
