// The check for a newer version on the update server: quiet at start-up, interactive
// from the settings window's "Check for new version" button. The version file is fetched
// on a thread of its own; what it found is reported on the thread that asked.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "net/HttpClient.h"
#include "net/UiPort.h"

namespace tarvo::net {

inline constexpr const char* kVersionFilePath = "/download/pondrelversion.txt";
// Where a newer version is offered for download: a page, not an installer, since the
// choice of package is the user's on this platform.
inline constexpr const char* kDownloadPagePath = "/download/";

// The log line (and, when asked for, the error box) of a failed check: the address that
// was tried and what went wrong.
inline constexpr const char* kLogUpdateFailed = "Could not check for a new version at %s: %s";
// What went wrong when the server answered with something else than a version number
// (a login page of a hotel network, say).
inline constexpr const char* kNotAVersion = "the answer is not a version number";
// What went wrong when the server took the connection and kept silent; the seconds fill %s.
// A server that can't be reached, or refuses, is reported in the system's words.
inline constexpr const char* kNoAnswer = "no answer within %s s";

// "http://" + updateServer ("host" or "host:port") + the path.
std::string VersionFileAddress(const std::string& updateServer);
std::string DownloadPageAddress(const std::string& updateServer);

// The text with leading and trailing blanks and control characters (every byte up to
// and including the blank) removed.
std::string TrimVersionText(std::string_view text);

// Whether the text is a version number: numbers of at most 9 digits joined by single
// dots, at most 32 characters in all ("0.6.2", "1.10").
bool LooksLikeVersion(std::string_view text);

// Compares two version numbers part by part as numbers, a missing part counting as 0:
// negative when a is older than b, 0 when they are the same, positive when a is newer.
// Both must pass LooksLikeVersion.
int CompareVersions(std::string_view a, std::string_view b);

// What the update server answered: the trimmed version file, or why there is none.
struct TVersionAnswer {
  std::string Found;  // valid when Error is empty
  std::string Error;  // the failure's own message ("Connection refused", a status line)
  long long NoAnswerSeconds = 0;  // the server connected and said nothing for this long
};

// Fetches the version file. Runs on any thread and touches no user interface. Never
// throws.
TVersionAnswer FetchVersion(const std::string& updateServer, const THttpLimits& limits = {},
                            std::stop_token stop = {}) noexcept;

// Tells the user what the answer means, on the user interface's thread:
//   a newer version      -> question box in both modes; Yes opens the download page
//   the same or older    -> "Your version is the most recent." when interactive
//   no version, failure  -> kLogUpdateFailed in an error box when interactive, and in
//                           the log in both modes
// Never throws.
void ReportVersion(bool interactive, const std::string& updateServer, const TVersionAnswer& answer,
                   const TUiPort& ui) noexcept;

// Fetches and reports on the calling thread (the two steps above, one after the other).
void CheckForUpdate(bool interactive, const std::string& updateServer, const TUiPort& ui,
                    const THttpLimits& limits = {}) noexcept;

// Runs checks off the user interface's thread. The fetch runs on a thread of the checker;
// the report is handed to `post`, which must run it later on the user interface's thread
// (the thread that calls Start and destroys the checker).
class TUpdateChecker {
 public:
  using TPost = std::function<void(std::function<void()>)>;

  explicit TUpdateChecker(TPost post) : post_(std::move(post)) {}
  // Stops a fetch under way and waits for its thread; a report already posted but not
  // yet run does nothing.
  ~TUpdateChecker();
  TUpdateChecker(const TUpdateChecker&) = delete;
  TUpdateChecker& operator=(const TUpdateChecker&) = delete;

  // Starts a check. While one is under way no second one starts: an interactive request
  // makes the running check report interactively.
  void Start(bool interactive, const std::string& updateServer, const TUiPort& ui,
             const THttpLimits& limits = {});

 private:
  struct TRun;
  TPost post_;
  std::shared_ptr<TRun> run_;  // the latest check; shared with its thread and its report
  std::jthread worker_;
};

}  // namespace tarvo::net
