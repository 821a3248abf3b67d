// The program's name, as it shows itself to people and to its peers (window title, mail
// agent, SMTP greeting, UPnP and firewall entries, certificate names). Texts that are
// translated keep their own wording.
#pragma once

namespace tarvo::config {

inline constexpr const char* kProductName = "Tarvo Pondrel";

}  // namespace tarvo::config
