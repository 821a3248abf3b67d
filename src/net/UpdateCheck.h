// The check for a newer version on the update server: quiet at start-up, interactive
// from the settings window's "Check for new version" button.
#pragma once

#include <string>
#include <string_view>

#include "net/HttpGet.h"
#include "net/UiPort.h"

namespace tarvo::net {

inline constexpr const char* kVersionFilePath = "/download/pondrelversion.txt";
inline constexpr const char* kInstallerPath = "/download/setupPondrel.exe";

// "http://" + updateServer ("host" or "host:port") + the installer's path.
std::string InstallerAddress(const std::string& updateServer);

// The text with leading and trailing blanks and control characters (every byte up to
// and including the blank) removed.
std::string TrimVersionText(std::string_view text);

// GETs the version file from updateServer and compares it with kPondrelVersion.
// A different version (newer, older or anything else): question box, Yes opens the
// installer address. The same version: a box when interactive, nothing when quiet.
// Failures: see the table in UpdateCheck.cpp. Never throws.
void CheckForUpdate(bool interactive, const std::string& updateServer, const TUiPort& ui,
                    const THttpLimits& limits = {}) noexcept;

}  // namespace tarvo::net
