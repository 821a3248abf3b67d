/*
 * Switches the servers through a host that is made on first use and then kept, and shows the
 * outcome in the view. Switching on starts HTTP first, which must succeed, and then SMTP, which
 * may fail without stopping HTTP. The tray image, the check and active_ change only after that, so
 * a failed HTTP start leaves them untouched.
 */
#include "app/ServerController.h"

#include "app/TextFormat.h"
#include "config/Settings.h"
#include "config/SocketErrors.h"

namespace tarvo::app {

TServerController::TServerController(config::TSettings& settings, IControllerView& view,
                                     std::function<std::unique_ptr<IServerHost>()> makeHost)
    : settings_(settings), view_(view), makeHost_(std::move(makeHost)) {}

TServerController::~TServerController() = default;

IServerHost& TServerController::EnsureHost() {
  // makeHost_ must return an object, as the result is dereferenced unchecked.
  if (!host_) host_ = makeHost_();
  return *host_;
}

void TServerController::SetServersActive(bool active) {
  if (active == active_) return;
  if (active) {
    IServerHost& host = EnsureHost();
    try {
      host.StartHTTPServer();
    } catch (const config::EIdCouldNotBindSocket&) {
      ReportPortInUse(PortInUseText("Pondrel port (%d) already in use by another program. End "
                                    "other program or change server port.",
                                    settings_.ServerPort));
      return;
    }
    if (settings_.SMTPActive) {
      try {
        host.StartSMTPServer();
      } catch (const config::EIdCouldNotBindSocket&) {
        ReportPortInUse(PortInUseText("Pondrel SMTP port (%d) already in use by another "
                                      "program. End other program or change SMTP port.",
                                      settings_.SMTPPort));
        // The receiver is switched off in the settings and the form is refilled to match;
        // ApplySettingsForm reads this value back after a restart. HTTP keeps running and the
        // switch-on still counts.
        settings_.SMTPActive = false;
        view_.LoadSettingsToForm();
      }
    }
    view_.SetTrayImage(1);
  } else {
    StopServers();
    view_.SetTrayImage(0);
  }
  view_.SetActiveCheck(active);
  active_ = active;
}

std::string TServerController::PortInUseText(const char* text, int port) {
  std::string message = FormatInt(view_.Translate(text), port);
  // With port 8080 held by "webd", pid 412, the added line reads "Port 8080 is used by webd (pid
  // 412)."; the first FormatInt fills the port, the second the pid.
  if (const auto owner = portOwners_.Find(port)) {
    // The name comes last: a name holding "%d" stays as it is.
    const std::string ownerText =
        FormatInt(FormatInt(view_.Translate(kPortOwnerText), port), owner->Pid);
    message += "\n" + FormatStr(ownerText, owner->Name);
  }
  return message;
}

void TServerController::ReportPortInUse(const std::string& text) {
  // The log keeps the reason once the box is gone, so a grey tray icon can be explained.
  view_.AppendLog(text);
  view_.ShowErrorBox(text);
}

void TServerController::StopServers() {
  // No host exists before the first switch-on or after Shutdown().
  if (!host_) return;
  if (host_->HasHTTPServer()) {
    host_->FreeHTTPServer();
    view_.AppendLog(view_.Translate("Pondrel stopped"));
  }
  if (host_->HasSMTPServer()) {
    host_->FreeSMTPServer();
    view_.AppendLog(view_.Translate("SMTP server stopped"));
  }
}

void TServerController::DeactivateHTTPServer() {
  if (host_ && host_->HasHTTPServer()) host_->DeactivateHTTPServer();
}

// Host() is null from here on, while active_ and the view keep their last state.
void TServerController::Shutdown() { host_.reset(); }

}  // namespace tarvo::app
