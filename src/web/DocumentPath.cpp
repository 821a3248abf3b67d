#include "web/DocumentPath.h"

#include <sys/stat.h>

#include <filesystem>

#include "config/AsciiCase.h"

namespace tarvo::web {
namespace {

constexpr char kDelimiter = '/';  // the platform's path delimiter

enum class TEntry { kNone, kFile, kFolder, kOther };

TEntry EntryAt(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return TEntry::kNone;
  if (S_ISREG(st.st_mode)) return TEntry::kFile;
  return S_ISDIR(st.st_mode) ? TEntry::kFolder : TEntry::kOther;
}

}  // namespace

std::string NormalisePath(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != kDelimiter) {
    absolute = std::filesystem::current_path().string();
    absolute.push_back(kDelimiter);
    absolute.append(path);
    path = absolute;
  }
  // Built in place: each segment is appended with its delimiter, and ".." cuts the output back
  // to the delimiter of the segment before it.
  std::string out;
  out.reserve(path.size());
  for (size_t start = 0; start < path.size();) {
    size_t end = path.find(kDelimiter, start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      out.resize(out.empty() ? 0 : out.rfind(kDelimiter));
      continue;
    }
    out.push_back(kDelimiter);
    out.append(segment);
  }
  if (out.empty()) out.push_back(kDelimiter);
  return out;
}

bool InsideRoot(std::string_view docRoot, std::string_view document) {
  const std::string normal = NormalisePath(std::string(docRoot).append(document));
  return normal.compare(0, docRoot.size(), docRoot) == 0;
}

bool StrictlyBelowRoot(std::string_view docRoot, std::string_view scriptPath) {
  const std::string normal = NormalisePath(std::string(docRoot).append(scriptPath));
  return normal.size() > docRoot.size() && normal.compare(0, docRoot.size(), docRoot) == 0 &&
         normal[docRoot.size()] == kDelimiter;
}

std::string LowerExtension(std::string_view path) {
  const auto segment = path.find_last_of(kDelimiter);
  const auto dot = path.find_last_of('.');
  if (dot == std::string_view::npos || (segment != std::string_view::npos && dot < segment))
    return {};
  return config::AsciiLowerCase(path.substr(dot));
}

TDocumentTarget FindDocument(std::string_view docRoot, std::string_view document) {
  using TKind = TDocumentTarget::TKind;
  const std::string root(docRoot);
  // Below the root after both checks, so the normalised form keeps the root as its prefix and
  // none of its leading parts can lie outside it.
  const std::string relative = NormalisePath(root + std::string(document)).substr(root.size());
  const bool trailingSlash = !document.empty() && document.back() == kDelimiter;
  const TDocumentTarget missing{TKind::kMissing, relative, {}};
  const auto script = [&](std::string path, std::string pathInfo) {
    if (LowerExtension(path) != ".php") return missing;
    return TDocumentTarget{TKind::kFile, std::move(path), std::move(pathInfo)};
  };

  switch (EntryAt(root + relative)) {
    case TEntry::kFolder:
      return {TKind::kFolder, relative, {}};
    case TEntry::kFile:
      if (trailingSlash) return script(relative, "/");
      return {TKind::kFile, relative, {}};
    case TEntry::kOther:
      return missing;
    case TEntry::kNone:
      break;
  }
  // A regular file has no children: the first segment that is no folder ends the walk.
  for (auto slash = relative.find(kDelimiter, 1); slash != std::string::npos;
       slash = relative.find(kDelimiter, slash + 1)) {
    const std::string prefix = relative.substr(0, slash);
    const TEntry entry = EntryAt(root + prefix);
    if (entry == TEntry::kFolder) continue;
    if (entry != TEntry::kFile) return missing;
    return script(prefix, relative.substr(slash) + (trailingSlash ? "/" : ""));
  }
  return missing;
}

}  // namespace tarvo::web
