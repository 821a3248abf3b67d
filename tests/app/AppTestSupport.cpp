#include "AppTestSupport.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/Wiring.h"

namespace tarvo::app::test {

namespace {

sockaddr_in LoopbackAddress(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  return address;
}

// Returns a listening socket that the caller must close, or -1 when the port can't be had. Port 0
// lets the kernel pick a free one, which BoundPort then reads back.
int BindLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = LoopbackAddress(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int BoundPort(int fd) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Records its start with the smtp_port the engine would read from php.ini at that moment, and
// answers the php.ini check as the fixture says.
class TStandInRunner : public IPHPRunner {
 public:
  TStandInRunner(TAppFixture& app, std::filesystem::path ini) : app_(app), ini_(std::move(ini)) {}
  void StartEngine() override {
    std::ifstream in(ini_, std::ios::binary);
    std::string seen = "engine", line;
    // Only a key at the very start of a line with no space before "=" counts. The fixture's
    // initial "smtp_port = 25" leaves just "engine", while a line "smtp_port=2525\r" gives "engine
    // smtp_port=2525".
    while (std::getline(in, line))
      if (line.rfind("smtp_port=", 0) == 0) seen += " " + line.substr(0, line.find('\r'));
    app_.Calls.Calls.push_back(seen);
    // Copied at the start, not in SetIniEntries, so entries set after the engine started don't
    // show up in the fixture.
    app_.EngineIniEntries = entries_;
  }
  TPHPIniCheck CheckIni() override {
    ++app_.IniChecks;
    return app_.IniCheck;
  }
  void SetIniEntries(const std::string& entries) override { entries_ = entries; }

 private:
  TAppFixture& app_;
  std::filesystem::path ini_;
  std::string entries_;
};

// Records a call in the call list and in the window's log.
class TStandInPart {
 public:
  TStandInPart(TPartContext& context, TCallLog& calls) : context_(context), calls_(calls) {}

 protected:
  void Record(const std::string& call) {
    calls_.Calls.push_back(call);
    context_.log.AppendLog(call);
  }
  TPartContext& context_;
  TCallLog& calls_;
};

class TStandInFirewall : public IFirewall, TStandInPart {
 public:
  using TStandInPart::TStandInPart;
  // Writes to the call list while the window is being torn down, so the list must outlive the
  // window.
  ~TStandInFirewall() override { calls_.Calls.push_back("firewall destroyed"); }
  void ApplyFirewall(bool open) override { Record(std::string("firewall ") + (open ? "1" : "0")); }
};

class TStandInPortMapping : public IPortMapping, TStandInPart {
 public:
  using TStandInPart::TStandInPart;
  void ApplyUPnP(bool enable) override {
    // The window hands over the firewall it made first.
    if (!context_.firewall) throw std::logic_error("UPnP mapping made before the firewall");
    // The port is part of the entry, e.g. "upnp 1 8080", and Count() compares whole entries, so a
    // test has to name it.
    Record(std::string("upnp ") + (enable ? "1 " : "0 ") +
           std::to_string(context_.settings.ServerPort));
  }
};

class TStandInUpdateCheck : public IUpdateCheck, TStandInPart {
 public:
  using TStandInPart::TStandInPart;
  void CheckForUpdate(bool interactive) override {
    Record(std::string("update ") + (interactive ? "1" : "0"));
  }
};

// The program's own listeners, with every start recorded.
class TTestServers : public IServerHost {
 public:
  TTestServers(TPartContext& context, TCallLog& calls)
      : context_(context), calls_(calls), real_(MakeProgramParts().MakeServerHost(context)) {}

  void StartHTTPServer() override {
    // Recorded before the real start, so an attempt that fails, say on a port in use, is in the
    // list as well.
    calls_.Calls.push_back("http start " + std::to_string(context_.settings.ServerPort));
    real_->StartHTTPServer();
  }
  void StartSMTPServer() override {
    calls_.Calls.push_back("smtp start " + std::to_string(context_.settings.SMTPPort));
    real_->StartSMTPServer();
  }
  bool HasHTTPServer() const override { return real_->HasHTTPServer(); }
  bool HasSMTPServer() const override { return real_->HasSMTPServer(); }
  void FreeHTTPServer() override { real_->FreeHTTPServer(); }
  void FreeSMTPServer() override { real_->FreeSMTPServer(); }
  void DeactivateHTTPServer() override { real_->DeactivateHTTPServer(); }
  void UpdateHTTPSettings() override { real_->UpdateHTTPSettings(); }
  void SendOutboxNow() override {
    calls_.Calls.push_back("send outbox");
    real_->SendOutboxNow();
  }

 private:
  TPartContext& context_;
  TCallLog& calls_;
  std::unique_ptr<IServerHost> real_;
};

}  // namespace

int TCallLog::Count(const std::string& call) const {
  return static_cast<int>(std::count(Calls.begin(), Calls.end(), call));
}

THeldPort::THeldPort() {
  fd_ = BindLoopback(0);
  if (fd_ < 0) throw std::runtime_error("cannot bind a loopback port");
  port_ = BoundPort(fd_);
}

THeldPort::~THeldPort() { ::close(fd_); }

int FreePort() {
  THeldPort port;
  return port.Port();
}

// The text starts with a line break because it follows the box's own message. The kernel cuts the
// name in comm to 15 characters, so it can be shorter than the test binary's file name.
std::string HeldByThisProcess(int port) {
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  return "\nPort " + std::to_string(port) + " is used by " + name + " (pid " +
         std::to_string(::getpid()) + ").";
}

// The kernel completes the handshake for a listening socket, so this is true even if its owner
// never calls accept, as with THeldPort.
bool CanConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_in address = LoopbackAddress(port);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return connected;
}

TAppFixture::TAppFixture() {
  // Keep the autostart and menu entries and the installed icon inside the test's folder.
  ::setenv("XDG_CONFIG_HOME", (Dir / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (Dir / "data").c_str(), 1);
  WriteFile("php.ini",
            "[PHP]\r\nmemory_limit = 128M\r\npost_max_size = 8M\r\nupload_max_filesize = 2M\r\n"
            "[mail function]\r\nsmtp_port = 25\r\n");
  WriteSettings("");
  std::filesystem::create_directory(Dir / "tarvo");  // the document root
}

// The window goes first, by hand: IniCheck, IniChecks and EngineIniEntries are declared after it
// and would otherwise be destroyed before it, while its PHP runner still refers to them.
TAppFixture::~TAppFixture() { Window.reset(); }

void TAppFixture::WriteSettings(const std::string& iniText) {
  // Fixed ports would collide with other tests running at the same time.
  std::string text = iniText;
  // The added line break lets a "port=" on the first line match too, while "internalport=" doesn't
  // pass for the server's port.
  if (("\n" + text).find("\nport=") == std::string::npos)
    text = "[server]\nport=" + std::to_string(FreePort()) + "\n" + text;
  if (text.find("internalport=") == std::string::npos)
    text += "\n[smtp]\ninternalport=" + std::to_string(FreePort()) + "\n";
  if (text.find("updates=") == std::string::npos) text += "\n[misc]\nupdates=0\n";
  WriteFile("settings.ini", text);
}

void TAppFixture::WriteFile(const std::string& name, const std::string& text) {
  std::ofstream(Dir / name, std::ios::binary) << text;
}

std::string TAppFixture::ReadFile(const std::string& name) const {
  std::ifstream in(Dir / name, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void TAppFixture::Start() {
  Settings = std::make_unique<config::TSettings>(Dir / "tarvo-pondrel");
  TAppParts parts;
  parts.MakePHPRunner = [this] {
    // Logged when the runner is made, apart from the "engine" entry of its start, so a test can
    // see what happened between the two.
    Calls.Calls.push_back("runner");
    return std::make_unique<TStandInRunner>(*this, Dir / "php.ini");
  };
  parts.MakeFirewall = [this](TPartContext& context) {
    return std::make_unique<TStandInFirewall>(context, Calls);
  };
  parts.MakePortMapping = [this](TPartContext& context) {
    return std::make_unique<TStandInPortMapping>(context, Calls);
  };
  parts.MakeUpdateCheck = [this](TPartContext& context) {
    return std::make_unique<TStandInUpdateCheck>(context, Calls);
  };
  parts.MakeServerHost = [this](TPartContext& context) {
    return std::make_unique<TTestServers>(context, Calls);
  };
  TMainOptions options;
  options.Headless = !Desktop;
  // Asked anew at each call, so a test can change TrayPresent after Start(); Desktop is read just
  // once, above.
  options.TrayAvailable = [this] { return TrayPresent; };
  options.SettingsAccess = [this]() -> config::TSettings& { return *Settings; };
  Window = std::make_unique<TfmMain>(std::move(parts), Dialogs, std::move(options));
  Window->FormCreate();
  Window->CreateConfigTLS();
  Window->PlaceOnDesktop();
}

// Needs a window, so Start() must have run. A line break at the end of the log adds no empty last
// line.
std::vector<std::string> TAppFixture::LogLines() const {
  std::vector<std::string> lines;
  std::stringstream text(Window->LogText());
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

}  // namespace tarvo::app::test
