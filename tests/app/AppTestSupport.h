// A temporary installation for the main window (settings.ini, php.ini, language files), and
// stand-ins for the parts that would talk to a gateway, an update server or the PHP engine.
// The HTTP server and the SMTP receiver are the program's own, on free loopback-tested ports.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "TempDir.h"
#include "app/MainWindow.h"
#include "app/Parts.h"
#include "config/Settings.h"

namespace tarvo::app::test {

// What the program showed or opened, in order.
struct TDialogRecorder : IUserDialogs {
  // Messages: information boxes; Errors: error reports; ErrorBoxes: error boxes with the text
  // as given.
  std::vector<std::string> Messages, Errors, ErrorBoxes, OpenedURLs, OpenedFolders;
  void ShowMessage(const std::string& text) override { Messages.push_back(text); }
  void ShowErrorReport(const std::string& text) override { Errors.push_back(text); }
  void ShowErrorDialog(const std::string& text) override { ErrorBoxes.push_back(text); }
  bool AskYesNo(const std::string&, const std::string&) override { return false; }
  void OpenURL(const std::string& url) override { OpenedURLs.push_back(url); }
  void OpenFolder(const std::string& path) override { OpenedFolders.push_back(path); }
};

// Every call the window made of the stand-in parts, e.g. "upnp 1", "http start 8080".
struct TCallLog {
  std::vector<std::string> Calls;
  int Count(const std::string& call) const;
};

// A TCP port on 127.0.0.1 held open until destruction (another program's socket).
class THeldPort {
 public:
  THeldPort();
  ~THeldPort();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port that was free a moment ago.
int FreePort();
// The line a port-in-use box adds for a port that this test process holds.
std::string HeldByThisProcess(int port);
// A TCP connection to 127.0.0.1:port is accepted.
bool CanConnect(int port);

class TAppFixture {
 public:
  TAppFixture();
  ~TAppFixture();

  tarvo::test::TTempDir DirOwner{"tarvo-app-test"};  // removes Dir after everything else
  std::filesystem::path Dir = DirOwner.Path();  // the installation: settings.ini, php.ini, *.lng
  TDialogRecorder Dialogs;
  TCallLog Calls;
  std::unique_ptr<config::TSettings> Settings;
  std::unique_ptr<TfmMain> Window;
  // Start() makes a window for a desktop (shown, on the offscreen platform) instead of a
  // headless one; TrayPresent is then what the desktop says of its notification area.
  bool Desktop = false;
  bool TrayPresent = true;
  // What the stand-in engine's php.ini check answers, how often it was asked, and the ini
  // entries the engine was given at its start.
  TPHPIniCheck IniCheck;
  int IniChecks = 0;
  std::string EngineIniEntries;

  void WriteSettings(const std::string& iniText);
  void WriteFile(const std::string& name, const std::string& text);
  std::string ReadFile(const std::string& name) const;
  // Makes the window and runs its start-up (the TLS dialog too), then puts it on the desktop.
  void Start();
  std::vector<std::string> LogLines() const;
};

}  // namespace tarvo::app::test
