#include "net/UpdateCheck.h"

#include <initializer_list>

#include "net/Version.h"

namespace tarvo::net {

namespace {

// Fills each "%s" of a (translated) template with the next value, left to right; "%%"
// stands for "%". Values are inserted as they are: a "%s" inside one stays text.
std::string FillPlaceholders(const std::string& format, std::initializer_list<std::string> values) {
  std::string out;
  auto next = values.begin();
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 's' && next != values.end()) {
        out += *next++;
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        out += '%';
        ++i;
        continue;
      }
    }
    out += format[i];
  }
  return out;
}

std::string HostName(const std::string& updateServer) {
  try {
    return ParseHttpServer(updateServer).Host;
  } catch (const std::exception&) {
    return updateServer;
  }
}

void Compare(bool interactive, const std::string& updateServer, const std::string& found,
             const TUiPort& ui) {
  if (found == kPondrelVersion) {
    if (interactive) ui.Message(ui.Tr("Your version is the most recent."));
    return;
  }
  const std::string question =
      ui.Tr("A new version of Pondrel was found.") + "\r\n" +
      FillPlaceholders(ui.Tr("Installed: %s, found: %s."), {kPondrelVersion, found}) + "\r\n" +
      ui.Tr("Download new Version?");
  if (ui.Ask(question, ui.Tr("New version available"))) ui.Open(InstallerAddress(updateServer));
}

}  // namespace

std::string InstallerAddress(const std::string& updateServer) {
  return "http://" + updateServer + kInstallerPath;
}

std::string TrimVersionText(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// Failures, in both modes unless said:
//   name doesn't resolve  -> interactive: error dialog; then the log, both with
//                            "Updatecheck failed. Error connecting to <host>" (translated)
//   other socket failure  -> interactive: plain box with the error's message; then the
//                            log line "Updatecheck: <message>"
//   anything else (HTTP status, bad answer) -> the log line "Updatecheck: <message>" only
void CheckForUpdate(bool interactive, const std::string& updateServer, const TUiPort& ui,
                    const THttpLimits& limits) noexcept {
  try {
    try {
      const std::string body = HttpGet(ParseHttpServer(updateServer), kVersionFilePath, limits);
      Compare(interactive, updateServer, TrimVersionText(body), ui);
    } catch (const ESocketError& e) {
      if (e.HostNotFound()) {
        const std::string message =
            ui.Tr("Updatecheck failed. Error connecting to " + HostName(updateServer));
        if (interactive) ui.Error(message);
        ui.Log(message);
      } else {
        if (interactive) ui.Message(e.what());
        ui.Log(std::string("Updatecheck: ") + e.what());
      }
    } catch (const std::exception& e) {
      ui.Log(std::string("Updatecheck: ") + e.what());
    }
  } catch (...) {
    // A failing box or log can't be reported any further; the check just ends.
  }
}

}  // namespace tarvo::net
