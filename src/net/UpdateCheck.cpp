#include "net/UpdateCheck.h"

#include <algorithm>
#include <initializer_list>

#include "net/Version.h"

namespace tarvo::net {

namespace {

constexpr std::size_t kMaxVersionLength = 32;
constexpr std::size_t kMaxVersionPartDigits = 9;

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

// The next dot-separated part of a version number, without leading zeros ("007" -> "7",
// "0" and a missing part -> ""); `text` loses the part and its dot.
std::string_view NextPart(std::string_view& text) {
  const auto dot = text.find('.');
  std::string_view part = text.substr(0, dot);
  text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  while (!part.empty() && part.front() == '0') part.remove_prefix(1);
  return part;
}

void Fail(bool interactive, const std::string& updateServer, const std::string& message,
          const TUiPort& ui) {
  const std::string text =
      FillPlaceholders(ui.Tr(kLogUpdateFailed), {VersionFileAddress(updateServer), message});
  if (interactive) ui.Error(text);
  ui.Log(text);
}

}  // namespace

std::string VersionFileAddress(const std::string& updateServer) {
  return "http://" + updateServer + kVersionFilePath;
}

std::string DownloadPageAddress(const std::string& updateServer) {
  return "http://" + updateServer + kDownloadPagePath;
}

std::string TrimVersionText(std::string_view text) {
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return std::string(text);
}

bool LooksLikeVersion(std::string_view text) {
  if (text.empty() || text.size() > kMaxVersionLength) return false;
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == '.') {
      if (digits == 0) return false;  // leading dot or two dots in a row
      digits = 0;
    } else if (c >= '0' && c <= '9') {
      if (++digits > kMaxVersionPartDigits) return false;
    } else {
      return false;
    }
  }
  return digits > 0;  // no trailing dot
}

int CompareVersions(std::string_view a, std::string_view b) {
  while (!a.empty() || !b.empty()) {
    const std::string_view pa = NextPart(a), pb = NextPart(b);
    // Without leading zeros the longer number is the larger; equal lengths compare as text.
    if (pa.size() != pb.size()) return pa.size() < pb.size() ? -1 : 1;
    if (const int order = pa.compare(pb); order != 0) return order < 0 ? -1 : 1;
  }
  return 0;
}

TVersionAnswer FetchVersion(const std::string& updateServer, const THttpLimits& limits,
                            std::stop_token stop) noexcept {
  TVersionAnswer answer;
  try {
    answer.Found = TrimVersionText(
        HttpGet(ParseHttpServer(updateServer), kVersionFilePath, limits, std::move(stop)));
  } catch (const ENoAnswer& e) {
    answer.Error = e.what();
    answer.NoAnswerSeconds = e.Seconds();
  } catch (const std::exception& e) {
    answer.Error = e.what();
    if (answer.Error.empty()) answer.Error = "unknown error";
  } catch (...) {
    answer.Error = "unknown error";
  }
  return answer;
}

void ReportVersion(bool interactive, const std::string& updateServer, const TVersionAnswer& answer,
                   const TUiPort& ui) noexcept {
  try {
    if (answer.NoAnswerSeconds > 0)
      return Fail(interactive, updateServer,
                  FillPlaceholders(ui.Tr(kNoAnswer), {std::to_string(answer.NoAnswerSeconds)}), ui);
    if (!answer.Error.empty()) return Fail(interactive, updateServer, answer.Error, ui);
    if (!LooksLikeVersion(answer.Found))
      return Fail(interactive, updateServer, ui.Tr(kNotAVersion), ui);
    if (CompareVersions(answer.Found, kPondrelVersion) <= 0) {
      if (interactive) ui.Message(ui.Tr("Your version is the most recent."));
      return;
    }
    const std::string question =
        ui.Tr("A new version of Pondrel was found.") + "\r\n" +
        FillPlaceholders(ui.Tr("Installed: %s, found: %s."), {kPondrelVersion, answer.Found}) +
        "\r\n" + ui.Tr("Download new Version?");
    if (ui.Ask(question, ui.Tr("New version available")))
      ui.Open(DownloadPageAddress(updateServer));
  } catch (...) {
    // A failing box or log can't be reported any further; the check just ends.
  }
}

void CheckForUpdate(bool interactive, const std::string& updateServer, const TUiPort& ui,
                    const THttpLimits& limits) noexcept {
  ReportVersion(interactive, updateServer, FetchVersion(updateServer, limits), ui);
}

// One check: touched by the user interface's thread only, except that the fetching thread
// reads the server it was given before it starts (immutable from then on).
struct TUpdateChecker::TRun {
  std::string UpdateServer;
  TUiPort Ui;
  bool Interactive = false;
  bool Reported = false;  // the report ran (or the checker is gone and it never will)
};

TUpdateChecker::~TUpdateChecker() {
  if (run_) run_->Reported = true;  // a report still queued finds its checker gone
  worker_ = {};                     // requests the stop and joins
}

void TUpdateChecker::Start(bool interactive, const std::string& updateServer, const TUiPort& ui,
                           const THttpLimits& limits) {
  if (run_ && !run_->Reported) {
    run_->Interactive = run_->Interactive || interactive;
    return;
  }
  worker_ = {};  // the previous check's thread has posted its report and is ending
  run_ = std::make_shared<TRun>(TRun{updateServer, ui, interactive, false});
  worker_ = std::jthread([run = run_, post = post_, limits](std::stop_token stop) {
    auto answer = std::make_shared<TVersionAnswer>(FetchVersion(run->UpdateServer, limits, stop));
    if (stop.stop_requested()) return;
    post([run, answer] {
      if (run->Reported) return;
      run->Reported = true;
      ReportVersion(run->Interactive, run->UpdateServer, *answer, run->Ui);
    });
  });
}

}  // namespace tarvo::net
