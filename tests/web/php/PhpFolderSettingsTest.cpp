// PHP settings of a script's folders, through the real host: the .htaccess php_value and
// php_flag settings the request brings, and the .user.ini files on the way from the document
// root, applied for one request with PHP's rules for a per-folder setting and gone again for
// the worker's next request. A probe script reports what ini_get() sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../http/TestSupport.h"
#include "PhpTestSupport.h"
#include "ServedFolder.h"
#include "TempDir.h"

namespace tarvo::web::php::test {
namespace {

using web::test::WriteFile;
using TSettings = std::vector<std::pair<std::string, std::string>>;

// The settings under test, and the worker that answered; an unknown name shows as "(unknown)".
constexpr const char* kProbe = R"(<?php
foreach (['memory_limit', 'display_errors', 'upload_max_filesize', 'post_max_size',
          'short_open_tag', 'auto_prepend_file', 'open_basedir', 'disable_functions',
          'no.such.setting'] as $name) {
    $value = ini_get($name);
    echo $name, "\t", $value === false ? '(unknown)' : $value, "\n";
}
echo "worker\t", getmypid(), "\n";
)";

constexpr const char* kPrepend = "<?php echo \"prepended\\tyes\\n\";\n";

// The lines the runner logged, kept from whichever thread logs them.
class TLogLines {
 public:
  void Attach(TidPHPRunner& runner) {
    runner.SetOnLog([this](const char* text, const std::string& value) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(text, value);
    });
  }
  // The names of the settings logged as refused since the last call.
  std::vector<std::string> TakeRefused() {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [text, value] : lines_)
      if (text == kLogPHPSettingRefused) names.push_back(value);
    lines_.clear();
    return names;
  }

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> lines_;
};

// A php.ini: the shipped one with `extra` lines after it.
std::string IniWith(const std::filesystem::path& folder, const std::string& extra) {
  std::ifstream shipped(TARVO_SHIPPED_PHP_INI);
  std::ostringstream text;
  text << shipped.rdbuf() << "\n" << extra << "\n";
  const std::string path = (folder / "php.ini").string();
  WriteFile(path, text.str());
  return path;
}

// A runner with one worker and no more, so that every request meets the same worker.
void StartOneWorker(TidPHPRunner& runner, const std::string& iniPath = TARVO_SHIPPED_PHP_INI) {
  Prepare(runner, 1);
  runner.MaxWorkers = 1;
  runner.IniPath = iniPath;
  runner.StartEngine();
  ASSERT_TRUE(runner.EngineActive());
}

// Runs `root` + `scriptPath` with the .htaccess settings `settings`; the probe's lines.
std::map<std::string, std::string> Probe(TidPHPRunner& runner, const std::string& root,
                                         const std::string& scriptPath,
                                         const TSettings& settings = {}) {
  auto request = Request(scriptPath);
  request.PhpSettings = settings;
  TTestContext context;
  TIdHTTPResponseInfo response;
  runner.ExecuteScript(scriptPath, context, request, response, root, "");
  EXPECT_EQ(response.ResponseNo, 200) << scriptPath;
  return Lines(response.ContentStream.value_or(""));
}

class PhpFolderSettings : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(root_ + "/probe.php", kProbe);
    WriteFile(root_ + "/prepend.php", kPrepend);
    for (const char* folder : {"/sub", "/sub/deeper", "/other"})
      WriteFile(root_ + folder + "/probe.php", kProbe);
    log_.Attach(runner_);
  }

  tarvo::test::TTempDir temp_{"tarvo-folder-settings"};
  const std::string root_ = (temp_.Path() / "root").string();
  TidPHPRunner runner_;
  TLogLines log_;
};

// Each setting as a .htaccess gives it: those a folder may change apply, those only php.ini may
// change and unknown names are refused and logged once; the worker's next request sees php.ini's
// values again.
TEST_F(PhpFolderSettings, HtaccessSettingsApplyForOneRequest) {
  StartOneWorker(runner_);
  const auto before = Probe(runner_, root_, "/probe.php");
  struct TCase {
    const char* name;
    std::string value;
    bool applies;
  };
  const TCase cases[] = {
      {"memory_limit", "96M", true},
      {"display_errors", "1", true},  // php_flag display_errors on
      {"upload_max_filesize", "3M", true},
      {"post_max_size", "4M", true},
      {"short_open_tag", "1", true},
      {"auto_prepend_file", root_ + "/prepend.php", true},
      {"open_basedir", root_, true},            // PHP_INI_ALL, while php.ini sets none
      {"disable_functions", "phpinfo", false},  // PHP_INI_SYSTEM
      {"no.such.setting", "1", false},
  };
  TSettings settings;
  for (const TCase& c : cases) settings.emplace_back(c.name, c.value);

  auto during = Probe(runner_, root_, "/probe.php", settings);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NE(before.at(c.name), c.value) << "php.ini has the value already: nothing to see";
    EXPECT_EQ(during.at(c.name), c.applies ? c.value : before.at(c.name));
  }
  EXPECT_EQ(during["prepended"], "yes");
  EXPECT_EQ(log_.TakeRefused(), (std::vector<std::string>{"disable_functions", "no.such.setting"}));

  const auto after = Probe(runner_, root_, "/probe.php");
  EXPECT_EQ(after, before) << "a setting stayed for the next request";
  EXPECT_EQ(during.at("worker"), before.at("worker"));
  EXPECT_EQ(after.at("worker"), before.at("worker"));

  // Refused again: not logged again.
  during = Probe(runner_, root_, "/probe.php", settings);
  EXPECT_EQ(during.at("memory_limit"), "96M");
  EXPECT_EQ(log_.TakeRefused(), std::vector<std::string>{});
}

// An upload meets the limits of its folder, which the engine checks after the settings apply.
TEST_F(PhpFolderSettings, UploadsMeetTheFolderLimits) {
  StartOneWorker(runner_);
  const std::string boundary = "----tarvo5678";
  const std::string body = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"photo\"; "
                           "filename=\"p.bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" +
                           std::string(2000, 'p') + "\r\n--" + boundary + "--\r\n";
  struct TCase {
    TSettings htaccess;
    const char* error;  // $_FILES['photo']['error']; nullptr: no file at all
  };
  const TCase cases[] = {
      {{}, "0"},
      {{{"upload_max_filesize", "1K"}}, "1"},  // UPLOAD_ERR_INI_SIZE
      {{{"post_max_size", "1K"}}, nullptr},    // the whole body is left out
      {{}, "0"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.htaccess.empty() ? "php.ini" : c.htaccess[0].first);
    auto request = Request("/dump.php", "POST");
    WithBody(request, "multipart/form-data; boundary=" + boundary, body);
    request.PhpSettings = c.htaccess;
    const auto seen = Lines(RunScript(runner_, "/dump.php", request).ContentStream.value());
    if (c.error)
      EXPECT_EQ(seen.count("FILE.photo.error") ? seen.at("FILE.photo.error") : "(none)", c.error);
    else
      EXPECT_EQ(seen.count("FILE.photo.error"), 0u);
  }
}

// .user.ini files apply in their folder and below, the deeper one winning, and nowhere else;
// the one above the document root never; a .htaccess setting wins over them.
TEST_F(PhpFolderSettings, UserIniFilesApplyFromTheirFolderDown) {
  WriteFile(temp_.Path() / ".user.ini", "memory_limit = 33M\n");  // above the root
  WriteFile(root_ + "/sub/.user.ini",
            "; comments and sections as in php.ini\n[PHP]\nmemory_limit = 64M\n"
            "upload_max_filesize = 5M\ndisable_functions = exec\n");
  WriteFile(root_ + "/sub/deeper/.user.ini", "upload_max_filesize = \"6M\"\n");
  StartOneWorker(runner_);
  const auto root = Probe(runner_, root_, "/probe.php");
  struct TCase {
    const char* script;
    TSettings htaccess;
    const char* memory;  // nullptr: php.ini's
    const char* upload;
  };
  const TCase cases[] = {
      {"/probe.php", {}, nullptr, nullptr},
      {"/other/probe.php", {}, nullptr, nullptr},
      {"/sub/probe.php", {}, "64M", "5M"},
      {"/sub/deeper/probe.php", {}, "64M", "6M"},
      {"/sub/deeper/probe.php", {{"upload_max_filesize", "7M"}}, "64M", "7M"},
      {"/probe.php", {}, nullptr, nullptr},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.script);
    const auto seen = Probe(runner_, root_, c.script, c.htaccess);
    EXPECT_EQ(seen.at("memory_limit"), c.memory ? c.memory : root.at("memory_limit"));
    EXPECT_EQ(seen.at("upload_max_filesize"), c.upload ? c.upload : root.at("upload_max_filesize"));
    EXPECT_EQ(seen.at("disable_functions"), root.at("disable_functions"));
  }
  EXPECT_EQ(root.at("memory_limit"), "128M");
  EXPECT_EQ(log_.TakeRefused(), std::vector<std::string>{"disable_functions"});
}

// A changed .user.ini is read again once user_ini.cache_ttl has passed (0: at once) and not
// before; an empty user_ini.filename reads none.
TEST_F(PhpFolderSettings, UserIniFilesAreKeptForTheirTime) {
  struct TCase {
    const char* ini;
    const char* first;
    const char* changed;
  };
  const TCase cases[] = {
      {"", "64M", "64M"},  // the default: kept 300 s
      {"user_ini.cache_ttl = 0", "64M", "72M"},
      {"user_ini.filename =", "128M", "128M"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.ini);
    WriteFile(root_ + "/sub/.user.ini", "memory_limit = 64M\n");
    TidPHPRunner runner;
    StartOneWorker(runner, IniWith(temp_.Path(), c.ini));
    EXPECT_EQ(Probe(runner, root_, "/sub/probe.php").at("memory_limit"), c.first);
    WriteFile(root_ + "/sub/.user.ini", "memory_limit = 72M\n");
    EXPECT_EQ(Probe(runner, root_, "/sub/probe.php").at("memory_limit"), c.changed);
  }
}

// Through the listener and the dispatcher, as a browser meets them: a folder's .htaccess and
// .user.ini both apply to its script, and the .user.ini file itself is never served.
TEST(PhpFolderSettingsServed, HtaccessAndUserIniReachTheScript) {
  tarvo::test::TTempDir root("tarvo-folder-settings-root");
  WriteFile(root.Path() / "sub" / "probe.php", kProbe);
  WriteFile(root.Path() / "sub" / ".user.ini", "memory_limit = 64M\n");
  WriteFile(root.Path() / "sub" / ".htaccess",
            "php_value upload_max_filesize 9M\nphp_flag display_errors on\n");
  TServedFolder served(root.Path().string(), false, 1, "127.0.0.1", "tarvo-folder-settings");
  const auto probe = served.Curl("/sub/probe.php");
  ASSERT_EQ(probe.Status, 200) << probe.Body;
  const auto seen = Lines(probe.Body);
  EXPECT_EQ(seen.at("memory_limit"), "64M");
  EXPECT_EQ(seen.at("upload_max_filesize"), "9M");
  EXPECT_EQ(seen.at("display_errors"), "1");

  const auto file = served.Curl("/sub/.user.ini");
  EXPECT_EQ(file.Status, 403);
  EXPECT_EQ(file.Body.find("memory_limit"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::web::php::test
