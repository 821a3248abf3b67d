// Switching the HTTP server and the SMTP receiver on and off together, reporting a port that
// another program holds (and which program, when it can be found) in a box and in the log, and
// keeping the tray image and the "Pondrel active" check in step.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/Parts.h"
#include "config/PortOwner.h"

namespace tarvo::config {
class TSettings;
}

namespace tarvo::app {

// What the controller shows; TfmMain implements it, the tests record it.
class IControllerView : public IAppLog {
 public:
  virtual void SetTrayImage(int index) = 0;  // 0 idle, 1 running
  virtual void SetActiveCheck(bool checked) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
  // A box with the text, an error icon and an OK button.
  virtual void ShowErrorBox(const std::string& text) = 0;
  virtual void LoadSettingsToForm() = 0;
};

// Added to the port-in-use box when the program holding the port can be found.
inline constexpr const char* kPortOwnerText = "Port %d is used by %s (pid %d).";

class TServerController {
 public:
  // makeHost makes the server holder on the first switch-on; it is kept until Shutdown().
  TServerController(config::TSettings& settings, IControllerView& view,
                    std::function<std::unique_ptr<IServerHost>()> makeHost);
  ~TServerController();

  // Switches both servers on or off; nothing happens when `active` equals ServersActive().
  // Errors other than a port in use reach the caller with the state left as it was.
  void SetServersActive(bool active);
  // Destroys whichever servers exist and logs each one.
  void StopServers();
  // "Exit": the HTTP server stops listening; the objects stay until Shutdown().
  void DeactivateHTTPServer();
  // Destroys the servers without logging (end of the run), before the PHP engine stops.
  void Shutdown();

  bool ServersActive() const { return active_; }
  IServerHost* Host() const { return host_.get(); }

 private:
  IServerHost& EnsureHost();
  // The translated port-in-use text for port, and the line naming the program that holds it
  // when this user can see which one does.
  std::string PortInUseText(const char* text, int port);
  // The text in the log, then in an error box.
  void ReportPortInUse(const std::string& text);

  config::TSettings& settings_;
  IControllerView& view_;
  std::function<std::unique_ptr<IServerHost>()> makeHost_;
  std::unique_ptr<IServerHost> host_;
  config::TPortOwnerLookup portOwners_;
  bool active_ = false;
};

}  // namespace tarvo::app
