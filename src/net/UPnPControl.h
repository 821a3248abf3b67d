// The main window's UPnP step: maps the HTTP port on the internet gateway, or removes
// the mapping this run made, unless the firewall blocks UPnP itself; writes the log lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "config/Product.h"
#include "net/UiPort.h"
#include "net/WindowsFirewall.h"

namespace tarvo::net {

inline constexpr const char* kUPnPDescription = config::kProductName;
inline constexpr const char* kUPnPProtocol = "TCP";
// Ports of the UPnP framework itself that an enabled firewall must leave open.
inline constexpr int32_t kUPnPEventPortTCP = 2869;
inline constexpr int32_t kSSDPPortUDP = 1900;

// The gateway calls the step makes; Real() talks to the network (net/Upnp.h).
struct TUPnPGateway {
  std::function<bool(int32_t ExternalPort, const std::string& Protocol, int32_t InternalPort,
                     bool Enabled, const std::string& Description)>
      AddPortMapping;
  std::function<bool(int32_t ExternalPort, const std::string& Protocol)> RemovePortMapping;

  static TUPnPGateway Real();
};

// True when the firewall is on and TCP 2869 or, that one being open, UDP 1900 is not an
// enabled open port. A null or inert firewall blocks nothing. Failures of the firewall's
// queries propagate.
bool IsUPnPBlocked(TWindowsFirewall* Firewall);

class TUPnPControl {
 public:
  explicit TUPnPControl(TUPnPGateway gateway = TUPnPGateway::Real());

  // Enable true: (re)adds the mapping of serverPort. Enable false: removes the mapping
  // this run made, on the port serverPort holds now; nothing when none was made.
  // Reports through ui's log only. Failures of the firewall's queries propagate and leave
  // UPnPMapped as it was.
  void ApplyUPnP(bool Enable, int32_t serverPort, TWindowsFirewall* Firewall, const TUiPort& ui);

  // A mapping made by this run is taken to be in place on the gateway.
  bool UPnPMapped() const { return mapped_; }

 private:
  TUPnPGateway gateway_;
  bool mapped_ = false;
};

}  // namespace tarvo::net
