/*
 * Turns an enable or disable request into one gateway call and logs the outcome. ApplyUPnP asks
 * IsUPnPBlocked first, then calls through gateway_ on the caller's thread. mapped_ carries the
 * result to later calls and decides whether a disable has anything to remove.
 */
#include "net/UPnPControl.h"

#include "net/Upnp.h"

namespace tarvo::net {

TUPnPGateway TUPnPGateway::Real() { return {&upnp::AddPortMapping, &upnp::RemovePortMapping}; }

bool IsUPnPBlocked(TWindowsFirewall* Firewall) {
  if (!Firewall || !Firewall->IsFirewallEnabled()) return false;
  // UDP 1900 is asked only once TCP 2869 is known to be open.
  return !Firewall->IsPortEnabled(kUPnPEventPortTCP, kProtocolTCP) ||
         !Firewall->IsPortEnabled(kSSDPPortUDP, kProtocolUDP);
}

TUPnPControl::TUPnPControl(TUPnPGateway gateway) : gateway_(std::move(gateway)) {}

void TUPnPControl::ApplyUPnP(bool Enable, int32_t serverPort, TWindowsFirewall* Firewall,
                             const TUiPort& ui) {
  // Precedes the firewall check, so a disable with nothing mapped logs nothing.
  if (!Enable && !mapped_) return;
  // A blocked removal leaves mapped_ set, so a later disable tries again.
  if (IsUPnPBlocked(Firewall)) {
    ui.Log(ui.Tr("UPnP ports closed in Windows firewall"));
    return;
  }
  if (Enable) {
    // Cleared before the call, so a refusal or an exception leaves no mapping recorded.
    mapped_ = false;
    if (gateway_.AddPortMapping(serverPort, kUPnPProtocol, serverPort, true, kUPnPDescription)) {
      mapped_ = true;
      ui.Log(ui.Tr("UPnP: Mapping successfully set"));
    } else {
      ui.Log(ui.Tr("UPnP: Error setting mapping"));
    }
  } else {
    // A failed removal is not retried: the flag is cleared either way.
    const bool removed = gateway_.RemovePortMapping(serverPort, kUPnPProtocol);
    mapped_ = false;
    ui.Log(ui.Tr(removed ? "UPnP: Mapping successfully removed" : "UPnP: Error removing mapping"));
  }
}

}  // namespace tarvo::net
