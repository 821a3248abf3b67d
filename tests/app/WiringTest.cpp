// The program's own parts as the window makes them, driven without a window.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "AppTestSupport.h"
#include "ProcessSupport.h"
#include "app/Wiring.h"

namespace tarvo::app::test {
namespace {

// Log lines as the parts write them, untranslated.
struct TLogRecorder : IAppLog {
  std::vector<std::string> Lines;
  void AppendLog(const std::string& text) override { Lines.push_back(text); }
  std::string Translate(const std::string& text) override { return text; }
  void PostLogLine(std::string text, std::vector<std::string>) override {
    Lines.push_back(std::move(text));
  }
};

class WiringTest : public ::testing::Test, public TAppFixture {
 protected:
  // The HTTP status the running server answers for a path.
  std::string Status(const std::string& path) const {
    std::string reply;
    RunToEnd({"/usr/bin/curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}\n",
              "http://127.0.0.1:" + std::to_string(port_) + path},
             {}, &reply);
    return reply;
  }

  int port_ = 0;
};

// The HTTP server holds its own copy of the settings it reads for every request: the settings
// object it was built from may change or go while it runs, and it answers as it was built until
// the owner hands the settings over again.
TEST_F(WiringTest, TheHttpServerReadsItsOwnCopyOfTheSettings) {
  std::filesystem::create_directory(Dir / "tarvo");
  WriteFile("tarvo/page.html", "page");
  WriteFile("tarvo/index.php", "<?php echo 'front';");
  Settings = std::make_unique<config::TSettings>(Dir / "tarvo-pondrel");
  port_ = Settings->ServerPort;
  TLogRecorder log;
  TPartContext context{*Settings, log, Dialogs};
  const auto host = MakeProgramParts().MakeServerHost(context);
  host->StartHTTPServer();
  EXPECT_EQ(Status("/page.html"), "200\n");
  EXPECT_EQ(Status("/nothing"), "404\n");

  // A front controller counts once handed over; without a PHP engine its requests answer 500.
  Settings->FrontController = std::string("index.php");
  EXPECT_EQ(Status("/nothing"), "404\n");
  host->UpdateHTTPSettings();
  EXPECT_EQ(Status("/nothing"), "500\n");

  Settings.reset();  // the settings object is gone; the server is not told
  EXPECT_EQ(Status("/page.html"), "200\n");
  EXPECT_EQ(Status("/nothing"), "500\n");
}

}  // namespace
}  // namespace tarvo::app::test
