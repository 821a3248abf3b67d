// The main window's firewall step: opens the program in the firewall when the setting
// wants it, withdraws what this run opened, and writes the log lines.
#pragma once

#include <string>

#include "config/Product.h"
#include "net/UiPort.h"
#include "net/WindowsFirewall.h"

namespace tarvo::net {

// Name of the program's authorized-application entry.
inline constexpr const char* kFirewallEntryName = config::kProductName;

// Open true: enters exePath (scope all) when useWinFirewall is set, or logs that it is
// already there. Open false: withdraws this run's entries and logs "Pondrel removed from
// firewall". Does nothing at all while the firewall is off or Firewall is null. Never
// throws: any failure ends the step silently.
void ApplyFirewall(TWindowsFirewall* Firewall, bool Open, bool useWinFirewall,
                   const std::string& exePath, const TUiPort& ui) noexcept;

}  // namespace tarvo::net
