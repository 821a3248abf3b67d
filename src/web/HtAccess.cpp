/*
 * Turns .htaccess text into a THtAccess record of access rules, rewrites, redirects and settings.
 * ParseHtAccess gives the text to a one-use TParser, which joins continued lines, splits them into
 * words and sends section tags to Open and Close, the rest to Directive. A stack of frames and a
 * few counters tell whether the current line is skipped, undecidable or scoped to a <Files> block.
 * What can't be honoured exactly is logged as ignored, recorded as unevaluated so that the scope
 * closes, or refused by an EHtAccessError, which becomes a result holding an error text.
 */
#include "web/HtAccess.h"

#include <fnmatch.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "config/AsciiCase.h"

namespace tarvo::web {
namespace {

using config::EqualsIgnoringCase;
using config::StartsWithIgnoringCase;

// Apache's method numbers (httpd.h); HEAD is GET's.
constexpr const char* kMethods[] = {
    "GET",     "PUT",       "POST",       "DELETE",          "CONNECT",  "OPTIONS",
    "TRACE",   "PATCH",     "PROPFIND",   "PROPPATCH",       "MKCOL",    "COPY",
    "MOVE",    "LOCK",      "UNLOCK",     "VERSION-CONTROL", "CHECKOUT", "UNCHECKOUT",
    "CHECKIN", "UPDATE",    "LABEL",      "REPORT",          "MKWORKSPACE", "MKACTIVITY",
    "BASELINE-CONTROL",     "MERGE"};
// Equals the number of names in kMethods (the last, MERGE, has index 25), so it is the first free
// bit and can stand for a method outside the table. A name added there needs this raised with it.
constexpr int kInvalidMethod = 26;

// The modules whose work this server does, or whose directives change nothing here: <IfModule>
// holds for these, by source file or by module name, as in Apache with them loaded.
constexpr const char* kPresentModules[] = {
    "core",         "http_core",   "mod_so",        "prefork",       "mpm_prefork",
    "mod_authz_core", "mod_authz_host", "mod_authz_user", "mod_authz_groupfile",
    "mod_access_compat", "mod_auth_basic", "mod_authn_core", "mod_authn_file", "mod_rewrite",
    "mod_dir",      "mod_mime",    "mod_alias",     "mod_env",       "mod_setenvif",
    "mod_php",      "mod_version", "mod_headers",   "mod_expires",   "mod_deflate",
    "mod_filter",   "mod_negotiation", "mod_autoindex", "mod_reqtimeout", "mod_status"};
// The Apache version <IfVersion> compares with.
constexpr int kApacheVersion[3] = {2, 4, 62};

// Both spellings are brought to the form used in kPresentModules: "mod_rewrite.c" loses its suffix
// and "rewrite_module" becomes "mod_rewrite". A name with neither ending, such as a bare
// "mod_rewrite", counts as absent.
bool ModulePresent(std::string_view name) {
  std::string key;
  if (name.size() > 2 && EqualsIgnoringCase(name.substr(name.size() - 2), ".c")) {
    key = std::string(name.substr(0, name.size() - 2));
  } else if (name.size() > 7 && name.substr(name.size() - 7) == "_module") {
    key = "mod_" + std::string(name.substr(0, name.size() - 7));
    if (key == "mod_php") return true;
  } else {
    return false;
  }
  return std::any_of(std::begin(kPresentModules), std::end(kPresentModules),
                     [&](const char* m) { return key == m; });
}

// "2.4", "2.4.10" -> compared with kApacheVersion: <0, 0, >0.
std::optional<int> CompareVersion(std::string_view text) {
  // Parts left out stay 0, so "2.4" is compared as 2.4.0 and yields 1 against 2.4.62: ">= 2.4"
  // holds and "= 2.4" does not.
  int parts[3] = {0, 0, 0};
  for (int i = 0; i < 3 && !text.empty(); ++i) {
    const auto dot = text.find('.');
    const std::string_view part = text.substr(0, dot);
    // Six digits at most, which keeps std::stoi below from overflowing. Anything that is not a
    // plain number gives nullopt, and the caller then treats the condition as undecided.
    if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos ||
        part.size() > 6)
      return std::nullopt;
    parts[i] = std::stoi(std::string(part));
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  if (!text.empty()) return std::nullopt;
  for (int i = 0; i < 3; ++i)
    if (kApacheVersion[i] != parts[i]) return kApacheVersion[i] < parts[i] ? -1 : 1;
  return 0;
}

// The line feed is not among these because LogicalLines has already cut the text there.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into `text`, so it must not outlive the buffer behind it.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// The words of a directive line as Apache's ap_getword_conf splits them: at blanks, "..." and
// '...' holding blanks; a backslash takes the next character only before another backslash or,
// inside quotes, before the closing quote (so "\." stays "\." for the patterns).
std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    char quote = 0;
    // Stepping past the opening quote here means that "" yields an empty word rather than none, so
    // code that looks at a word's first character has to test for empty first.
    if (line[i] == '"' || line[i] == '\'') quote = line[i++];
    std::string word;
    while (i < line.size() && (quote ? line[i] != quote : !IsBlank(line[i]))) {
      // Skips only the backslash; the character after it is then copied even if it is the closing
      // quote. Outside quotes a backslash before a blank is kept and the blank still ends the
      // word.
      if (line[i] == '\\' && i + 1 < line.size() &&
          (line[i + 1] == '\\' || (quote && line[i + 1] == quote)))
        ++i;
      word.push_back(line[i++]);
    }
    // Steps over the closing quote. If the line ended without one, the word simply runs to the end
    // of the line.
    if (quote && i < line.size()) ++i;
    words.push_back(std::move(word));
  }
  return words;
}

// Logical lines with the number of their first physical line: a backslash at the end of a line
// joins it with the next, as in Apache.
std::vector<std::pair<int, std::string>> LogicalLines(std::string_view text) {
  // Blank and comment lines are returned as well; Parse drops them after joining, so a '#' line
  // ending in a backslash takes the following line into the comment.
  std::vector<std::pair<int, std::string>> lines;
  std::string pending;
  int number = 0, first = 1;
  while (!text.empty()) {
    ++number;
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    while (!line.empty() && (line.back() == '\r' || IsBlank(line.back()))) line.remove_suffix(1);
    if (pending.empty()) first = number;
    // Trailing blanks are gone by now, so a backslash followed by spaces still joins. The pieces
    // are put together without a separator: "Deny fr\" and "om all" become "Deny from all".
    if (!line.empty() && line.back() == '\\') {
      line.remove_suffix(1);
      pending.append(line);
      continue;
    }
    pending.append(line);
    lines.emplace_back(first, std::move(pending));
    // A moved-from string has an unspecified value; without the clear, the next line could start
    // with leftovers and keep the wrong first number.
    pending.clear();
  }
  // The text ended on a backslash: what has been gathered still counts as a line.
  if (!pending.empty()) lines.emplace_back(first, std::move(pending));
  return lines;
}

// A URL path for `target`: absolute as it stands, relative against `base` (ends with '/').
std::string Resolve(const std::string& base, const std::string& target) {
  // With base "/blog/", "index.php" becomes "/blog/index.php" and "/index.php" stays as it is.
  if (!target.empty() && target.front() == '/') return target;
  return base + target;
}

// The flags of a RewriteRule or RewriteCond ("[L,QSA]"), each as written.
std::vector<std::string> Flags(std::string_view flags) {
  std::vector<std::string> list;
  // A text without its brackets gives the same empty list as "[]", which is why Rule checks the
  // delimiters itself.
  if (flags.size() < 2 || flags.front() != '[' || flags.back() != ']') return list;
  flags = flags.substr(1, flags.size() - 2);
  while (!flags.empty()) {
    const auto comma = flags.find(',');
    // Each comma separates, even inside a flag's value. "[,L]" yields an empty flag first, and
    // both callers let an empty flag pass as no flag.
    list.emplace_back(Trim(flags.substr(0, comma)));
    flags = comma == std::string_view::npos ? std::string_view() : flags.substr(comma + 1);
  }
  return list;
}

bool IsFlag(std::string_view flag, std::string_view shortName, std::string_view longName) {
  return EqualsIgnoringCase(flag, shortName) || EqualsIgnoringCase(flag, longName);
}

// Directives whose work this server does itself, or that change nothing a script or a client
// sees here: named in the log as ignored.
constexpr const char* kHarmless[] = {
    "Options", "AddDefaultCharset", "Header", "RequestHeader", "ExpiresActive", "ExpiresByType",
    "ExpiresDefault", "FileETag", "AddType", "AddCharset", "AddEncoding", "AddLanguage",
    "DefaultLanguage", "AddOutputFilter", "AddOutputFilterByType", "RemoveOutputFilter",
    "SetOutputFilter", "ServerSignature", "IndexIgnore", "IndexOptions", "IndexOrderDefault",
    "HeaderName", "ReadmeName", "AddIcon", "AddIconByType", "AddIconByEncoding",
    "AddDescription", "DefaultIcon", "LanguagePriority", "ForceLanguagePriority",
    "CheckSpelling", "CheckCaseOnly", "ContentDigest", "EnableSendfile", "EnableMMAP",
    "LimitRequestBody", "AuthBasicAuthoritative", "AuthGroupFile", "DeflateCompressionLevel"};

// Directive asks this before it refuses what can't stand inside <Files>, so these names are
// accepted there too.
bool Harmless(std::string_view name) {
  return std::any_of(std::begin(kHarmless), std::end(kHarmless),
                     [&](const char* h) { return EqualsIgnoringCase(name, h); });
}

// Thrown by the parser for what Apache refuses in a .htaccess file.
class EHtAccessError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Reads one file and is then spent, because Parse moves the result out. frames_ holds the open
// sections, outermost first; skipped_ and uncertain_ count the frames of those kinds, and files_
// and limit_ mirror the open <Files> and <Limit> frames. Code that pushes or pops a frame has to
// keep these in step, since the directive handlers look at them and not at the stack.
class TParser {
 public:
  // Only a reference is kept, so the folder URL must outlive the parser; a temporary string would
  // leave it dangling.
  explicit TParser(const std::string& folderUrl) : folderUrl_(folderUrl) {}

  // Errors of the file itself don't leave this method: the handlers throw EHtAccessError from any
  // depth and the catch below turns it into a result with Error set.
  THtAccess Parse(std::string_view text) {
    // Declared outside the try block so that the handler can still name the line.
    int number = 0;
    try {
      for (const auto& [lineNumber, line] : LogicalLines(text)) {
        number = lineNumber;
        const std::string_view trimmed = Trim(line);
        if (trimmed.empty() || trimmed.front() == '#') continue;
        if (trimmed.front() == '<') {
          // The tag check applies in skipped sections too. For "<Files x" the message names the
          // tag up to the first blank, giving "<Files> directive missing closing '>'".
          if (trimmed.back() != '>')
            throw EHtAccessError(std::string(trimmed.substr(0, trimmed.find(' '))) +
                                 "> directive missing closing '>'");
          const std::string_view inner = Trim(trimmed.substr(1, trimmed.size() - 2));
          if (!inner.empty() && inner.front() == '/')
            Close(Trim(inner.substr(1)));
          else
            Open(Words(inner));
        } else if (skipped_ == 0) {
          // Plain lines in a skipped section are dropped unread, so an unknown directive inside a
          // false <IfModule> is no error. Section tags still go through Open and Close, otherwise
          // the closing tags would no longer pair up.
          Directive(Words(trimmed));
        }
      }
      // Checked once all lines are read, so the number reported is that of the last line and not
      // of the tag left open.
      if (!frames_.empty())
        throw EHtAccessError("<" + frames_.back().Name + "> was not closed.");
    } catch (const EHtAccessError& e) {
      // A fresh object, so that no rule read before the error is applied half-way.
      THtAccess refused;
      refused.Error = "line " + std::to_string(number) + ": " + e.what();
      return refused;
    }
    // Copied at the end because a later FallbackResource line may replace or disable an earlier
    // one.
    result_.FrontController = fallback_;
    // Returning a member would copy it; the move leaves the parser without a usable result.
    return std::move(result_);
  }

 private:
  // How the contents of a section are read. kTransparent: as if the tags were not there (the
  // condition holds). kSkipped: not at all (it does not hold). kUncertain: the condition can't be
  // decided, so access directives close the scope and those that matter otherwise refuse the file.
  // The other three change where a rule goes or which methods it covers.
  enum class TKind { kTransparent, kSkipped, kUncertain, kFiles, kRequire, kLimit };
  // One open section. Name keeps the spelling of the opening tag, for messages and for matching
  // the closing tag.
  struct TFrame {
    TKind Kind;
    std::string Name;
    TRequire Section{};          // kRequire
    TMethodMask OuterLimit = 0;  // kLimit
  };

  // Keeps the order of first appearance and names a repeated directive once, so ten Header lines
  // make one entry.
  static void Note(std::vector<std::string>& list, std::string name) {
    if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
  }
  void Ignore(std::string name) { Note(result_.Ignored, std::move(name)); }

  // Where access directives go: the open <Files> section or the folder as a whole. The reference
  // stays valid while a section is open, because Files grows only in OpenFiles and that refuses to
  // nest.
  THtScope& Scope() { return files_ >= 0 ? result_.Files[files_].Scope : result_.Folder; }

  TAccessCompat& Compat() {
    // Created on first use, so a scope without Order, Allow, Deny or Satisfy keeps an empty
    // Compat.
    if (!Scope().Compat) Scope().Compat.emplace();
    return *Scope().Compat;
  }

  // The section a Require line joins: the innermost <Require...> section, else the scope's own
  // (one of its lines must pass).
  TRequire& CurrentSection() {
    // Innermost first. The reference returned points into frames_ and dies with the next push or
    // pop, so callers finish with it before they touch the stack.
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame)
      if (frame->Kind == TKind::kRequire) return frame->Section;
    if (!Scope().Require) {
      Scope().Require.emplace();
      Scope().Require->Limited = 0;  // the methods of the lines it gets
    }
    return *Scope().Require;
  }

  // Looks through the whole stack, so a section is found even with an <IfModule> between it and
  // the current line.
  bool InKind(TKind kind) const {
    return std::any_of(frames_.begin(), frames_.end(),
                       [&](const TFrame& f) { return f.Kind == kind; });
  }

  // For sections that need no more than a kind and a name. The counters are numbers and not flags
  // because such sections nest, and each Close takes off one.
  void Push(TKind kind, std::string name) {
    if (kind == TKind::kSkipped) ++skipped_;
    if (kind == TKind::kUncertain) ++uncertain_;
    frames_.push_back(TFrame{kind, std::move(name)});
  }

  // An access directive inside a section whose condition is not evaluated: the scope closes.
  void Unevaluated(const std::string& what) {
    // The scope keeps the first reason; the file-wide list gathers each distinct one.
    if (Scope().Unevaluated.empty()) Scope().Unevaluated = what;
    Note(result_.Unevaluated, what);
  }

  // Opens a section; w holds the words of the tag, its name first. On return exactly one frame has
  // been pushed, whatever the branch, or an error has been thrown: Close relies on that.
  void Open(const std::vector<std::string>& w) {
    const std::string name = w.empty() ? std::string() : w.front();
    const std::string key = config::AsciiLowerCase(name);
    // Comes first so that nothing inside a skipped section is judged: an unknown tag or wrong
    // arguments only add a frame to be closed again.
    if (skipped_ > 0) return Push(TKind::kSkipped, name);
    // What is nested below an undecided condition is undecided too, even an <IfModule>. An access
    // section here may have been meant to restrict, so it can't be dropped quietly and marks the
    // scope instead.
    if (uncertain_ > 0) {
      if (key == "files" || key == "filesmatch" || key.rfind("require", 0) == 0 ||
          key.rfind("limit", 0) == 0)
        Unevaluated("<" + name + "> inside <" + UncertainName() + ">");
      return Push(TKind::kUncertain, name);
    }
    if (key == "ifmodule") {
      if (w.size() != 2) throw EHtAccessError("<IfModule> takes one argument");
      // For "!mod_rewrite.c" the module is present and the test negated; the two are equal, so the
      // section is skipped. The contents are read only when they differ.
      const bool negated = !w[1].empty() && w[1].front() == '!';
      const bool present = ModulePresent(std::string_view(w[1]).substr(negated ? 1 : 0));
      return Push(present != negated ? TKind::kTransparent : TKind::kSkipped, name);
    }
    if (key == "ifdefine") {
      if (w.size() != 2) throw EHtAccessError("<IfDefine> takes one argument");
      // No parameter is defined here, as for an Apache started without -D.
      return Push(w[1].front() == '!' ? TKind::kTransparent : TKind::kSkipped, name);
    }
    if (key == "ifversion") return Push(IfVersion(w), name);
    if (key == "if" || key == "elseif" || key == "else" || key == "ifdirective" ||
        key == "ifsection" || key == "iffile") {
      // The tag is logged as ignored, but its contents are still looked at, under the stricter
      // rules for kUncertain.
      Ignore("<" + name + ">");
      return Push(TKind::kUncertain, name);
    }
    if (key == "files" || key == "filesmatch") return OpenFiles(w, key == "filesmatch");
    if (key == "requireall" || key == "requireany" || key == "requirenone") {
      if (w.size() != 1) throw EHtAccessError("<" + name + "> directive doesn't take additional arguments");
      // The rules inside are gathered in this frame's own Section and reach the scope when
      // CloseRequire runs.
      TFrame frame{TKind::kRequire, name};
      frame.Section.Limited = 0;
      // <RequireAll> has And set, <RequireAny> neither flag, and <RequireNone> only Negate, which
      // reads as "not any of these".
      frame.Section.And = key == "requireall";
      frame.Section.Negate = key == "requirenone";
      frames_.push_back(std::move(frame));
      return;
    }
    if (key == "limit" || key == "limitexcept") {
      // Nesting is refused, so there is no need to combine two method masks.
      if (InKind(TKind::kLimit)) throw EHtAccessError("Can't have <Limit> within <Limit>");
      if (w.size() < 2) throw EHtAccessError("<" + name + "> requires at least one argument");
      TMethodMask mask = 0;
      for (size_t i = 1; i < w.size(); ++i) {
        // The strict form gives 0 for a name outside the table; a misspelt method is thus refused
        // and does not leave the section limiting less than was written.
        const TMethodMask bit = MethodBit(w[i], true);
        if (!bit)
          throw EHtAccessError("Could not register method '" + w[i] + "' for <" + name +
                               " from .htaccess configuration");
        mask |= bit;
      }
      TFrame frame{TKind::kLimit, name};
      frame.OuterLimit = limit_;
      // For GET and POST the mask is bits 0 and 2, that is 5. <LimitExcept> takes the complement,
      // which also covers the bit for methods outside the table; HEAD shares GET's bit and is
      // exempt with it.
      limit_ = key == "limitexcept" ? ~mask : mask;
      frames_.push_back(std::move(frame));
      return;
    }
    throw EHtAccessError("<" + name + "> is not allowed in .htaccess files");
  }

  std::string UncertainName() const {
    // Gives the innermost undecided section, for messages. Callers ask only while uncertain_ is
    // above zero.
    for (auto frame = frames_.rbegin(); frame != frames_.rend(); ++frame)
      if (frame->Kind == TKind::kUncertain) return frame->Name;
    return {};
  }

  // Decides how the section is read. A single argument is a version to be equal to; with two, the
  // first is the operator.
  TKind IfVersion(const std::vector<std::string>& w) {
    std::string op = "=", version;
    if (w.size() == 2) {
      version = w[1];
    } else if (w.size() == 3) {
      op = w[1];
      version = w[2];
    } else {
      throw EHtAccessError("<IfVersion> takes one or two arguments");
    }
    if (op == "!") {
      op = "!=";
    }
    std::optional<int> order;
    // The pattern forms ("~", "!~" or a version starting with '/') are not evaluated. They leave
    // `order` empty, just like a version that can't be parsed, and the section becomes undecided
    // rather than false.
    if (op != "~" && op != "!~" && (version.empty() || version.front() != '/'))
      order = CompareVersion(version);
    if (!order) {
      Ignore("<IfVersion>");
      return TKind::kUncertain;
    }
    // *order: the server's version against the one written.
    bool holds;
    // "<IfVersion >= 2.4.10>" gives an order of 1, as 62 is above 10, so it holds. An unknown
    // operator is refused and not taken as false.
    if (op == "=" || op == "==") holds = *order == 0;
    else if (op == "!=") holds = *order != 0;
    else if (op == ">") holds = *order > 0;
    else if (op == ">=") holds = *order >= 0;
    else if (op == "<") holds = *order < 0;
    else if (op == "<=") holds = *order <= 0;
    else throw EHtAccessError("unknown operator '" + op + "' in <IfVersion>");
    return holds ? TKind::kTransparent : TKind::kSkipped;
  }

  // Starts a new rule in result_.Files; until the closing tag, Scope() leads there. Both a plain
  // pattern and a regular expression are kept with the text as written.
  void OpenFiles(const std::vector<std::string>& w, bool filesMatch) {
    // A <Files> block starts a scope of its own, so it can't stand inside another one, nor inside
    // a section whose rules belong to the scope around it.
    if (files_ >= 0 || InKind(TKind::kLimit) || InKind(TKind::kRequire))
      throw EHtAccessError("<" + w[0] + "> cannot occur within this section");
    // <Files ~ "..."> is the older way to write <FilesMatch>: three words, the last being a
    // regular expression.
    const bool tilde = !filesMatch && w.size() == 3 && w[1] == "~";
    if (w.size() != (tilde ? 3u : 2u)) throw EHtAccessError("<" + w[0] + "> takes one argument");
    THtFilesRule rule;
    rule.Pattern = w.back();
    if (filesMatch || tilde) {
      try {
        // A pattern that doesn't compile throws std::invalid_argument, which Parse does not catch;
        // it is translated here so that the error gets its line number.
        rule.Regex.emplace(rule.Pattern);
      } catch (const std::invalid_argument&) {
        throw EHtAccessError("Regular expression could not be compiled.");
      }
    }
    // Taken before the push_back, when the size is still the index the new rule will have.
    files_ = static_cast<int>(result_.Files.size());
    result_.Files.push_back(std::move(rule));
    frames_.push_back(TFrame{TKind::kFiles, w[0]});
  }

  // Takes off the innermost frame and undoes what opening it set up. The name must match, without
  // regard to case, so sections can't overlap.
  void Close(std::string_view name) {
    if (frames_.empty())
      throw EHtAccessError("</" + std::string(name) + "> without matching <" + std::string(name) +
                           "> section");
    // Taken off before CloseRequire runs; otherwise CurrentSection would find the section itself
    // and not its parent.
    TFrame frame = std::move(frames_.back());
    frames_.pop_back();
    if (!EqualsIgnoringCase(frame.Name, name))
      throw EHtAccessError("Expected </" + frame.Name + "> but saw </" + std::string(name) + ">");
    switch (frame.Kind) {
      case TKind::kSkipped:
        --skipped_;
        break;
      case TKind::kUncertain:
        --uncertain_;
        break;
      case TKind::kFiles:
        files_ = -1;
        break;
      case TKind::kLimit:
        // The frame brings back the mask that was in force before the section.
        limit_ = frame.OuterLimit;
        break;
      case TKind::kRequire:
        CloseRequire(std::move(frame));
        break;
      case TKind::kTransparent:
        break;
    }
  }

  // A <Require...> section joins its parent as mod_authz_core's add_authz_section has it.
  void CloseRequire(TFrame frame) {
    TRequire& section = frame.Section;
    // An empty section would have no rule to decide by, so it is refused.
    if (section.Children.empty())
      throw EHtAccessError("<" + frame.Name + "> directive contains no authorization directives");
    TRequire& parent = CurrentSection();
    // Under "one must pass" a negated section could only grant to whoever it fails to name, so it
    // is accepted only where all parts must pass.
    if (section.Negate && !parent.And)
      throw EHtAccessError("<" + frame.Name + "> directive has no effect in <RequireAny> directive");
    // The parent covers each method covered by one of its parts.
    parent.Limited |= section.Limited;
    // Sections that combine in the same way are flattened: a <RequireAny> with a and b inside
    // another <RequireAny> with c leaves one list of a, b and c. A negated section, or one that
    // combines differently, stays a child of its own, since flattening it would change the
    // outcome.
    if (!section.Negate && section.And == parent.And) {
      for (TRequire& child : section.Children) parent.Children.push_back(std::move(child));
    } else {
      parent.Children.push_back(std::move(section));
    }
  }

  // The directives that decide who gets in. Under an undecided condition these close the scope,
  // where others are ignored or refuse the file.
  static bool IsAccessDirective(std::string_view name) {
    for (const char* access : {"Require", "Order", "Allow", "Deny", "Satisfy", "AuthType",
                               "AuthName", "AuthUserFile", "AuthBasicProvider", "AuthMerging",
                               "AuthzSendForbiddenOnFailure"})
      if (EqualsIgnoringCase(name, access)) return true;
    return false;
  }

  // Handles one line outside skipped sections; w has at least one word because Parse drops blank
  // lines. The order of the tests matters: undecided sections first, then access directives, then
  // harmless ones, and only then what is valid for the folder alone.
  void Directive(const std::vector<std::string>& w) {
    const std::string& name = w.front();
    // Three outcomes, by what a wrong guess would cost: an access rule closes the scope, a
    // harmless directive is logged, and anything else refuses the whole file.
    if (uncertain_ > 0) {
      if (IsAccessDirective(name))
        Unevaluated(name + " inside <" + UncertainName() + ">");
      else if (Harmless(name))
        Ignore(name);
      else
        Unsupported(name + " inside <" + UncertainName() + ">");
      return;
    }
    const std::string key = config::AsciiLowerCase(name);
    if (key == "require") return Require(w);
    if (key == "order" || key == "allow" || key == "deny" || key == "satisfy") return Compat(w);
    // The second test lets AuthGroupFile and AuthBasicAuthoritative, which are listed as harmless,
    // go on to the next line.
    if (key.rfind("auth", 0) == 0 && IsAccessDirective(name)) return Auth(w);
    if (Harmless(name)) return Ignore(name);
    // Unsupported throws, so the code below runs only for the folder's own scope and need not look
    // at files_ again.
    if (files_ >= 0) Unsupported(name + " inside <Files>");
    if (key.rfind("rewrite", 0) == 0) return Rewrite(w);
    if (key == "redirect" || key == "redirectmatch" || key == "redirectpermanent" ||
        key == "redirecttemp")
      return AliasRedirect(w, key);
    if (key == "fallbackresource") {
      if (w.size() != 2) throw EHtAccessError("FallbackResource takes one argument");
      // An empty string stands for no fallback, so "disabled" also cancels an earlier line in the
      // same file.
      fallback_ = EqualsIgnoringCase(w[1], "disabled") ? std::string() : Resolve(folderUrl_, w[1]);
      return;
    }
    if (key == "directoryindex") {
      if (w.size() < 2) throw EHtAccessError("DirectoryIndex requires at least one argument");
      std::vector<std::string> names;
      for (size_t i = 1; i < w.size(); ++i)
        if (!EqualsIgnoringCase(w[i], "disabled")) names.push_back(w[i]);
      result_.DirectoryIndex = std::move(names);
      return;
    }
    if (key == "php_value" || key == "php_flag") {
      if (w.size() != 3) throw EHtAccessError(name + " takes two arguments");
      std::string value = w[2];
      if (key == "php_flag") {
        const std::string flag = config::AsciiLowerCase(value);
        // Four words count as true, in any case, and all others as "0".
        value = flag == "on" || flag == "1" || flag == "true" || flag == "yes" ? "1" : "0";
      } else if (EqualsIgnoringCase(value, "none")) {
        value.clear();
      }
      // Appended, not merged by name, so the order of the file is kept for settings given twice.
      result_.PhpSettings.emplace_back(w[1], std::move(value));
      return;
    }
    if (key == "php_admin_value" || key == "php_admin_flag")
      throw EHtAccessError(name + " not allowed here");
    if (key == "rewritemap") throw EHtAccessError("RewriteMap not allowed here");
    if (key == "setenvif" || key == "setenvifnocase" || key == "browsermatch" ||
        key == "browsermatchnocase")
      return SetEnvIf(w, key);
    if (key == "errordocument") {
      // Exactly three digits, which also means std::stoi can't fail.
      if (w.size() != 3 || w[1].size() != 3 ||
          w[1].find_first_not_of("0123456789") != std::string::npos)
        throw EHtAccessError("ErrorDocument takes two arguments, Change responses for HTTP errors");
      const int code = std::stoi(w[1]);
      if (code < 400 || code > 599)
        throw EHtAccessError("Unsupported HTTP response code " + w[1]);
      // Empty text stands for the server's own error page, which is what "default" asks for.
      result_.ErrorDocuments.emplace_back(code, EqualsIgnoringCase(w[2], "default") ? "" : w[2]);
      return;
    }
    if (key == "setenv") {
      if (w.size() < 2 || w.size() > 3) throw EHtAccessError("SetEnv takes one or two arguments");
      // An empty string sets the variable without a value, while UnsetEnv stores nullopt. Both go
      // into one list so that their order in the file is kept.
      result_.SetEnv.emplace_back(w[1], w.size() == 3 ? w[2] : std::string());
      return;
    }
    if (key == "unsetenv") {
      for (size_t i = 1; i < w.size(); ++i) result_.SetEnv.emplace_back(w[i], std::nullopt);
      return;
    }
    if (key == "sethandler" || key == "addhandler" || key == "forcetype" || key == "action" ||
        key == "passenv" || key == "removehandler" ||
        key == "removetype" || key == "directoryslash" || key == "acceptpathinfo" ||
        key == "sslrequiressl" || key == "sslrequire" || key == "ssloptions")
      return Unsupported(name);
    // An unknown name refuses the file and is not skipped, since a misspelt access rule would
    // otherwise vanish unnoticed.
    throw EHtAccessError("Invalid command '" + name +
                         "', perhaps misspelled or defined by a module not included in the "
                         "server configuration");
  }

  // A directive Apache applies that this server can't apply exactly: rather than run a request
  // it was meant to shape, every request the file governs is answered 500.
  [[noreturn]] static void Unsupported(const std::string& what) {
    throw EHtAccessError(what + ": not supported here");
  }

  void SetEnvIf(const std::vector<std::string>& w, const std::string& key) {
    const bool browser = key.rfind("browsermatch", 0) == 0;
    // Index of the first variable; the pattern stands just before it. "BrowserMatch MSIE old" has
    // its pattern at 1 and variables from 2, and is stored like "SetEnvIf User-Agent MSIE old",
    // where they are at 2 and 3.
    const size_t first = browser ? 2 : 3;
    if (w.size() <= first) throw EHtAccessError(w[0] + ": missing arguments");
    TSetEnvIf line{browser ? "User-Agent" : w[1],
                   Compile(w[first - 1], key.find("nocase") != std::string::npos, w[0].c_str()),
                   std::vector<std::string>(w.begin() + static_cast<long>(first), w.end())};
    result_.SetEnvIf.push_back(std::move(line));
  }

  void AliasRedirect(const std::vector<std::string>& w, const std::string& key) {
    TAliasRedirect redirect;
    // Index of the URL path or pattern; it moves on by one when a status is written before it.
    size_t i = 1;
    if (key == "redirectpermanent") {
      redirect.Status = 301;
    } else if (key == "redirecttemp") {
      redirect.Status = 302;
    } else if (w.size() > 1) {
      const std::string code = config::AsciiLowerCase(w[1]);
      if (code == "permanent") redirect.Status = 301, ++i;
      else if (code == "temp") redirect.Status = 302, ++i;
      else if (code == "seeother") redirect.Status = 303, ++i;
      else if (code == "gone") redirect.Status = 410, ++i;
      else if (code.size() == 3 && code.find_first_not_of("0123456789") == std::string::npos)
        redirect.Status = std::stoi(code), ++i;
    }
    // Applies to a number written in the line: "Redirect 200 /a" is refused here, while the named
    // forms lie within the range.
    if (redirect.Status < 300 || redirect.Status > 599)
      throw EHtAccessError(w[0] + ": invalid status " + std::to_string(redirect.Status));
    const bool takesTarget = redirect.Status >= 300 && redirect.Status <= 399;
    // Guards the reads of w[i] and w[i + 1] below. "Redirect 301 /a /b" has four words with i = 2,
    // and 2 + 2 fits; "Redirect gone /a" has three, as 410 takes no target and 2 + 1 is due.
    if (w.size() != i + (takesTarget ? 2 : 1))
      throw EHtAccessError(takesTarget && w.size() == i + 1 ? "URL to redirect to is missing"
                                                            : w[0] + ": wrong number of arguments");
    if (key == "redirectmatch") {
      redirect.Regex.emplace(Compile(w[i], false, "RedirectMatch"));
    } else {
      redirect.Path = w[i];
      if (redirect.Path.empty() || redirect.Path.front() != '/')
        throw EHtAccessError(w[0] + ": the URL-path must begin with '/'");
    }
    if (takesTarget) {
      redirect.Target = w[i + 1];
      // A target is a path on this server or a full URL; a relative one such as "new.html" is
      // refused.
      if (redirect.Target.empty() ||
          (redirect.Target.front() != '/' && redirect.Target.find("://") == std::string::npos))
        throw EHtAccessError(w[0] + " to non-URL");
    }
    result_.Redirects.push_back(std::move(redirect));
  }

  // Turns one Require line into a leaf of the rule tree and adds it to the section it stands in.
  void Require(const std::vector<std::string>& w) {
    size_t i = 1;
    TRequire line;
    // The starting kind, which stays for the providers that are known but not evaluated here.
    line.Kind = TRequire::TKind::kUnevaluated;
    line.Limited = limit_;
    if (i < w.size() && EqualsIgnoringCase(w[i], "not")) {
      line.Negate = true;
      ++i;
    }
    const std::string provider = i < w.size() ? config::AsciiLowerCase(w[i]) : std::string();
    // The std::min keeps the start of the range inside the vector when "Require" stands alone; the
    // provider is then empty and ends in the error for unknown ones.
    const std::vector<std::string> args(w.begin() + static_cast<long>(std::min(i + 1, w.size())),
                                        w.end());
    if (provider == "all") {
      if (args.size() != 1 || (!EqualsIgnoringCase(args[0], "granted") &&
                               !EqualsIgnoringCase(args[0], "denied")))
        throw EHtAccessError("Require all: argument must be 'granted' or 'denied'");
      line.Kind = TRequire::TKind::kAll;
      // For kAll the And field carries the answer itself: true for "granted", false for "denied".
      line.And = EqualsIgnoringCase(args[0], "granted");
    } else if (provider == "ip") {
      if (args.empty()) throw EHtAccessError("Require ip: an address or range is required");
      line.Kind = TRequire::TKind::kIp;
      for (const std::string& arg : args) {
        auto range = TIpRange::Parse(arg);
        if (!range) throw EHtAccessError("ip address '" + arg + "' appears to be invalid");
        line.Ranges.push_back(*range);
      }
    } else if (provider == "local") {
      if (!args.empty()) throw EHtAccessError("Require local does not take an argument");
      line.Kind = TRequire::TKind::kLocal;
    } else if (provider == "valid-user") {
      line.Kind = TRequire::TKind::kValidUser;
    } else if (provider == "user") {
      line.Kind = TRequire::TKind::kUser;
      line.Users = args;
    } else if (provider == "method") {
      if (args.empty()) throw EHtAccessError("Require method: a method is required");
      line.Kind = TRequire::TKind::kMethod;
      for (const std::string& arg : args) {
        const TMethodMask bit = MethodBit(arg, true);
        if (!bit) throw EHtAccessError("Require method: unknown method '" + arg + "'");
        line.Methods |= bit;
      }
    } else if (provider == "env") {
      line.Kind = TRequire::TKind::kEnv;
      // The Users field holds variable names for this kind.
      line.Users = args;
    } else if (provider == "host" || provider == "forward-dns" ||
               provider == "expr" || provider == "group" || provider == "file-owner" ||
               provider == "file-group" || provider == "dbm-group" || provider == "dbd-group" ||
               provider.rfind("ldap-", 0) == 0) {
      // Recorded but not refused: the line keeps its place in the tree as unevaluated, and its
      // text can tell which rule it was.
      line.Text = "Require " + std::string(line.Negate ? "not " : "") + w[i];
      Note(result_.Unevaluated, line.Text);
    } else {
      throw EHtAccessError("Unknown Authz provider: " + (i < w.size() ? w[i] : std::string()));
    }
    TRequire& section = CurrentSection();
    // In a section where one passing line is enough, "not" is refused; "Require not ip" needs a
    // <RequireAll> around it. The scope's own section is of the first sort.
    if (line.Negate && !section.And)
      throw EHtAccessError("negative Require directive has no effect in <RequireAny> directive");
    section.Limited |= line.Limited;
    section.Children.push_back(std::move(line));
  }

  // Handles Order, Satisfy, Allow and Deny. Order and Satisfy are settings per method, so a later
  // line overwrites an earlier one; Allow and Deny append rules that carry their own method mask.
  void Compat(const std::vector<std::string>& w) {
    const std::string key = config::AsciiLowerCase(w[0]);
    // Writes the value into the slot of each method limit_ covers: inside <Limit GET POST> slots 0
    // and 2, outside such a section all 64. It is generic because the Order and Satisfy tables
    // hold different types.
    const auto perMethod = [&](auto& table, auto value) {
      for (int m = 0; m < 64; ++m)
        if (limit_ & (TMethodMask{1} << m)) table[static_cast<size_t>(m)] = value;
    };
    using TOrder = TAccessCompat::TOrder;
    using TSatisfy = TAccessCompat::TSatisfy;
    if (key == "order") {
      if (w.size() != 2) throw EHtAccessError("Order takes one argument");
      const std::string value = config::AsciiLowerCase(w[1]);
      // The value must be one word: "Order allow, deny" with a blank splits in two and fails the
      // count above.
      if (value == "allow,deny") perMethod(Compat().Order, TOrder::kAllowDeny);
      else if (value == "deny,allow") perMethod(Compat().Order, TOrder::kDenyAllow);
      else if (value == "mutual-failure") perMethod(Compat().Order, TOrder::kMutualFailure);
      else throw EHtAccessError("unknown order");
      return;
    }
    if (key == "satisfy") {
      if (w.size() != 2) throw EHtAccessError("Satisfy takes one argument");
      if (EqualsIgnoringCase(w[1], "all")) perMethod(Compat().Satisfy, TSatisfy::kAll);
      else if (EqualsIgnoringCase(w[1], "any")) perMethod(Compat().Satisfy, TSatisfy::kAny);
      else throw EHtAccessError("Satisfy either 'any' or 'all'.");
      return;
    }
    if (w.size() < 3 || !EqualsIgnoringCase(w[1], "from"))
      throw EHtAccessError("allow and deny must be followed by 'from'");
    std::vector<THostRule>& list = key == "allow" ? Compat().Allow : Compat().Deny;
    for (size_t i = 2; i < w.size(); ++i) {
      THostRule rule;
      rule.Limited = limit_;
      const std::string& where = w[i];
      // The order of these tests matters: "env=" and "all" are recognised before the address
      // parser, and only what is left can be a host name. A text with '/' that didn't parse was
      // meant as a range, so it is refused and not taken for a host.
      if (StartsWithIgnoringCase(where, "env=")) {
        rule.Kind = THostRule::TKind::kEnv;
        rule.Variable = where.substr(4);
      } else if (EqualsIgnoringCase(where, "all")) {
        rule.Kind = THostRule::TKind::kAll;
      } else if (auto range = TIpRange::Parse(where)) {
        rule.Kind = THostRule::TKind::kIp;
        rule.Range = *range;
      } else if (where.find('/') != std::string::npos) {
        throw EHtAccessError("An IP address was expected");
      } else {
        rule.Kind = THostRule::TKind::kUnevaluated;  // a host name: decided by reverse look-up
      }
      if (rule.Kind == THostRule::TKind::kUnevaluated) Note(result_.Unevaluated, w[0] + " from " + where);
      list.push_back(std::move(rule));
    }
  }

  void Auth(const std::vector<std::string>& w) {
    const std::string key = config::AsciiLowerCase(w[0]);
    // Checks the count only when the value is asked for, because two of the directives below take
    // more than one word.
    const auto one = [&]() -> const std::string& {
      if (w.size() != 2) throw EHtAccessError(w[0] + " takes one argument");
      return w[1];
    };
    if (key == "authtype") {
      Scope().AuthType = one();
    } else if (key == "authname") {
      Scope().AuthName = one();
    } else if (key == "authuserfile") {
      // A second word is accepted but not kept.
      if (w.size() < 2 || w.size() > 3) throw EHtAccessError("AuthUserFile takes one or two arguments");
      Scope().AuthUserFile = w[1];
    } else if (key == "authbasicprovider") {
      bool others = false;
      // One provider other than "file" marks the scope as unevaluated, even if "file" is listed
      // too. The flag is assigned afresh on each line, so the last line decides.
      for (size_t i = 1; i < w.size(); ++i) others |= !EqualsIgnoringCase(w[i], "file");
      Scope().AuthProviderUnevaluated = others;
      if (others) Note(result_.Unevaluated, "AuthBasicProvider");
    } else if (key == "authmerging") {
      const std::string value = config::AsciiLowerCase(one());
      if (value == "off") Scope().Merging = TAuthMerging::kOff;
      else if (value == "and") Scope().Merging = TAuthMerging::kAnd;
      else if (value == "or") Scope().Merging = TAuthMerging::kOr;
      else throw EHtAccessError("AuthMerging must be one of: Off | And | Or");
    } else {  // AuthzSendForbiddenOnFailure
      const std::string value = config::AsciiLowerCase(one());
      if (value != "on" && value != "off") throw EHtAccessError(w[0] + " must be On or Off");
      Scope().ForbiddenOnFailure = value == "on";
    }
  }

  // Wraps the TRegex constructor so that a bad pattern refuses the file with the directive's name;
  // Parse catches only EHtAccessError.
  static TRegex Compile(const std::string& pattern, bool caseless, const char* directive) {
    try {
      return TRegex(pattern, caseless);
    } catch (const std::invalid_argument&) {
      throw EHtAccessError(std::string(directive) + ": cannot compile regular expression '" +
                           pattern + "'");
    }
  }

  static bool HasFlag(const std::vector<std::string>& flags, std::string_view s,
                      std::string_view l) {
    return std::any_of(flags.begin(), flags.end(),
                       [&](const std::string& f) { return IsFlag(f, s, l); });
  }

  void Rewrite(const std::vector<std::string>& w) {
    const std::string key = config::AsciiLowerCase(w[0]);
    // Set by any Rewrite... directive, even "RewriteEngine Off", so a file that mentions rewriting
    // can be told from one that doesn't.
    result_.HasRewrite = true;
    if (key == "rewriteengine") {
      if (w.size() != 2) throw EHtAccessError("RewriteEngine takes one argument");
      result_.RewriteEngine = EqualsIgnoringCase(w[1], "on");
    } else if (key == "rewritebase") {
      if (w.size() != 2 || w[1].empty() || w[1].front() != '/')
        throw EHtAccessError("RewriteBase: argument is not a valid URL");
      result_.RewriteBase = w[1];
      // "/blog" becomes "/blog/", so a relative result can be appended directly.
      if (result_.RewriteBase.back() != '/') result_.RewriteBase.push_back('/');
    } else if (key == "rewritecond") {
      Condition(w);
    } else if (key == "rewriterule") {
      Rule(w);
    } else {
      Unsupported(w[0]);  // RewriteOptions
    }
  }

  // Reads one RewriteCond and parks it in conditions_ until the next RewriteRule takes it.
  void Condition(const std::vector<std::string>& w) {
    if (w.size() < 3 || w.size() > 4) throw EHtAccessError("RewriteCond: bad argument line");
    const std::vector<std::string> flags = w.size() == 4 ? Flags(w[3]) : std::vector<std::string>();
    // NV is accepted but has no effect in this method.
    for (const std::string& flag : flags)
      if (!flag.empty() && !IsFlag(flag, "NC", "nocase") && !IsFlag(flag, "OR", "ornext") &&
          !IsFlag(flag, "NV", "novary"))
        throw EHtAccessError("RewriteCond: unknown flag '" + flag + "'");
    using TTest = TRewriteCondition::TTest;
    TRewriteCondition c;
    c.TestString = w[1];
    c.NoCase = HasFlag(flags, "NC", "nocase");
    c.Or = HasFlag(flags, "OR", "ornext");
    // A view into w[2], which lives as long as the call; what has to last is copied into Operand
    // or compiled.
    std::string_view pattern = w[2];
    if (EqualsIgnoringCase(w[1], "expr")) Unsupported("RewriteCond expr");
    if (!pattern.empty() && pattern.front() == '!') {
      c.Negate = true;
      pattern.remove_prefix(1);
    }
    static constexpr std::pair<std::string_view, TTest> kTests[] = {
        {"-f", TTest::kFile},      {"-F", TTest::kFile},        {"-d", TTest::kDirectory},
        {"-s", TTest::kNonEmpty},  {"-l", TTest::kLink},        {"-L", TTest::kLink},
        {"-h", TTest::kLink},      {"-x", TTest::kExecutable},  {"-eq", TTest::kIntEqual},
        {"-ne", TTest::kIntNotEqual}, {"-lt", TTest::kIntLess}, {"-le", TTest::kIntLessEqual},
        {"-gt", TTest::kIntGreater},  {"-ge", TTest::kIntGreaterEqual}};
    bool fileTest = false;
    // Only the three-character names, the integer tests, may have a value attached: "-lt5" gives
    // kIntLess with operand "5". "-l" has two characters and must match whole, so it doesn't claim
    // "-lt5".
    for (const auto& [name, test] : kTests) {
      if (pattern == name) {
        c.Test = test;
        fileTest = true;
      } else if (pattern.size() > name.size() && pattern.substr(0, name.size()) == name &&
                 name.size() == 3) {
        c.Test = test;  // "-lt5": the integer follows
        c.Operand = std::string(pattern.substr(3));
        fileTest = true;
      }
    }
    // An unlisted test such as "-U" would otherwise be compiled as a regular expression and
    // quietly mean something else.
    if (!fileTest && pattern.size() >= 2 && pattern.front() == '-' &&
        std::isalpha(static_cast<unsigned char>(pattern[1])) &&
        (pattern.size() == 2 || pattern.size() == 3))
      Unsupported("RewriteCond " + std::string(pattern));  // -U: a subrequest
    if (!fileTest) {
      // The two-character signs go first; "<=b" would otherwise be read as '<' with operand "=b".
      if (pattern.substr(0, 2) == "<=") c.Test = TTest::kLessEqual;
      else if (pattern.substr(0, 2) == ">=") c.Test = TTest::kGreaterEqual;
      else if (!pattern.empty() && pattern.front() == '=') c.Test = TTest::kEqual;
      else if (!pattern.empty() && pattern.front() == '<') c.Test = TTest::kLess;
      else if (!pattern.empty() && pattern.front() == '>') c.Test = TTest::kGreater;
      if (c.Test == TTest::kRegex) {
        c.Regex.emplace(Compile(std::string(pattern), c.NoCase, "RewriteCond"));
      } else {
        const size_t skip = c.Test == TTest::kLessEqual || c.Test == TTest::kGreaterEqual ? 2 : 1;
        c.Operand = std::string(pattern.substr(skip));
        // In a pattern written ="" the word starts with '=', so Words keeps the quotes as
        // characters; they are removed here to compare with the empty string.
        if (c.Operand == "\"\"") c.Operand.clear();
      }
    }
    conditions_.push_back(std::move(c));
  }

  void Rule(const std::vector<std::string>& w) {
    if (w.size() < 3 || w.size() > 4) throw EHtAccessError("RewriteRule: bad argument line");
    const std::vector<std::string> flags = w.size() == 4 ? Flags(w[3]) : std::vector<std::string>();
    // Flags returns an empty list for a missing bracket, so "L" in place of "[L]" has to be caught
    // here or the flag would be lost.
    if (w.size() == 4 && (w[3].size() < 2 || w[3].front() != '[' || w[3].back() != ']'))
      throw EHtAccessError("RewriteRule: bad flag delimiters");
    std::string pattern = w[1];
    const bool negate = !pattern.empty() && pattern.front() == '!';
    if (negate) pattern.erase(0, 1);
    // The NC flag goes into the compiled pattern, which is why RuleFlag has nothing to do for it.
    TRewriteRule rule{Compile(pattern, HasFlag(flags, "NC", "nocase"), "RewriteRule")};
    rule.Negate = negate;
    rule.Substitution = w[2];
    // The rule takes all conditions written since the rule before it. Clearing the moved-from
    // vector ensures that the next rule starts without any.
    rule.Conditions = std::move(conditions_);
    conditions_.clear();
    for (const std::string& flag : flags) RuleFlag(rule, flag);
    result_.RewriteRules.push_back(std::move(rule));
  }

  // One flag of a RewriteRule, as mod_rewrite's cmd_rewriterule_setflag reads it.
  static void RuleFlag(TRewriteRule& rule, const std::string& flag) {
    // Splits at the first '=' only: "E=A:B=C" has key "e" and value "A:B=C".
    const auto equals = flag.find('=');
    const std::string key = config::AsciiLowerCase(flag.substr(0, equals));
    const std::string value = equals == std::string::npos ? std::string() : flag.substr(equals + 1);
    const auto number = [&](int low, int high) {
      // The limit of four digits keeps std::stoi in range; the caller's bounds are checked after
      // it.
      if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos)
        throw EHtAccessError("RewriteRule: bad value in flag '" + flag + "'");
      const int n = std::stoi(value);
      if (n < low || n > high) throw EHtAccessError("RewriteRule: bad value in flag '" + flag + "'");
      return n;
    };
    if (key.empty() || key == "nc" || key == "nocase" || key == "ns" || key == "nosubreq" ||
        key == "nv" || key == "novary" || key == "dpi" || key == "discardpath" ||
        key == "discardpathinfo") {
      // matching without case is compiled in; there are no subrequests and no Vary to add;
      // DPI: the path info is part of the path the rules see here already
    } else if (key == "l" || key == "last") {
      rule.Last = true;
    } else if (key == "end") {
      rule.End = true;
    } else if (key == "qsa" || key == "qsappend") {
      rule.QueryAppend = true;
    } else if (key == "qsd" || key == "qsdiscard") {
      rule.QueryDiscard = true;
    } else if (key == "ne" || key == "noescape") {
      rule.NoEscape = true;
    } else if (key == "b" && value.empty()) {
      // Only the plain [B]. With a list of characters, [B=...], the flag falls through to the
      // unsupported ones below.
      rule.EscapeBackReferences = true;
    } else if (key == "pt" || key == "passthrough") {
      // no Alias or handler maps a URL here: passing the result on is what happens anyway
    } else if (key == "c" || key == "chain") {
      rule.Chain = true;
    } else if (key == "n" || key == "next") {
      rule.NextRound = true;
    } else if (key == "s" || key == "skip") {
      rule.Skip = number(1, 9999);
    } else if (key == "f" || key == "forbidden") {
      rule.Status = 403;
    } else if (key == "g" || key == "gone") {
      rule.Status = 410;
    } else if (key == "r" || key == "redirect") {
      // [R] alone means 302. [R=301] sets Redirect, while a code outside 300 to 399, such as
      // [R=404], sets Status, the field [F] and [G] use as well, so the rule answers without
      // sending the client elsewhere.
      int code = 302;
      const std::string v = config::AsciiLowerCase(value);
      if (v == "permanent") code = 301;
      else if (v == "temp") code = 302;
      else if (v == "seeother") code = 303;
      else if (!v.empty()) code = number(300, 599);
      if (code >= 300 && code <= 399) rule.Redirect = code;
      else rule.Status = code;
    } else if (key == "e" || key == "env") {
      if (value.empty()) throw EHtAccessError("RewriteRule: bad value in flag '" + flag + "'");
      // NAME:value is split at the first colon, so the value may contain more of them; without a
      // colon it is empty.
      const auto colon = value.find(':');
      rule.Environment.emplace_back(value.substr(0, colon),
                                    colon == std::string::npos ? "" : value.substr(colon + 1));
    } else if (key == "t" || key == "type") {
      // A type that hands the file to a handler (PHP's) would run it as a script: not here.
      if (config::AsciiLowerCase(value).find("php") != std::string::npos)
        Unsupported("RewriteRule flag [" + flag + "]");
      rule.MimeType = value;
    } else if (key == "co" || key == "cookie" || key == "h" || key == "handler" || key == "p" ||
               key == "proxy" || key == "b" || key == "bnp" || key == "backrefnoplus" ||
               key == "bctls" || key == "bne" || key == "unsafeallow3f" ||
               key == "unsafeprefixstat" || key == "qsl" || key == "qslast") {
      // Flags Apache knows but this server can't carry out get their own message, apart from the
      // unknown ones below.
      Unsupported("RewriteRule flag [" + flag + "]");
    } else {
      throw EHtAccessError("RewriteRule: unknown flag '" + flag + "'");
    }
  }

  const std::string& folderUrl_;
  THtAccess result_;
  std::vector<TFrame> frames_;
  int files_ = -1;  // the <Files> section being read, in result_.Files
  // Number of open kSkipped frames; above zero, nothing is read but section tags.
  int skipped_ = 0;
  // Number of open kUncertain frames. Open tests skipped_ first, so a section below a skipped one
  // is counted there.
  int uncertain_ = 0;
  // The methods the rules now being read apply to; it differs from kAllMethods only between a
  // <Limit> or <LimitExcept> tag and its end.
  TMethodMask limit_ = kAllMethods;
  std::string fallback_;
  std::vector<TRewriteCondition> conditions_;  // for the next RewriteRule
};

}  // namespace

// The bit is the index in kMethods: POST at 2 gives 4, and HEAD shares bit 0 with GET, so a rule
// for GET covers both. Names are compared with regard to case. For an unknown name the strict form
// returns 0, so the parser can refuse it; the other returns the reserved bit 26, so such a method
// can still be tested against a mask.
TMethodMask MethodBit(std::string_view method, bool strict) {
  if (method == "HEAD") return 1;
  for (int i = 0; i < kInvalidMethod; ++i)
    if (method == kMethods[i]) return TMethodMask{1} << i;
  return strict ? 0 : TMethodMask{1} << kInvalidMethod;
}

bool THtFilesRule::Matches(const std::string& fileName) const {
  // A regular expression may match anywhere in the name unless it is anchored, while the wildcard
  // pattern below must cover the whole name.
  if (Regex) return Regex->Search(fileName);
  return ::fnmatch(Pattern.c_str(), fileName.c_str(), FNM_PATHNAME) == 0;
}

// The entry point. `folderUrl` is the URL path of the file's folder and must end with '/', because
// relative targets are appended to it. Callers must look at Error before they use the result: a
// refused file comes back as a return value, not as an exception.
THtAccess ParseHtAccess(std::string_view text, const std::string& folderUrl) {
  return TParser(folderUrl).Parse(text);
}

}  // namespace tarvo::web
