#include "net/FirewallControl.h"

namespace tarvo::net {

void ApplyFirewall(TWindowsFirewall* Firewall, bool Open, bool useWinFirewall,
                   const std::string& exePath, const TUiPort& ui) noexcept {
  try {
    if (!Firewall || !Firewall->IsFirewallEnabled()) return;
    if (Open) {
      if (!useWinFirewall) return;
      if (Firewall->IsApplicationEnabled(exePath)) {
        ui.Log(ui.Tr("Pondrel already opened in firewall"));
      } else {
        Firewall->AddApplication(exePath, kFirewallEntryName, TFirewallScope::All);
        ui.Log(ui.Tr("Pondrel opened in firewall"));
      }
    } else {
      Firewall->RemoveAll();
      ui.Log(ui.Tr("Pondrel removed from firewall"));
    }
  } catch (...) {
    // A refusal of the firewall is not the user's business at this point; the entries
    // that could not be withdrawn stay in Items and are tried again at shutdown.
  }
}

}  // namespace tarvo::net
