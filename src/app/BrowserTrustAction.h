// What the TLS dialog's two browser actions do: enter the installation's local authority into
// this user's browser trust stores or take it out again, and tell the user in plain words what
// was done, what could not be done and how to undo it. No widgets here.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include "tls/BrowserTrust.h"

namespace tarvo::config {
class TSettings;
}

namespace tarvo::app {

inline constexpr const char* kTrustInBrowsersText = "Trust in this user's browsers";
inline constexpr const char* kRemoveFromBrowsersText = "Remove from this user's browsers";

using TTranslate = std::function<std::string(const std::string&)>;

// The outcome of TBrowserTrust::Trust (`added`) or Remove as lines for a message box; each
// fixed text passes through `translate` before its placeholders are filled.
std::string DescribeBrowserTrust(const tls::TBrowserTrustOutcome& outcome, bool added,
                                 const TTranslate& translate);

// Runs the action for the installation in settings.AppDir with the user's home `home` and
// returns DescribeBrowserTrust's text. Adding makes the authority first when TLS has not made
// it yet. Throws what EnsureDefaultCertificate and TBrowserTrust throw.
std::string ChangeBrowserTrust(const config::TSettings& settings, bool add,
                               const std::filesystem::path& home, const TTranslate& translate);

}  // namespace tarvo::app
