// The program on a real X display, as a user meets it: Xvfb with the openbox window manager, and
// trayer as the notification area where a row asks for one. However the run is ended (the
// window's own "Exit", the tray menu's "Exit", SIGTERM, SIGINT) and whatever the window shows
// at that moment, the program runs its shutdown and ends with status 0: its port is closed, its
// settings are saved and none of its processes (the PHP helper and its workers) is left.
//
// The clicks and keys are a user's, sent through the X server by xdotool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "ProcessSupport.h"
#include "Program.h"
#include "TempDir.h"
#include "Waiting.h"

namespace tarvo::app::test {
namespace {

using namespace std::chrono_literals;
using reliability::TProgram;

constexpr std::chrono::milliseconds kWait = 30s;
constexpr const char* kTitle = "^Tarvo Pondrel$";
// The window's fixed layout: 350 by 428 pixels, "Exit" at (4, 396) and "Cancel" at (267, 396),
// both 75 by 26.
constexpr int kExitX = 41, kCancelX = 304, kButtonY = 409;

// Asks `done` every 50 ms (each answer may start xdotool) until it holds or `wait` has passed.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds wait = kWait) {
  return tarvo::test::Eventually(done, wait, 50ms);
}

bool CanConnect(int port) {
  return RunToEnd({"/usr/bin/curl", "-s", "-o", "/dev/null", "-m", "5",
                   "http://127.0.0.1:" + std::to_string(port) + "/"},
                  {}) == 0;
}

std::string ReadText(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A display of its own: Xvfb, openbox, and trayer when asked for. Everything is killed when the
// object goes.
class TDesktop {
 public:
  // A desktop that does not come up (a display taken meanwhile by another X server, say) is
  // torn down and made once more on another display.
  TDesktop(bool tray, const std::filesystem::path& home) {
    for (int attempt = 1;; ++attempt) {
      try {
        Start(tray, home);
        return;
      } catch (const std::runtime_error& error) {
        if (attempt == 2) throw;
        std::cerr << error.what() << "; once more" << std::endl;
        tray_.reset();
        wm_.reset();
        x_.reset();
      }
    }
  }

  const std::map<std::string, std::string>& Env() const { return env_; }

  // Runs an X tool on this display; its output when it succeeded.
  std::optional<std::string> Tool(std::vector<std::string> argv) const {
    std::string output;
    if (RunToEnd(std::move(argv), env_, &output) != 0) return std::nullopt;
    return output;
  }
  std::optional<std::string> Xdotool(std::vector<std::string> args) const {
    args.insert(args.begin(), "/usr/bin/xdotool");
    return Tool(std::move(args));
  }

  // The program's main window and its state as the window manager keeps it ("Normal",
  // "Iconic"), once it has been shown; the tray icon and the menu share its title but are not
  // managed windows.
  struct TWindow {
    std::string id, state;
  };
  std::optional<TWindow> MainWindow() const {
    const auto ids = Xdotool({"search", "--name", kTitle});
    if (!ids) return std::nullopt;
    std::istringstream lines(*ids);
    const std::regex state("window state: (\\w+)");
    for (std::string id; std::getline(lines, id);) {
      const auto property = Tool({"/usr/bin/xprop", "-id", id, "WM_STATE"});
      std::smatch m;
      if (property && std::regex_search(*property, m, state) && m[1] != "Withdrawn")
        return TWindow{id, m[1]};
    }
    return std::nullopt;
  }
  // The main window, when it is shown (not minimised, not hidden).
  std::optional<std::string> ShownWindow() const {
    const auto window = MainWindow();
    if (!window || window->state != "Normal") return std::nullopt;
    return window->id;
  }

  // trayer's panel: its window and geometry (x, y, width, height).
  struct TPanel {
    std::string id;
    int x, y, width, height;
  };
  std::optional<TPanel> TrayPanel() const {
    const auto ids = Xdotool({"search", "--name", "^panel$"});
    if (!ids || ids->empty()) return std::nullopt;
    TPanel panel{ids->substr(0, ids->find('\n')), 0, 0, 0, 0};
    const auto geometry = Xdotool({"getwindowgeometry", "--shell", panel.id});
    if (!geometry) return std::nullopt;
    std::smatch m;
    const std::regex x("X=(-?\\d+)"), y("Y=(-?\\d+)"), w("WIDTH=(\\d+)"), h("HEIGHT=(\\d+)");
    if (!std::regex_search(*geometry, m, x)) return std::nullopt;
    panel.x = std::stoi(m[1]);
    if (!std::regex_search(*geometry, m, y)) return std::nullopt;
    panel.y = std::stoi(m[1]);
    if (!std::regex_search(*geometry, m, w)) return std::nullopt;
    panel.width = std::stoi(m[1]);
    if (!std::regex_search(*geometry, m, h)) return std::nullopt;
    panel.height = std::stoi(m[1]);
    return panel;
  }

  // The tray icon has its place in the panel (the empty panel is a few pixels wide).
  bool IconDocked() const {
    const auto panel = TrayPanel();
    return panel && panel->width >= panel->height / 2;
  }

  // Opens the tray menu with a right click on the icon, and picks an item with the keys a user
  // would press.
  bool TrayMenu(const std::vector<std::string>& keys) const {
    const auto panel = TrayPanel();
    if (!panel) return false;
    if (!Xdotool({"mousemove", std::to_string(panel->x + panel->width / 2),
                  std::to_string(panel->y + panel->height / 2), "click", "3"}))
      return false;
    std::this_thread::sleep_for(300ms);  // the menu takes the keyboard once it is mapped
    std::vector<std::string> args = {"key", "--delay", "150"};
    args.insert(args.end(), keys.begin(), keys.end());
    return Xdotool(args).has_value();
  }

  // Clicks a point of the main window (window coordinates).
  bool Click(const std::string& window, int x, int y) const {
    return Xdotool({"mousemove", "--window", window, std::to_string(x), std::to_string(y),
                    "click", "1"})
        .has_value();
  }

 private:
  void Start(bool tray, const std::filesystem::path& home) {
    x_ = std::make_unique<TProgram>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0",
                                 "1024x768x24", "-nolisten", "tcp"},
        std::map<std::string, std::string>{});
    // -displayfd writes the number of the display it found free, alone on a line.
    const std::regex number("(^|\n)([0-9]+)\n");
    std::smatch found;
    const bool started = Eventually([&] {
      x_->Wait(100ms);  // reads what came meanwhile
      return std::regex_search(x_->Output(), found, number);
    });
    if (!started) throw std::runtime_error("Xvfb did not start: " + x_->Output());
    display_ = ":" + found[2].str();
    env_ = {{"DISPLAY", display_}, {"HOME", home.string()}, {"DBUS_SESSION_BUS_ADDRESS", ""}};
    wm_ = std::make_unique<TProgram>(std::vector<std::string>{"/usr/bin/openbox", "--sm-disable"},
                                     env_);
    if (!Eventually(
            [&] {
              const auto root = Tool({"/usr/bin/xprop", "-root", "_NET_SUPPORTING_WM_CHECK"});
              return root && root->find("window id") != std::string::npos;
            },
            15s)) {
      wm_->Wait(200ms);
      throw std::runtime_error("openbox did not start on " + display_ + ": " + wm_->Output());
    }
    if (!tray) return;
    tray_ = std::make_unique<TProgram>(
        std::vector<std::string>{"/usr/bin/trayer", "--edge", "bottom", "--align", "right",
                                 "--widthtype", "request", "--height", "32"},
        env_);
    if (!Eventually([&] { return TrayPanel().has_value(); }, 15s)) {
      tray_->Wait(200ms);
      throw std::runtime_error("trayer did not start on " + display_ + ": " + tray_->Output());
    }
  }

  std::string display_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<TProgram> x_, wm_, tray_;
};

enum class TEnd { ExitButton, TrayExit, Sigterm, Sigint };
enum class TView { Hidden, LogPage, SettingsPage };

struct TRow {
  bool tray;
  TEnd end;
  TView view;
};

std::string RowName(const TRow& row) {
  static const char* ends[] = {"ExitButton", "TrayExit", "Sigterm", "Sigint"};
  static const char* views[] = {"Hidden", "LogPage", "SettingsPage"};
  return std::string(row.tray ? "Tray" : "NoTray") + "_" + ends[static_cast<int>(row.end)] +
         "_" + views[static_cast<int>(row.view)];
}

void PrintTo(const TRow& row, std::ostream* out) { *out << RowName(row); }

class DesktopRunTest : public ::testing::Test {
 protected:
  DesktopRunTest() {
    dist_ = root_ / "dist";
    std::filesystem::copy(TARVO_DIST_DIR, dist_, std::filesystem::copy_options::recursive);
    for (const char* dir : {"home", "run"}) {
      std::filesystem::create_directory(root_ / dir);
      std::filesystem::permissions(root_ / dir, std::filesystem::perms::owner_all);
    }
    port_ = reliability::FreePort();
    std::ofstream(dist_ / "settings.ini")
        << "[misc]\nupdates=0\n[server]\nport=" << port_ << "\n[smtp]\nactive=0\n";
  }
  ~DesktopRunTest() override {
    program_.reset();
    desktop_.reset();
  }

  tarvo::test::TTempDir folder_{"tarvo-desktop"};
  std::filesystem::path root_ = folder_.Path();
  std::filesystem::path dist_;
  int port_ = 0;
  std::unique_ptr<TDesktop> desktop_;
  std::unique_ptr<TProgram> program_;
};

class DesktopExitTest : public DesktopRunTest, public ::testing::WithParamInterface<TRow> {};

TEST_P(DesktopExitTest, EndsWithStatusZeroAndLeavesNothingBehind) {
  const TRow row = GetParam();
  desktop_ = std::make_unique<TDesktop>(row.tray, root_ / "home");
  auto env = desktop_->Env();
  env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
  env["XDG_CONFIG_HOME"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["QT_QPA_PLATFORM"] = "";
  program_ = std::make_unique<TProgram>(std::vector<std::string>{(dist_ / "tarvo-pondrel").string()},
                                        env);
  ASSERT_TRUE(Eventually([&] { return CanConnect(port_); })) << program_->Output();
  // A page is served, so the PHP helper and a worker run.
  ASSERT_EQ(RunToEnd({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "-m", "20",
                      "http://127.0.0.1:" + std::to_string(port_) + "/"},
                     {}),
            0);
  ASSERT_FALSE(reliability::ProcessesOf(dist_ / "tarvo-php-host").empty());
  const std::string before = ReadText(dist_ / "settings.ini");

  // Where the window is: with a tray it starts hidden, without one it starts shown.
  if (row.tray) {
    ASSERT_TRUE(Eventually([&] { return desktop_->IconDocked(); })) << program_->Output();
    ASSERT_FALSE(desktop_->ShownWindow());
    if (row.view != TView::Hidden) {
      // Tray menu: "Open in default Browser", "Settings", …
      ASSERT_TRUE(desktop_->TrayMenu({"Down", "Down", "Return"}));
      ASSERT_TRUE(Eventually([&] { return desktop_->ShownWindow().has_value(); }))
          << program_->Output();
    }
  } else {
    ASSERT_TRUE(Eventually([&] { return desktop_->ShownWindow().has_value(); }))
        << program_->Output();
  }
  std::optional<std::string> window = desktop_->ShownWindow();
  if (window) {
    ASSERT_TRUE(desktop_->Xdotool({"windowactivate", "--sync", *window}));
  }
  if (row.view == TView::LogPage) {
    // The log is the last page: one step back from the first.
    ASSERT_TRUE(desktop_->Xdotool({"key", "ctrl+shift+Tab"}));
  } else if (row.view == TView::Hidden && !row.tray) {
    // "Cancel" without a tray minimises the window.
    ASSERT_TRUE(desktop_->Click(*window, kCancelX, kButtonY));
    ASSERT_TRUE(Eventually([&] {
      const auto main = desktop_->MainWindow();
      return main && main->state == "Iconic";
    }));
  }
  std::this_thread::sleep_for(300ms);  // let the window settle as a user's pause would

  switch (row.end) {
    case TEnd::ExitButton: {
      // The window's own "Exit" (shown only without a tray); a minimised window is brought
      // back first, as from the task bar.
      const auto main = desktop_->MainWindow();
      ASSERT_TRUE(main);
      ASSERT_TRUE(desktop_->Xdotool({"windowactivate", "--sync", main->id}));
      ASSERT_TRUE(Eventually([&] { return desktop_->ShownWindow().has_value(); }));
      std::this_thread::sleep_for(300ms);  // the restored window settles, as a user's pause
      ASSERT_TRUE(desktop_->Click(main->id, kExitX, kButtonY));
      break;
    }
    case TEnd::TrayExit:
      // "Exit" is the menu's last item.
      ASSERT_TRUE(desktop_->TrayMenu({"Up", "Return"}));
      break;
    case TEnd::Sigterm:
      program_->Signal(SIGTERM);
      break;
    case TEnd::Sigint:
      program_->Signal(SIGINT);
      break;
  }

  const std::optional<int> status = program_->Wait(kWait);
  EXPECT_EQ(status, std::optional<int>(0)) << program_->Output();
  EXPECT_FALSE(CanConnect(port_));
  EXPECT_TRUE(Eventually([&] { return !program_->GroupAlive(); }, 10s));
  EXPECT_TRUE(reliability::ProcessesOf(dist_ / "tarvo-php-host").empty());
  EXPECT_TRUE(reliability::ProcessesOf(dist_ / "tarvo-pondrel").empty());
  // The shutdown saved the settings: settings.ini holds every key now, not only the three
  // written by hand.
  const std::string after = ReadText(dist_ / "settings.ini");
  EXPECT_NE(after, before);
  EXPECT_NE(after.find("preferupdate=1"), std::string::npos) << after;
}

// A box the start-up shows (the HTTP port is held by another program) is open when the signal
// comes: the box goes, and the run ends instead of entering its message loop.
TEST_F(DesktopRunTest, SignalWhileAStartUpBoxIsOpenEndsTheRun) {
  for (const bool tray : {true, false}) {
    SCOPED_TRACE(tray ? "tray" : "no tray");
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(held, 4), 0);
    desktop_ = std::make_unique<TDesktop>(tray, root_ / "home");
    auto env = desktop_->Env();
    env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
    env["XDG_CONFIG_HOME"] = "";
    env["WAYLAND_DISPLAY"] = "";
    env["QT_QPA_PLATFORM"] = "";
    program_ = std::make_unique<TProgram>(
        std::vector<std::string>{(dist_ / "tarvo-pondrel").string()}, env);
    // The box is the program's only managed window while the start-up runs.
    ASSERT_TRUE(Eventually([&] { return desktop_->ShownWindow().has_value(); }))
        << program_->Output();
    program_->Signal(SIGTERM);
    EXPECT_EQ(program_->Wait(kWait), std::optional<int>(0)) << program_->Output();
    EXPECT_TRUE(Eventually([&] { return !program_->GroupAlive(); }, 10s));
    EXPECT_TRUE(reliability::ProcessesOf(dist_ / "tarvo-php-host").empty());
    EXPECT_NE(ReadText(dist_ / "settings.ini").find("preferupdate=1"), std::string::npos);
    ::close(held);
    program_.reset();
    desktop_.reset();
    std::ofstream(dist_ / "settings.ini")
        << "[misc]\nupdates=0\n[server]\nport=" << port_ << "\n[smtp]\nactive=0\n";
  }
}

// Sets or clears a file's immutable flag (root only, on file systems that have it): even root
// can then neither replace nor write the file. False when that can't be done here.
bool SetImmutable(const std::filesystem::path& file, bool immutable) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

// settings.ini can be read but not written: the shutdown's save fails. A signal ends the run all
// the same, without a box that waits for a click: the failure goes to standard error, and the
// program and its PHP processes are gone.
TEST_F(DesktopRunTest, SigtermWithAnUnwritableSettingsIniEnds) {
  const auto settings = dist_ / "settings.ini";
  if (!SetImmutable(settings, true)) GTEST_SKIP() << "no immutable files here";
  struct TClear {
    std::filesystem::path file;
    ~TClear() { SetImmutable(file, false); }
  } clear{settings};
  desktop_ = std::make_unique<TDesktop>(true, root_ / "home");
  auto env = desktop_->Env();
  env["XDG_RUNTIME_DIR"] = (root_ / "run").string();
  env["XDG_CONFIG_HOME"] = "";
  env["WAYLAND_DISPLAY"] = "";
  env["QT_QPA_PLATFORM"] = "";
  program_ =
      std::make_unique<TProgram>(std::vector<std::string>{(dist_ / "tarvo-pondrel").string()}, env);
  ASSERT_TRUE(Eventually([&] { return CanConnect(port_); })) << program_->Output();
  ASSERT_EQ(RunToEnd({"/usr/bin/curl", "-s", "-f", "-o", "/dev/null", "-m", "20",
                      "http://127.0.0.1:" + std::to_string(port_) + "/"},
                     {}),
            0);
  ASSERT_FALSE(reliability::ProcessesOf(dist_ / "tarvo-php-host").empty());
  program_->Signal(SIGTERM);
  EXPECT_EQ(program_->Wait(kWait), std::optional<int>(0)) << program_->Output();
  EXPECT_NE(program_->Output().find("Unable to write to " + settings.string()), std::string::npos)
      << program_->Output();
  EXPECT_TRUE(Eventually([&] { return !program_->GroupAlive(); }, 10s));
  EXPECT_TRUE(reliability::ProcessesOf(dist_ / "tarvo-php-host").empty());
  EXPECT_TRUE(reliability::ProcessesOf(dist_ / "tarvo-pondrel").empty());
}

std::vector<TRow> Rows() {
  std::vector<TRow> rows;
  for (const bool tray : {true, false})
    for (const TEnd end : {TEnd::ExitButton, TEnd::TrayExit, TEnd::Sigterm, TEnd::Sigint}) {
      // The window offers its own "Exit" only without a tray, and the tray's only with one.
      if ((end == TEnd::ExitButton && tray) || (end == TEnd::TrayExit && !tray)) continue;
      for (const TView view : {TView::Hidden, TView::LogPage, TView::SettingsPage})
        rows.push_back({tray, end, view});
    }
  return rows;
}

std::string Name(const ::testing::TestParamInfo<TRow>& info) { return RowName(info.param); }

INSTANTIATE_TEST_SUITE_P(EveryWay, DesktopExitTest, ::testing::ValuesIn(Rows()), Name);

}  // namespace
}  // namespace tarvo::app::test
