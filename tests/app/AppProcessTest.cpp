// The program itself, run without a display from a copy of the installation: it serves, hands a
// second start over to the running copy, and ends on SIGTERM the way "Exit" does.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "AppTestSupport.h"
#include "ProcessSupport.h"

namespace tarvo::app::test {
namespace {

class AppProcessTest : public ::testing::Test {
 protected:
  AppProcessTest() {
    std::filesystem::copy(TARVO_DIST_DIR, root_ / "dist", std::filesystem::copy_options::recursive);
    std::filesystem::create_directory(root_ / "run");
    std::filesystem::permissions(root_ / "run", std::filesystem::perms::owner_all);
    port_ = FreePort();
    std::ofstream(root_ / "dist" / "settings.ini")
        << "[misc]\nupdates=0\n[server]\nport=" << port_ << "\n[smtp]\nactive=0\n";
    env_ = {{"XDG_RUNTIME_DIR", (root_ / "run").string()},
            {"XDG_CONFIG_HOME", (root_ / "config").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}};
  }

  std::string Program() const { return (root_ / "dist" / "tarvo-pondrel").string(); }
  std::string ReadDist(const char* name) const {
    std::ifstream in(root_ / "dist" / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  tarvo::test::TTempDir folder_{"tarvo-app-run"};
  std::filesystem::path root_ = folder_.Path();
  int port_ = 0;
  std::map<std::string, std::string> env_;
};

TEST_F(AppProcessTest, RunsHandsOverASecondStartAndEndsOnSigterm) {
  TChild program({Program()}, env_, 2);
  ASSERT_TRUE(program.WaitFor("Pondrel listening on port " + std::to_string(port_)));
  std::string page;
  EXPECT_EQ(RunToEnd({"/usr/bin/curl", "-s", "-m", "20",
                      "http://127.0.0.1:" + std::to_string(port_) + "/"},
                     {}, &page),
            0);
  EXPECT_NE(page.find("<dt>PHP</dt><dd>8.2"), std::string::npos) << page;  // the script ran

  std::string output;
  EXPECT_EQ(RunToEnd({Program()}, env_, &output), 0);
  EXPECT_EQ(output, "");  // the second start shows nothing of its own
  ASSERT_TRUE(program.WaitFor("Open http://127.0.0.1:" + std::to_string(port_)));

  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_FALSE(CanConnect(port_));
  // The settings were saved on the way out, as after "Exit".
  EXPECT_NE(ReadDist("settings.ini").find("preferupdate=1"), std::string::npos);
  const std::string ini = ReadDist("php.ini");
  EXPECT_NE(ini.find("memory_limit=128M\r\n"), std::string::npos);
  EXPECT_NE(ini.find("post_max_size=10M\r\n"), std::string::npos);
  EXPECT_NE(ini.find("sendmail_path=\"" + (root_ / "dist" / "tarvo-sendmail").string() +
                     " -t -i -S 25\""),
            std::string::npos)
      << ini;
}

// The program's log (standard error without a display) gets PHP's warnings with file and line
// and the .htaccess directives it ignores; the pages get neither, and clean URLs reach the front
// controller while the .htaccess itself stays private.
TEST_F(AppProcessTest, PhpWarningsAndHtAccessNotesReachTheLog) {
  const auto site = root_ / "dist" / "tarvo";
  std::ofstream(site / "warn.php") << "<?php\necho $undefined;\necho 'done';\n";
  std::ofstream(site / ".htaccess") << "FallbackResource /index.php\nOptions -Indexes\n";
  TChild program({Program()}, env_, 2);
  ASSERT_TRUE(program.WaitFor("Pondrel listening on port " + std::to_string(port_)));
  const auto get = [&](const std::string& path, const char* format) {
    std::string out;
    RunToEnd({"/usr/bin/curl", "-s", "-m", "20", "-w", format,
              "http://127.0.0.1:" + std::to_string(port_) + path},
             {}, &out);
    return out;
  };
  // The .htaccess is read with the first request, so its note comes before the warning.
  EXPECT_EQ(get("/warn.php", "\n"), "done\n");
  EXPECT_TRUE(program.WaitFor("PHP Warning:  Undefined variable $undefined in " +
                              (site / "warn.php").string() + " on line 2"));
  const std::vector<std::string> lines = program.Lines();
  EXPECT_EQ(
      std::count(lines.begin(), lines.end(), (site / ".htaccess").string() + ": ignored Options"),
      1);
  EXPECT_NE(get("/blog/2024/a-post/", "\n").find("<dt>PHP</dt><dd>8.2"), std::string::npos);
  EXPECT_EQ(get("/.htaccess", "%{http_code}\n"), "403 Forbidden403\n");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST_F(AppProcessTest, MissingPhpIniIsReportedAndTheProgramRunsOn) {
  std::filesystem::remove(root_ / "dist" / "php.ini");
  TChild program({Program()}, env_, 2);
  ASSERT_TRUE(program.WaitFor("Cannot open file"));
  EXPECT_FALSE(CanConnect(port_));  // the start-up ended before the servers
  program.Signal(SIGINT);
  EXPECT_EQ(program.Wait(), 0);
}

// One unterminated quote in php.ini makes PHP drop the whole file: mail would go past this
// program, errors would show in pages and not in the log. The log names the file and the line
// of the faulty entry, and the engine runs on the program's own settings for all of that.
TEST_F(AppProcessTest, ABrokenPhpIniIsNamedAndTheProgramsSettingsHold) {
  const auto ini = root_ / "dist" / "php.ini";
  std::istringstream shipped(ReadDist("php.ini"));
  std::string text;
  int number = 0;
  for (std::string line; std::getline(shipped, line);) {
    if (++number == 22) text += "date.timezone = \"Europe/Berlin\n";
    text += line + "\n";
  }
  std::ofstream(ini, std::ios::binary) << text;
  const auto site = root_ / "dist" / "tarvo";
  std::ofstream(site / "settings.php")
      << "<?php\necho ini_get('sendmail_path'), '|', ini_get('display_errors'), '|',\n"
         "  ini_get('log_errors'), '|', ini_get('upload_max_filesize'), \"\\n\";\n"
         "echo $undefined;\n";
  TChild program({Program()}, env_, 2);
  ASSERT_TRUE(
      program.WaitFor("PHP can't read " + ini.string() + ": the entry on line 22 is faulty"));
  ASSERT_TRUE(program.WaitFor("Pondrel listening on port " + std::to_string(port_)));
  std::string page;
  EXPECT_EQ(RunToEnd({"/usr/bin/curl", "-s", "-m", "20",
                      "http://127.0.0.1:" + std::to_string(port_) + "/settings.php"},
                     {}, &page),
            0);
  EXPECT_EQ(page, (root_ / "dist" / "tarvo-sendmail").string() + " -t -i -S 25|0|1|10M\n");
  EXPECT_TRUE(program.WaitFor("PHP Warning:  Undefined variable $undefined in " +
                              (site / "settings.php").string() + " on line 4"));
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

// settings.ini that can't be read (here a folder of that name): the log says so at start, the
// run goes on with the defaults, and the shutdown, which would write the defaults over what the
// user's file holds, leaves it alone and says so instead of waiting for a click.
TEST_F(AppProcessTest, AnUnreadableSettingsIniIsNamedAndNeverWrittenOver) {
  const auto settings = root_ / "dist" / "settings.ini";
  std::filesystem::remove(settings);
  std::filesystem::create_directory(settings);
  TChild program({Program()}, env_, 2);
  ASSERT_TRUE(program.WaitFor(settings.string() + " can't be read (Is a directory)"));
  ASSERT_TRUE(program.WaitFor("Pondrel"));  // the start-up went on
  program.Signal(SIGTERM);
  EXPECT_TRUE(program.WaitFor("Unable to write to " + settings.string() +
                              ": it could not be read at start (Is a directory)"));
  EXPECT_EQ(program.Wait(), 0);
  EXPECT_TRUE(std::filesystem::is_directory(settings));
}

// A document root that is not there: the log names it at start, and so does the answer for the
// root to a browser on this machine.
TEST_F(AppProcessTest, AMissingDocumentRootIsNamed) {
  const auto site = root_ / "dist" / "tarvo";
  std::filesystem::remove_all(site);
  TChild program({Program()}, env_, 2);
  ASSERT_TRUE(program.WaitFor("The document root " + site.string() + " can't be read"));
  ASSERT_TRUE(program.WaitFor("Pondrel listening on port " + std::to_string(port_)));
  std::string page;
  // The answer's last line has no line end of its own: curl adds one.
  RunToEnd({"/usr/bin/curl", "-s", "-m", "20", "-w", "\n",
            "http://127.0.0.1:" + std::to_string(port_) + "/"},
           {}, &page);
  EXPECT_NE(page.find("The document root " + site.string() + " can't be read"), std::string::npos)
      << page;
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

// A child of any of the process's threads whose command name is `name`; -1 when none.
pid_t ChildNamed(pid_t parent, const std::string& name) {
  const auto tasks = std::filesystem::path("/proc") / std::to_string(parent) / "task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream children(task.path() / "children");
    for (pid_t child = 0; children >> child;) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string command;
      if (std::getline(comm, command) && command == name) return child;
    }
  }
  return -1;
}

TEST_F(AppProcessTest, AKilledPhpHelperIsLoggedAndReplaced) {
  TChild program({Program()}, env_, 2);
  ASSERT_TRUE(program.WaitFor("Pondrel listening on port " + std::to_string(port_)));
  const pid_t host = ChildNamed(program.Pid(), "tarvo-php-host");
  ASSERT_GT(host, 0);
  ASSERT_EQ(::kill(host, SIGKILL), 0);
  ASSERT_TRUE(program.WaitFor("PHP helper process ended (signal 9) and was started again"));
  std::string status;
  EXPECT_EQ(RunToEnd({"/usr/bin/curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}\n",
                      "http://127.0.0.1:" + std::to_string(port_) + "/"},
                     {}, &status),
            0);
  EXPECT_EQ(status, "200\n");
  program.Signal(SIGTERM);
  EXPECT_EQ(program.Wait(), 0);
}

TEST_F(AppProcessTest, WithoutADisplayMessagesGoToStandardError) {
  THeldPort held;
  std::ofstream(root_ / "dist" / "settings.ini")
      << "[misc]\nupdates=0\n[server]\nport=" << held.Port() << "\n";
  TChild program({Program()}, env_, 2);
  EXPECT_TRUE(program.WaitFor("Pondrel port (" + std::to_string(held.Port()) +
                              ") already in use by another program."));
  program.Signal(SIGTERM);  // "Exit" while the servers are off
  EXPECT_EQ(program.Wait(), 0);
}

}  // namespace
}  // namespace tarvo::app::test
