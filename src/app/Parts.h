// What the main window needs of the libraries that run servers or talk to the network, as small
// interfaces. TfmMain owns one of each, made through TAppParts in the order of its start-up;
// Wiring.cpp makes the real ones, and the tests make stand-ins that record what the window asked
// for (so no test talks to a gateway or an update server).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::config {
class TSettings;
}

namespace tarvo::app {

// Log and translation as the libraries see them: main thread only.
class IAppLog {
 public:
  virtual ~IAppLog() = default;
  virtual void AppendLog(const std::string& text) = 0;
  virtual std::string Translate(const std::string& text) = 0;
  // Safe from any thread: the line is added later on the main thread, where the English text is
  // translated first and its %s placeholders are then filled with args in order.
  virtual void PostLogLine(std::string text, std::vector<std::string> args) = 0;
  // Safe from any thread: how many messages wait in the outbox now, shown later on the main
  // thread.
  virtual void PostOutboxCount(std::size_t /*waiting*/) {}
};

// Modal boxes and the browser: the one seam through which the program talks to the user.
class IUserDialogs {
 public:
  virtual ~IUserDialogs() = default;
  // A box with the text and an OK button, titled with the program's title.
  virtual void ShowMessage(const std::string& text) = 0;
  // The error report: an error icon, the text with a full stop added where it has none.
  virtual void ShowErrorReport(const std::string& text) = 0;
  // An error box with the text exactly as given (no full stop added), for failures that a
  // part reports itself, such as an update server that can't be reached.
  virtual void ShowErrorDialog(const std::string& text) { ShowErrorReport(text); }
  // A question with Yes and No; true for Yes.
  virtual bool AskYesNo(const std::string& caption, const std::string& text) = 0;
  // Opens the address in the default browser; failures are not reported.
  virtual void OpenURL(const std::string& url) = 0;
  // Opens the folder in the desktop's file manager; failures are not reported.
  virtual void OpenFolder(const std::string& /*path*/) {}
};

// What PHP's own parser made of php.ini.
struct TPHPIniCheck {
  enum class TKind {
    Good,         // the engine reads the file
    Unreadable,   // the file can't be read; Message is the system's reason
    SyntaxError,  // the engine drops the whole file; Message is PHP's, Line the faulty entry's
    NotChecked,   // nothing could check it (the engine can't be loaded); Message says why
  };
  TKind Kind = TKind::Good;
  std::string Message;
  int Line = 0;
};

// The PHP engine host, made early in the start-up; destroying it shuts the engine down.
class IPHPRunner {
 public:
  virtual ~IPHPRunner() = default;
  // Starts the engine, which reads php.ini now: the window calls it once php.ini holds this
  // run's values.
  virtual void StartEngine() = 0;
  // Reads php.ini with PHP's own parser, as StartEngine will; blocks for a moment.
  virtual TPHPIniCheck CheckIni() { return {}; }
  // "key=value" lines the engine reads after php.ini and that win over it; for StartEngine.
  virtual void SetIniEntries(const std::string& /*entries*/) {}
  // Writes the count of PHP error log lines the log's rate limit left out, once there is room
  // for it again (a flood of warnings has ended). Called now and then on the main thread.
  virtual void ReportLinesLeftOut() {}
};

// The HTTP server and the SMTP receiver that are currently made. Start* replaces an existing
// server by a new one configured from the settings, switches it on and logs the listening line;
// a port that can't be bound raises tarvo::config::EIdCouldNotBindSocket and leaves the new,
// inactive server in place. Destroying the host destroys both servers (SMTP first).
class IServerHost {
 public:
  virtual ~IServerHost() = default;
  virtual void StartHTTPServer() = 0;
  virtual void StartSMTPServer() = 0;
  virtual bool HasHTTPServer() const = 0;
  virtual bool HasSMTPServer() const = 0;
  // Destroy the server object (it stops listening and ends its connections first).
  virtual void FreeHTTPServer() = 0;
  virtual void FreeSMTPServer() = 0;
  // Switch the HTTP server off and keep the object ("Exit").
  virtual void DeactivateHTTPServer() = 0;
  // Hands the settings a running HTTP server reads for every request or connection (client
  // ranges, compression, update preference, front controller) over to it as they stand now;
  // nothing when there is no server. The server keeps its own copy until then.
  virtual void UpdateHTTPSettings() {}
  // Tries every message of the outbox again now ("Send now").
  virtual void SendOutboxNow() {}
};

// The desktop firewall: the program's authorization in it. Made during start-up once the window is
// translated, and destroyed in the destroy handler, which withdraws this run's entry.
class IFirewall {
 public:
  virtual ~IFirewall() = default;
  // Enters the program (when the settings want it) or withdraws this run's entry.
  virtual void ApplyFirewall(bool open) = 0;
};

// The UPnP mapping of the HTTP port on the internet gateway; made right after the firewall,
// whose open ports decide whether UPnP can work at all, and destroyed before it.
class IPortMapping {
 public:
  virtual ~IPortMapping() = default;
  // Maps the port ServerPort holds now, or removes the mapping this run made.
  virtual void ApplyUPnP(bool enable) = 0;
};

// The check for a newer version on the update server; made with the firewall and the mapping,
// destroyed first (a check under way is stopped and its report dropped).
class IUpdateCheck {
 public:
  virtual ~IUpdateCheck() = default;
  // interactive: the user asked, so "your version is the most recent" and failures are shown in
  // a box too.
  virtual void CheckForUpdate(bool interactive) = 0;
};

// Everything the window needs to reach the other parts of the program at run time.
struct TPartContext {
  config::TSettings& settings;
  IAppLog& log;
  IUserDialogs& dialogs;
  IPHPRunner* runner = nullptr;   // may be none when the engine failed to start
  IFirewall* firewall = nullptr;  // none until the start-up made it
};

// How the window makes each part. Each maker may throw; its message goes to the error report.
struct TAppParts {
  std::function<std::unique_ptr<IPHPRunner>()> MakePHPRunner;
  std::function<std::unique_ptr<IFirewall>(TPartContext&)> MakeFirewall;
  std::function<std::unique_ptr<IPortMapping>(TPartContext&)> MakePortMapping;
  std::function<std::unique_ptr<IUpdateCheck>(TPartContext&)> MakeUpdateCheck;
  std::function<std::unique_ptr<IServerHost>(TPartContext&)> MakeServerHost;
  // PHP's sendmail_path for the local receiver on a port; empty (or no function) writes none.
  std::function<std::string(const std::string& appDir, int smtpPort)> SendmailPath;
};

}  // namespace tarvo::app
