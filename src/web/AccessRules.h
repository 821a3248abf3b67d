// Which requests may have what they ask for, and which script answers a path that names
// nothing: from the .htaccess files on the way from the document root to the path (decided as
// Apache does, see AccessDecision.h), the dot-file rule and the user's deny patterns. The
// .htaccess files are read when a request first passes their folder and read again when they
// change (checked with one stat() per folder and request; a file changed within the last second
// is read again at every request).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "web/AccessDecision.h"
#include "web/HtAccess.h"

namespace tarvo::web {

// A log line from a connection thread: an English text with %s placeholders (translated on the
// main thread) and the values that fill them.
using TLogLine = std::function<void(std::string text, std::vector<std::string> args)>;

// Logged once per file, the first time it is read: the file and its ignored directives; the
// access directives it decides by that are not evaluated here (what they govern is closed);
// why Apache would refuse it (what it governs is answered 500).
inline constexpr const char* kLogHtAccessIgnored = "%s: ignored %s";
inline constexpr const char* kLogHtAccessUnevaluated = "%s: not evaluated here, closed: %s";
inline constexpr const char* kLogHtAccessRefused = "%s: refused, answering 500: %s";
// Logged once per file and reason: a request its rules could not decide (a pattern's limit).
inline constexpr const char* kLogHtAccessFailed = "%s: %s";

// The [server] deny setting: comma-separated wildcard patterns. One that ends with '/' names
// folders ("vendor/"), the others file names ("*.sql", "*~"), at any depth.
struct TDenyPatterns {
  std::vector<std::string> Files;
  std::vector<std::string> Folders;
  static TDenyPatterns Parse(const std::string& setting);
  bool Empty() const { return Files.empty() && Folders.empty(); }
};

class TAccessRules {
 public:
  explicit TAccessRules(TLogLine log = nullptr) : log_(std::move(log)) {}

  // The .htaccess files one request has looked at, by folder. Given to every call made for the
  // same request, it has each file looked at once however often the request's checks ask.
  using TSeen = std::vector<std::pair<std::string, std::shared_ptr<const THtAccess>>>;

  // Whether `request` may have `path` (relative to `root`: normalised, beginning with '/', no
  // trailing '/'). Closed (403) whatever the rules say: a segment beginning with "." other than
  // a first segment ".well-known"; a deny pattern. Then the .htaccess files of every folder on
  // the way (the path itself when `isFolder`), with the <Files> sections that name its last
  // segment (a file's, or a missing path's). A file Apache would refuse, or a pattern that gives
  // up at its limit, answers 500. (The rewrite rules run after this, in the dispatcher.)
  TAccessDecision Check(const std::string& root, const std::string& path, bool isFolder,
                        const TDenyPatterns& patterns, const TAccessRequest& request,
                        TSeen* seen = nullptr) const;
  // The .htaccess files there are from the root down to `path` (its folder, or the path itself
  // when `isFolder`), each with its folder's URL path ("" for the root, else "/a/b").
  using TChain = std::vector<std::pair<std::string, std::shared_ptr<const THtAccess>>>;
  TChain Chain(const std::string& root, const std::string& path, bool isFolder,
               TSeen* seen = nullptr) const;

  // Logs "file: detail" (kLogHtAccessFailed) the first time this pair comes.
  void LogFailure(const std::string& file, const std::string& detail) const {
    LogOnce(kLogHtAccessFailed, file, detail);
  }

  // The script for `path` (relative to the root, naming no file or folder), as a path relative
  // to the root beginning with '/': the front controller of the deepest .htaccess on the way
  // from the root that declares one; else, when `setting` is not empty, a script of that name
  // in the deepest folder on the way that has one (a setting beginning with '/' names one
  // script below the root). "" when neither applies. The caller checks that it exists.
  std::string FrontController(const std::string& root, const std::string& path,
                              const std::string& setting, TSeen* seen = nullptr) const;

 private:
  struct TEntry {
    dev_t Device;
    ino_t Inode;
    off_t Size;
    timespec Modified;
    timespec Changed;
    // The file had not changed for a while when it was read. A file written just then may be
    // written again within the file system's clock tick, leaving size and times as they were:
    // it is read again until it has settled.
    bool Settled;
    std::shared_ptr<const THtAccess> Rules;
  };
  // The rules of the .htaccess in root + folder ("" for the root, else "/a/b"); null when the
  // folder has none (or it can't be read).
  std::shared_ptr<const THtAccess> RulesOf(const std::string& root, const std::string& folder,
                                           TSeen* seen) const;
  std::shared_ptr<const THtAccess> ReadRulesOf(const std::string& root,
                                               const std::string& folder) const;

  // Logs `text` with the file and `detail` the first time this pair comes.
  void LogOnce(const char* text, const std::string& file, const std::string& detail) const;

  TLogLine log_;
  mutable std::shared_mutex mutex_;
  mutable std::unordered_map<std::string, TEntry> cache_;  // by the file's path
  mutable std::set<std::string> logged_;  // what the log has said, by text, file and detail
};

}  // namespace tarvo::web
