/*
 * Finds the .htaccess files that govern a path and applies them to access and to the fallback
 * script. Check tests the fixed refusals first, then collects the files with Chain, merges them
 * and lets TMergedAccess decide; FrontController walks the folders the other way, deepest first.
 * Both reach a file through RulesOf, which asks the request's own list, when given, before the
 * shared cache. One mutex guards that cache and the set of logged notes, while reading, parsing
 * and logging happen outside it.
 */
#include "web/AccessRules.h"

#include <fnmatch.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <mutex>
#include <string_view>

#include "config/TextFile.h"

namespace tarvo::web {
namespace {

// Larger files are no .htaccess anyone wrote by hand; they are not read.
constexpr std::size_t kMaxHtAccessBytes = 1 << 20;
// Log notes remembered so that each is said once.
constexpr std::size_t kMaxLogged = 4096;
// Well above any file system's timestamp granularity.
constexpr time_t kSettleSeconds = 1;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool SameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The segments of a normalised relative path ("/a/b" -> "a", "b").
std::vector<std::string_view> Segments(std::string_view path) {
  // Empty segments are dropped, so "/" gives none and front() is valid on those returned. The
  // views point into path, which must outlive them.
  std::vector<std::string_view> segments;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) segments.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return segments;
}

bool AnyMatches(const std::vector<std::string>& patterns, std::string_view name) {
  const std::string text(name);
  for (const std::string& pattern : patterns)
    if (::fnmatch(pattern.c_str(), text.c_str(), 0) == 0) return true;
  return false;
}

}  // namespace

// "vendor/, *.sql" gives the folder vendor and the file pattern *.sql. Slashes at the front are
// dropped, so "/vendor/" too matches at any depth.
TDenyPatterns TDenyPatterns::Parse(const std::string& setting) {
  TDenyPatterns patterns;
  std::string_view rest = setting;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    std::string_view pattern = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
    if (pattern.empty()) continue;
    if (pattern.back() == '/') {
      while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
      if (!pattern.empty()) patterns.Folders.emplace_back(pattern);
    } else {
      patterns.Files.emplace_back(pattern);
    }
  }
  return patterns;
}

std::shared_ptr<const THtAccess> TAccessRules::RulesOf(const std::string& root,
                                                       const std::string& folder,
                                                       TSeen* seen) const {
  if (!seen) return ReadRulesOf(root, folder);
  for (const auto& [name, rules] : *seen)
    if (name == folder) return rules;
  // Folders without a .htaccess are remembered as null too. The folder alone is the key, so one
  // list serves one root only.
  return seen->emplace_back(folder, ReadRulesOf(root, folder)).second;
}

std::shared_ptr<const THtAccess> TAccessRules::ReadRulesOf(const std::string& root,
                                                           const std::string& folder) const {
  std::string file = root + folder + "/.htaccess";
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  {
    std::shared_lock lock(mutex_);
    const auto found = cache_.find(file);
    if (found != cache_.end()) {
      const TEntry& e = found->second;
      // The change time catches an edit that keeps the size and sets the modification time back.
      // An unsettled entry is never used, however well it matches.
      if (e.Settled && e.Device == st.st_dev && e.Inode == st.st_ino && e.Size == st.st_size &&
          SameTime(e.Modified, st.st_mtim) && SameTime(e.Changed, st.st_ctim))
        return e.Rules;
    }
  }
  std::error_code error;
  // Reading after the stat means a change in between leaves the older times in the entry, and a
  // later stat shows the difference. No lock is held, so two threads may read the file at once;
  // the last to store wins.
  const std::string text = config::ReadWholeFile(file, kMaxHtAccessBytes, error);
  if (error == std::errc::no_such_file_or_directory) return nullptr;  // gone since the stat
  THtAccess parsed = ParseHtAccess(text, folder + "/");
  // A .htaccess that is there but can't be read (or is far too large) closes its folder, as
  // Apache answers 403 then rather than serving what it may have been meant to protect.
  if (error) {
    parsed = THtAccess{};
    // A non-empty Unevaluated makes TMergedAccess::Merge close the access, which leads to 403.
    parsed.Folder.Unevaluated = "unreadable: " + error.message();
    parsed.Unevaluated.push_back(parsed.Folder.Unevaluated);
  }
  auto rules = std::make_shared<const THtAccess>(std::move(parsed));
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t lastChange = std::max(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
  // Whole seconds are compared: a change at 100 is settled when read at 102, not yet at 101. A
  // time in the future stays unsettled until the clock has passed it.
  const bool settled = now.tv_sec - lastChange > kSettleSeconds;
  {
    std::unique_lock lock(mutex_);
    cache_[file] = TEntry{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, settled, rules};
  }
  const auto list = [](const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ", ") + name;
    return text;
  };
  // The notes come after the lock is released because LogOnce takes the same mutex, which one
  // thread can't lock twice.
  if (!rules->Error.empty()) LogOnce(kLogHtAccessRefused, file, rules->Error);
  if (!rules->Ignored.empty()) LogOnce(kLogHtAccessIgnored, file, list(rules->Ignored));
  if (!rules->Unevaluated.empty())
    LogOnce(kLogHtAccessUnevaluated, file, list(rules->Unevaluated));
  return rules;
}

void TAccessRules::LogOnce(const char* text, const std::string& file,
                           const std::string& detail) const {
  {
    std::unique_lock lock(mutex_);
    // What was said is remembered up to a bound; past it, further notes are dropped rather
    // than held (each file's text can bring new ones).
    if (logged_.size() >= kMaxLogged) return;
    if (!logged_.insert(std::string(text) + '\n' + file + '\n' + detail).second) return;
  }
  if (log_) log_(text, {file, detail});
}

TAccessRules::TChain TAccessRules::Chain(const std::string& root, const std::string& path,
                                        bool isFolder, TSeen* seen) const {
  const std::vector<std::string_view> segments = Segments(path);
  // For the file "/a/b/c" this is 2, and the chain looks in "", "/a" and "/a/b". The test for no
  // segments keeps the subtraction from wrapping.
  const size_t folders = isFolder || segments.empty() ? segments.size() : segments.size() - 1;
  TChain chain;
  std::string folder;
  for (size_t i = 0;; ++i) {
    // The chain shares ownership of the rules, so they stay valid for its user when another thread
    // replaces the cache entry.
    if (auto rules = RulesOf(root, folder, seen)) chain.emplace_back(folder, std::move(rules));
    if (i == folders) break;
    folder.append("/").append(segments[i]);
  }
  return chain;
}

TAccessDecision TAccessRules::Check(const std::string& root, const std::string& path,
                                    bool isFolder, const TDenyPatterns& patterns,
                                    const TAccessRequest& request, TSeen* seen) const {
  TAccessDecision forbidden;
  forbidden.Status = 403;
  const std::vector<std::string_view> segments = Segments(path);
  if (segments.empty()) return {};
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i].front() == '.' && !(i == 0 && segments[i] == ".well-known")) return forbidden;
  const size_t folders = isFolder ? segments.size() : segments.size() - 1;
  if (!isFolder && AnyMatches(patterns.Files, segments.back())) return forbidden;
  for (size_t i = 0; i < folders && !patterns.Folders.empty(); ++i)
    if (AnyMatches(patterns.Folders, segments[i])) return forbidden;

  const TChain chain = Chain(root, path, isFolder, seen);
  if (chain.empty()) return {};  // no .htaccess on the way: the root's own rule, open to all
  // Named in the log by the deepest file on the way, not by the request's path, which the client
  // chooses.
  const auto failed = [&](const std::string& where, const std::string& reason) {
    LogOnce(kLogHtAccessFailed, where, reason);
    TAccessDecision decision;
    decision.Status = 500;
    decision.Reason = reason;
    return decision;
  };
  // All files are checked before one is merged, so an error in an outer folder can't be hidden by
  // rules further down.
  for (const auto& [at, rules] : chain)
    if (!rules->Error.empty()) return failed(root + at + "/.htaccess", rules->Error);

  const std::string deepestFile = root + chain.back().first + "/.htaccess";
  TMergedAccess merged;
  // The folder scopes of the whole chain come before the Files sections, so a matching section in
  // the root's file overrides settings of a deeper folder. merged keeps a pointer into these
  // rules, which chain holds until the decision is made.
  for (const auto& entry : chain) merged.Merge(entry.second->Folder);
  try {
    if (!isFolder) {
      const std::string name(segments.back());
      for (const auto& entry : chain)
        for (const THtFilesRule& rule : entry.second->Files)
          if (rule.Matches(name)) merged.Merge(rule.Scope);
    }
    // This is the root's parent: "/srv/site/www" gives "/srv/site", so the search for a relative
    // password file starts outside the served folder.
    const std::string passwordBase = root.substr(0, root.rfind('/'));
    const TAccessDecision decision = merged.Decide(request, passwordBase);
    if (decision.Status == 500) return failed(deepestFile, decision.Reason);
    return decision;
  } catch (const ERegexLimit& e) {
    return failed(deepestFile, e.what());
  }
}

std::string TAccessRules::FrontController(const std::string& root, const std::string& path,
                                          const std::string& setting, TSeen* seen) const {
  const std::vector<std::string_view> segments = Segments(path);
  std::vector<std::string> folders{""};
  for (size_t i = 0; i + 1 < segments.size(); ++i)
    folders.push_back(folders.back() + "/" + std::string(segments[i]));
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    const auto rules = RulesOf(root, *folder, seen);
    // A script declared anywhere on the way wins over the setting, even where a deeper folder has
    // a script of the setting's name.
    if (rules && !rules->FrontController.empty()) return rules->FrontController;
  }
  if (setting.empty()) return {};
  if (setting.find('/') != std::string::npos)
    return setting.front() == '/' ? setting : "/" + setting;
  // For "/a/b/c" and "index.php" this tries "/a/b/index.php", "/a/index.php", then "/index.php".
  for (auto folder = folders.rbegin(); folder != folders.rend(); ++folder) {
    const std::string script = *folder + "/" + setting;
    if (IsRegularFile(root + script)) return script;
  }
  return {};
}

}  // namespace tarvo::web
