#include "web/HtAccess.h"

#include <fnmatch.h>

#include <algorithm>

#include "config/AsciiCase.h"

namespace tarvo::web {
namespace {

using config::EqualsIgnoringCase;
using config::StartsWithIgnoringCase;

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The words of a directive line as Apache's configuration reader splits them: at blanks,
// with "..." and '...' holding blanks, a backslash in quotes taking the next character.
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string word;
    if (line[i] == '"' || line[i] == '\'') {
      const char quote = line[i++];
      while (i < line.size() && line[i] != quote) {
        if (line[i] == '\\' && i + 1 < line.size()) ++i;
        word.push_back(line[i++]);
      }
      ++i;
    } else {
      while (i < line.size() && !IsBlank(line[i])) word.push_back(line[i++]);
    }
    words.push_back(std::move(word));
  }
  return words;
}

// Logical lines: a backslash at the end of a line joins it with the next, as in Apache.
std::vector<std::string> LogicalLines(std::string_view text) {
  std::vector<std::string> lines;
  std::string pending;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.remove_suffix(1);
    if (!line.empty() && line.back() == '\\') {
      line.remove_suffix(1);
      pending.append(line);
      continue;
    }
    pending.append(line);
    lines.push_back(std::move(pending));
    pending.clear();
  }
  if (!pending.empty()) lines.push_back(std::move(pending));
  return lines;
}

// Access as one scope (the file's top level, or one <Files> section) states it.
struct TScopeAccess {
  TAccess Require = TAccess::kUnset;  // Require all denied / granted
  bool DenyAll = false;
  bool AllowAll = false;
  bool OrderAllowDeny = false;  // "Order allow,deny"; Apache's default is deny,allow
  bool OrderSeen = false;

  // Apache 2.2's evaluation: with allow,deny a request must match an Allow and no Deny; with
  // deny,allow an Allow wins over a Deny. Where both modules' forms stand side by side
  // (inside <IfModule> sections for either version), a denial in either counts.
  TAccess Result() const {
    TAccess legacy = TAccess::kUnset;
    if (OrderAllowDeny && OrderSeen)
      legacy = AllowAll && !DenyAll ? TAccess::kGranted : TAccess::kDenied;
    else if (AllowAll)
      legacy = TAccess::kGranted;
    else if (DenyAll)
      legacy = TAccess::kDenied;
    if (Require == TAccess::kDenied || legacy == TAccess::kDenied) return TAccess::kDenied;
    if (Require == TAccess::kGranted || legacy == TAccess::kGranted) return TAccess::kGranted;
    return TAccess::kUnset;
  }
};

// The mod_rewrite flags that leave the choice of the script as it is.
bool HarmlessFlags(std::string_view flags) {
  if (flags.empty()) return true;
  if (flags.front() != '[' || flags.back() != ']') return false;
  flags = flags.substr(1, flags.size() - 2);
  while (!flags.empty()) {
    const auto comma = flags.find(',');
    const std::string_view flag = Trim(flags.substr(0, comma));
    flags = comma == std::string_view::npos ? std::string_view() : flags.substr(comma + 1);
    const bool known = EqualsIgnoringCase(flag, "L") || EqualsIgnoringCase(flag, "last") ||
                       EqualsIgnoringCase(flag, "END") || EqualsIgnoringCase(flag, "QSA") ||
                       EqualsIgnoringCase(flag, "qsappend") || EqualsIgnoringCase(flag, "NC") ||
                       EqualsIgnoringCase(flag, "nocase") || EqualsIgnoringCase(flag, "PT") ||
                       EqualsIgnoringCase(flag, "passthrough") ||
                       StartsWithIgnoringCase(flag, "E=") || StartsWithIgnoringCase(flag, "env=") ||
                       flag.empty();
    if (!known) return false;
  }
  return true;
}

// The script a rewrite target names: the part before its query and before any "/$1" path
// tail; "" when that is no .php file.
std::string TargetScript(std::string_view target) {
  target = target.substr(0, target.find('?'));
  // Symfony's form: a variable set by an earlier rule to the folder's own URL base.
  if (StartsWithIgnoringCase(target, "%{ENV:BASE}/")) target.remove_prefix(12);
  const auto dollar = target.find('$');
  if (dollar != std::string_view::npos) target = target.substr(0, dollar);
  while (!target.empty() && target.back() == '/') target.remove_suffix(1);
  const auto slash = target.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? target : target.substr(slash + 1);
  if (name.size() <= 4 || !EqualsIgnoringCase(name.substr(name.size() - 4), ".php")) return {};
  if (target.find_first_of("%{}()*+[]\\") != std::string_view::npos) return {};
  return std::string(target);
}

// A URL path for `target`: absolute as it stands, relative against `base` (ends with '/').
std::string Resolve(const std::string& base, const std::string& target) {
  if (!target.empty() && target.front() == '/') return target;
  return base + target;
}

class TParser {
 public:
  explicit TParser(const std::string& folderUrl) : folderUrl_(folderUrl) {}

  THtAccess Parse(std::string_view text) {
    for (const std::string& line : LogicalLines(text)) {
      const std::string_view trimmed = Trim(line);
      if (trimmed.empty() || trimmed.front() == '#') continue;
      if (trimmed.size() > 1 && trimmed.front() == '<' && trimmed[1] == '/') {
        Close();
      } else if (trimmed.front() == '<') {
        Open(trimmed);
      } else if (skipDepth_ == 0) {
        Directive(Words(trimmed));
      }
    }
    result_.FolderAccess = top_.Result();
    for (size_t i = 0; i < filesScopes_.size(); ++i) {
      result_.Files[i].Access = filesScopes_[i].Result();
    }
    // A <Files> section that says nothing about access is of no use here.
    std::vector<THtFilesRule> files;
    for (THtFilesRule& rule : result_.Files)
      if (rule.Access != TAccess::kUnset) files.push_back(std::move(rule));
    result_.Files = std::move(files);
    if (rewriteOn_ && !rewriteScript_.empty())
      result_.FrontController =
          Resolve(rewriteBase_.empty() ? folderUrl_ : rewriteBase_, rewriteScript_);
    else if (!fallback_.empty())
      result_.FrontController = fallback_;
    return std::move(result_);
  }

 private:
  enum class TFrame { kTransparent, kFiles, kSkipped };

  void Ignore(std::string name) {
    if (std::find(result_.Ignored.begin(), result_.Ignored.end(), name) == result_.Ignored.end())
      result_.Ignored.push_back(std::move(name));
  }

  TScopeAccess& Scope() { return inFiles_ >= 0 ? filesScopes_[inFiles_] : top_; }

  void Open(std::string_view line) {
    line.remove_prefix(1);
    if (!line.empty() && line.back() == '>') line.remove_suffix(1);
    std::vector<std::string> words = Words(line);
    const std::string name = words.empty() ? std::string() : words.front();
    if (skipDepth_ > 0) {
      ++skipDepth_;
      frames_.push_back(TFrame::kSkipped);
      return;
    }
    if (EqualsIgnoringCase(name, "IfModule")) {
      frames_.push_back(TFrame::kTransparent);
      return;
    }
    const bool files = EqualsIgnoringCase(name, "Files");
    const bool filesMatch = EqualsIgnoringCase(name, "FilesMatch");
    if ((files || filesMatch) && inFiles_ < 0 && words.size() >= 2) {
      THtFilesRule rule;
      rule.IsRegex = filesMatch || (words.size() >= 3 && words[1] == "~");
      rule.Pattern = words.size() >= 3 && words[1] == "~" ? words[2] : words[1];
      bool usable = true;
      if (rule.IsRegex) {
        auto flags = std::regex::ECMAScript | std::regex::optimize;
        std::string pattern = rule.Pattern;
        if (pattern.rfind("(?i)", 0) == 0) {
          pattern.erase(0, 4);
          flags |= std::regex::icase;
        }
        try {
          rule.Regex = std::regex(pattern, flags);
        } catch (const std::regex_error&) {
          usable = false;
        }
      }
      if (usable) {
        inFiles_ = static_cast<int>(result_.Files.size());
        result_.Files.push_back(std::move(rule));
        filesScopes_.emplace_back();
        frames_.push_back(TFrame::kFiles);
        return;
      }
    }
    Ignore("<" + name + ">");
    skipDepth_ = 1;
    frames_.push_back(TFrame::kSkipped);
  }

  void Close() {
    if (frames_.empty()) return;
    const TFrame frame = frames_.back();
    frames_.pop_back();
    if (frame == TFrame::kSkipped) --skipDepth_;
    if (frame == TFrame::kFiles) inFiles_ = -1;
  }

  void Directive(const std::vector<std::string>& w) {
    const std::string& name = w.front();
    const auto arg = [&](size_t i) { return i < w.size() ? std::string_view(w[i]) : ""; };
    const bool allArgument = w.size() == 3 && EqualsIgnoringCase(w[1], "all");
    if (EqualsIgnoringCase(name, "Require")) {
      if (allArgument && EqualsIgnoringCase(w[2], "denied"))
        Scope().Require = TAccess::kDenied;
      else if (allArgument && EqualsIgnoringCase(w[2], "granted"))
        Scope().Require = TAccess::kGranted;
      else
        Ignore(name);
    } else if (EqualsIgnoringCase(name, "Order")) {
      std::string order;
      for (size_t i = 1; i < w.size(); ++i) order += config::AsciiLowerCase(w[i]);
      Scope().OrderSeen = true;
      Scope().OrderAllowDeny = order == "allow,deny";
    } else if (EqualsIgnoringCase(name, "Deny") || EqualsIgnoringCase(name, "Allow")) {
      const bool all =
          w.size() == 3 && EqualsIgnoringCase(w[1], "from") && EqualsIgnoringCase(w[2], "all");
      if (!all) return Ignore(name);
      (EqualsIgnoringCase(name, "Deny") ? Scope().DenyAll : Scope().AllowAll) = true;
    } else if (inFiles_ >= 0) {
      Ignore(name);  // nothing else applies to single files here
    } else if (EqualsIgnoringCase(name, "FallbackResource") && w.size() == 2) {
      fallback_ = EqualsIgnoringCase(w[1], "disabled") ? std::string() : Resolve(folderUrl_, w[1]);
    } else if (EqualsIgnoringCase(name, "RewriteEngine") && w.size() == 2) {
      rewriteOn_ = EqualsIgnoringCase(w[1], "on");
    } else if (EqualsIgnoringCase(name, "RewriteBase") && w.size() == 2) {
      rewriteBase_ = w[1];
      if (rewriteBase_.empty() || rewriteBase_.back() != '/') rewriteBase_.push_back('/');
    } else if (EqualsIgnoringCase(name, "RewriteCond") && w.size() >= 3) {
      const std::string_view test = w[1];
      const bool fileName = EqualsIgnoringCase(test, "%{REQUEST_FILENAME}") ||
                            EqualsIgnoringCase(test, "%{SCRIPT_FILENAME}");
      if (fileName && (w[2] == "!-f" || w[2] == "!-d") && w.size() == 3)
        ++notFileConditions_;
      else
        otherConditions_.push_back(name);
    } else if (EqualsIgnoringCase(name, "RewriteRule") && w.size() >= 3) {
      Rule(arg(2), arg(3), w.size() <= 4);
    } else {
      Ignore(name);
    }
  }

  // One RewriteRule, with the conditions gathered since the last one.
  void Rule(std::string_view target, std::string_view flags, bool wellFormed) {
    const int notFile = notFileConditions_;
    std::vector<std::string> others = std::move(otherConditions_);
    notFileConditions_ = 0;
    otherConditions_.clear();
    if (wellFormed && target == "-" && HarmlessFlags(flags)) return;  // no substitution
    std::string script = TargetScript(target);
    if (wellFormed && notFile > 0 && !script.empty() && HarmlessFlags(flags) &&
        rewriteScript_.empty()) {
      rewriteScript_ = std::move(script);
      for (std::string& other : others) Ignore(std::move(other));
      return;
    }
    for (std::string& other : others) Ignore(std::move(other));
    Ignore("RewriteRule");
  }

  const std::string& folderUrl_;
  THtAccess result_;
  TScopeAccess top_;
  std::vector<TScopeAccess> filesScopes_;  // one per entry of result_.Files
  std::vector<TFrame> frames_;
  int inFiles_ = -1;
  int skipDepth_ = 0;
  bool rewriteOn_ = false;
  std::string rewriteBase_;
  std::string rewriteScript_;
  std::string fallback_;
  int notFileConditions_ = 0;
  std::vector<std::string> otherConditions_;
};

}  // namespace

bool THtFilesRule::Matches(const std::string& fileName) const {
  if (IsRegex) return std::regex_search(fileName, Regex);
  return ::fnmatch(Pattern.c_str(), fileName.c_str(), 0) == 0;
}

THtAccess ParseHtAccess(std::string_view text, const std::string& folderUrl) {
  return TParser(folderUrl).Parse(text);
}

}  // namespace tarvo::web
