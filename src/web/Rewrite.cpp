/*
 * Applies the rewrite rules, redirects and variable settings of parsed .htaccess files to a
 * request, following Apache's per-directory behaviour. RunRewriteRules turns the URL path into a
 * file system name, lets ApplyRule change that name rule by rule, and has UrlOf turn the outcome
 * back into a URL path or a Location. ApplyRule tests its conditions through ConditionHolds, and
 * both get their text from Expand, which reads %{NAME} through Variable. Query and environment
 * changes are made in the caller's TRewriteRound as the rules run, so they stay there even when
 * the result reports no rewrite. Settings the rules can't honour and results that are no valid
 * path end in ERewriteFailed with an HTTP status.
 */
#include "web/Rewrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <optional>

#include "config/AsciiCase.h"
#include "web/HttpSession.h"

namespace tarvo::web {
namespace {

using config::EqualsIgnoringCase;
using config::StartsWithIgnoringCase;

// Upper-case digits serve EscapeUri, the lower-case ones below only EscapeBackReference.
constexpr char kHex[] = "0123456789ABCDEF";
constexpr char kLowerHex[] = "0123456789abcdef";

// Apache's escape_backref for [B]: all but letters, digits and '_' percent-encoded (in lower
// case, as Apache writes them), a space as '+'.
std::string EscapeBackReference(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast keeps bytes from 0x80 up non-negative: std::isalnum is undefined for other negative
    // values, and the shifts below index the digit table. "a b/c" becomes "a+b%2fc".
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '_') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.append(1, '%').append(1, kLowerHex[u >> 4]).append(1, kLowerHex[u & 15]);
    }
  }
  return out;
}

// "scheme://": a substitution that names another URL, which makes the rule a redirect.
bool IsAbsoluteUrl(std::string_view text) {
  const auto colon = text.find("://");
  if (colon == std::string_view::npos || colon == 0) return false;
  for (size_t i = 0; i < colon; ++i)
    if (!std::isalpha(static_cast<unsigned char>(text[i]))) return false;
  return true;
}

// The value of a variable, searched from the newest entry back. A missing variable and an empty
// one both give "", so callers can't tell them apart.
std::string Lookup(const TEnvironment& environment, std::string_view name) {
  for (auto entry = environment.rbegin(); entry != environment.rend(); ++entry)
    if (entry->first == name) return entry->second;
  return {};
}

// Overwrites an existing entry in its place and appends only a new name, so repeated settings add
// no duplicates.
void SetVariable(TEnvironment& environment, const std::string& name, std::string value) {
  for (auto& entry : environment)
    if (entry.first == name) {
      entry.second = std::move(value);
      return;
    }
  environment.emplace_back(name, std::move(value));
}

// What one pass over the rules works with.
struct TPass {
  // A reference: what a rule does to the query or the environment is seen by the rules after it
  // and by the caller.
  TRewriteRound& Round;
  std::string PerDir;    // the folder in the file system, with a trailing '/'
  std::string Filename;  // the request in the file system (path info included)
};

// The file system name Apache's directory walk leaves in r->filename: the path up to its first
// segment that doesn't exist.
std::string RequestFilename(const TPass& pass) {
  const std::string& path = pass.Round.Path;
  std::string name = pass.Round.DocRoot;
  // Starts behind the leading '/' of the path. With "/blog/post/42" below "/srv/www", where "blog"
  // is a folder and "post" doesn't exist, the result is "/srv/www/blog/post".
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Empty segments, as in "//" or after a trailing '/', add nothing, so the name never ends in a
    // slash of the path's.
    if (end > start) {
      name.append("/").append(path, start, end - start);
      struct stat st {};
      // The segment is appended before the test, so the first name that is missing or is no folder
      // is still part of the result. A regular file ends the walk too, which leaves its path info
      // off.
      if (::stat(name.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) break;
    }
    start = end + 1;
  }
  return name;
}

// Reads the local time, not UTC. A name that matches none of the cases below gets the full stamp
// of 14 digits, e.g. "20240131235959".
std::string TimeVariable(std::string_view name) {
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  char buffer[32];
  // Pads to two digits, since conditions often compare these values as text: "09" sorts before
  // "10", "9" would not.
  const auto two = [&](int v) {
    std::snprintf(buffer, sizeof buffer, "%02d", v);
    return std::string(buffer);
  };
  if (name == "TIME_YEAR") return std::to_string(t.tm_year + 1900);
  // tm_mon counts from 0 and tm_year from 1900, hence the additions; tm_wday is passed on as it
  // is, with 0 for Sunday.
  if (name == "TIME_MON") return two(t.tm_mon + 1);
  if (name == "TIME_DAY") return two(t.tm_mday);
  if (name == "TIME_HOUR") return two(t.tm_hour);
  if (name == "TIME_MIN") return two(t.tm_min);
  if (name == "TIME_SEC") return two(t.tm_sec);
  if (name == "TIME_WDAY") return std::to_string(t.tm_wday);
  std::strftime(buffer, sizeof buffer, "%Y%m%d%H%M%S", &t);
  return buffer;  // TIME
}

// mod_rewrite's lookup_variable: %{NAME}. Names Apache doesn't know read as empty.
std::string Variable(std::string_view name, const TPass& pass) {
  const TRewriteRound& round = pass.Round;
  // Only the prefixes here and below are compared without case; the variable's own name must match
  // exactly.
  if (StartsWithIgnoringCase(name, "ENV:")) return Lookup(round.Environment, name.substr(4));
  // These fail the request instead of reading as empty, because an empty value would quietly steer
  // a condition into one of its branches.
  if (StartsWithIgnoringCase(name, "SSL:") || StartsWithIgnoringCase(name, "LA-U:") ||
      StartsWithIgnoringCase(name, "LA-F:"))
    throw ERewriteFailed(500, "%{" + std::string(name) + "} is not supported here");
  if (name == "REQUEST_URI") return round.Path;
  // Worked out anew from the round's path, not from pass.Filename, so a condition sees the
  // request's file even after earlier rules have changed the name.
  if (name == "REQUEST_FILENAME" || name == "SCRIPT_FILENAME") return RequestFilename(pass);
  if (name == "QUERY_STRING") return round.Query;
  if (name == "DOCUMENT_ROOT" || name == "CONTEXT_DOCUMENT_ROOT") return round.DocRoot;
  if (name == "CONTEXT_PREFIX") return {};
  if (name == "REMOTE_USER") return {};
  if (name.rfind("TIME", 0) == 0) return TimeVariable(name);
  if (name == "IS_SUBREQ") return "false";
  if (name == "API_VERSION") return "20120211:131";
  if (name == "SERVER_SOFTWARE") return "Apache";
  // The request's own lookup comes last: the names answered above never reach it, and a name it
  // doesn't know either falls through to the empty string.
  if (round.Request && round.Request->Variable)
    if (std::optional<std::string> value = round.Request->Variable(name)) return *value;
  return {};
}

// mod_rewrite's do_expand: $N, %N, %{NAME}; a backslash takes the next character as it is.
std::string Expand(std::string_view text, const std::vector<std::string>& rule,
                   const std::vector<std::string>& condition, const TPass& pass,
                   bool escapeBackReferences) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    // A backslash at the very end has nothing to protect and is copied as an ordinary character.
    if (ch == '\\' && i + 1 < text.size()) {
      out.push_back(text[++i]);
    } else if ((ch == '$' || ch == '%') && i + 1 < text.size() && text[i + 1] >= '0' &&
               text[i + 1] <= '9') {
      // One digit only: "$12" is group 1 followed by the character "2". A group the pattern
      // doesn't have expands to nothing.
      const auto n = static_cast<size_t>(text[++i] - '0');
      const std::vector<std::string>& groups = ch == '$' ? rule : condition;
      if (n < groups.size())
        out += ch == '$' && escapeBackReferences ? EscapeBackReference(groups[n]) : groups[n];
    } else if (ch == '%' && i + 1 < text.size() && text[i + 1] == '{') {
      // The name reaches to the first '}', so references can't be nested. The value is appended as
      // it is and not expanded again; without a '}' the '%' is plain text.
      const auto close = text.find('}', i + 2);
      if (close == std::string_view::npos) {
        out.push_back(ch);
        continue;
      }
      out += Variable(text.substr(i + 2, close - i - 2), pass);
      i = close;
    } else if (ch == '$' && i + 1 < text.size() && text[i + 1] == '{') {
      throw ERewriteFailed(500, "RewriteMap references are not supported here");
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

// Apart from the link test, the checks follow symbolic links, so a link to a regular file passes
// kFile. A path that doesn't exist fails every test.
bool FileTest(const std::string& path, TRewriteCondition::TTest test) {
  using TTest = TRewriteCondition::TTest;
  struct stat st {};
  // stat would report the link's target, so only lstat can see the link itself.
  if (test == TTest::kLink) return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (::stat(path.c_str(), &st) != 0) return false;
  switch (test) {
    case TTest::kFile:
      return S_ISREG(st.st_mode);
    case TTest::kDirectory:
      return S_ISDIR(st.st_mode);
    case TTest::kNonEmpty:
      return S_ISREG(st.st_mode) && st.st_size > 0;
    case TTest::kExecutable:
      // Asks whether the process may execute the path; a folder it may enter passes as well.
      return ::access(path.c_str(), X_OK) == 0;
    default:
      return false;
  }
}

// mod_rewrite's apply_rewrite_cond.
bool ConditionHolds(const TRewriteCondition& c, const std::vector<std::string>& rule,
                    std::vector<std::string>& condition, const TPass& pass) {
  using TTest = TRewriteCondition::TTest;
  // Here %N still means the groups of the last condition that matched, as `condition` is replaced
  // only further down. Back references are never escaped in a test string.
  const std::string value = Expand(c.TestString, rule, condition, pass, false);
  bool holds = false;
  // Compares byte by byte as text, so "10" is less than "9"; the kInt tests are the ones that
  // compare numbers.
  const auto compare = [&] {
    return c.NoCase ? config::AsciiLowerCase(value).compare(config::AsciiLowerCase(c.Operand))
                    : value.compare(c.Operand);
  };
  // atol reads leading digits and gives 0 for text without any: "12abc" counts as 12, "abc" as 0.
  const auto integer = [](const std::string& text) { return std::atol(text.c_str()); };
  switch (c.Test) {
    case TTest::kRegex: {
      std::vector<std::string> groups;
      holds = c.Regex->Search(value, &groups);
      // The groups go to later conditions and to the substitution as %N. A failed or negated match
      // leaves the earlier groups in place.
      if (holds && !c.Negate) condition = std::move(groups);
      break;
    }
    case TTest::kEqual:
      holds = compare() == 0;
      break;
    case TTest::kLess:
      holds = compare() < 0;
      break;
    case TTest::kGreater:
      holds = compare() > 0;
      break;
    case TTest::kLessEqual:
      holds = compare() <= 0;
      break;
    case TTest::kGreaterEqual:
      holds = compare() >= 0;
      break;
    case TTest::kIntEqual:
      holds = integer(value) == integer(c.Operand);
      break;
    case TTest::kIntNotEqual:
      holds = integer(value) != integer(c.Operand);
      break;
    case TTest::kIntLess:
      holds = integer(value) < integer(c.Operand);
      break;
    case TTest::kIntLessEqual:
      holds = integer(value) <= integer(c.Operand);
      break;
    case TTest::kIntGreater:
      holds = integer(value) > integer(c.Operand);
      break;
    case TTest::kIntGreaterEqual:
      holds = integer(value) >= integer(c.Operand);
      break;
    // Whatever is neither a pattern nor a comparison tests the expanded string as a file system
    // path.
    default:
      holds = FileTest(value, c.Test);
      break;
  }
  return holds != c.Negate;
}

// What apply_rewrite_rule found.
enum class TApplied { kNoMatch, kChanged, kMatchOnly };

// mod_rewrite's apply_rewrite_rule, per directory: on a match, the pass's filename and the
// round's query change as the substitution says.
TApplied ApplyRule(const TRewriteRule& rule, TPass& pass, const std::string& subject) {
  std::vector<std::string> groups;
  // Search equal to Negate covers both misses: a plain pattern that isn't found and a negated one
  // that is.
  if (rule.Pattern.Search(subject, &groups) == rule.Negate) return TApplied::kNoMatch;
  // A negated pattern holds because nothing was captured, so $N must expand to nothing.
  if (rule.Negate) groups.clear();
  std::vector<std::string> condition;
  for (size_t i = 0; i < rule.Conditions.size(); ++i) {
    const TRewriteCondition& c = rule.Conditions[i];
    const bool holds = ConditionHolds(c, groups, condition, pass);
    // Conditions are joined by AND, and a run marked Or counts as one. With c0 [OR], c1 [OR], c2,
    // c3, a c0 that holds moves `i` to c2, the run's last member, and the loop goes on with c3. If
    // c0 fails, c1 is tried, and c2 decides when both fail.
    if (c.Or) {
      if (!holds) continue;
      while (i < rule.Conditions.size() && rule.Conditions[i].Or) ++i;
    } else if (!holds) {
      return TApplied::kNoMatch;
    }
  }
  // Runs before the substitution is looked at, so rules with "-" or a status set variables too,
  // and the substitution can already read them as %{ENV:NAME}. A leading '!' removes the variable
  // instead.
  for (const auto& [name, value] : rule.Environment) {
    if (!name.empty() && name.front() == '!') {
      TEnvironment& environment = pass.Round.Environment;
      const std::string unset = name.substr(1);
      std::erase_if(environment, [&](const auto& entry) { return entry.first == unset; });
    } else {
      SetVariable(pass.Round.Environment, Expand(name, groups, condition, pass, false),
                  Expand(value, groups, condition, pass, false));
    }
  }
  // The filename and the query stay untouched here, so the query flags of such a rule have no
  // effect.
  if (rule.Status != 0 || rule.Substitution == "-") return TApplied::kMatchOnly;

  std::string target = Expand(rule.Substitution, groups, condition, pass, rule.EscapeBackReferences);
  // The query: a '?' in the result replaces the request's query ([QSA] keeps it after the new
  // one), none keeps it ([QSD] drops it).
  const auto question = target.find('?');
  // The first '?' of the expanded text splits it, even one that came out of a group.
  // "index.php?id=5" on a request with "x=1" gives the query "id=5", or "id=5&x=1" with
  // QueryAppend; "index.php?" empties the query.
  if (question != std::string::npos) {
    std::string query = target.substr(question + 1);
    target.erase(question);
    if (rule.QueryAppend && !pass.Round.Query.empty())
      query = query.empty() ? pass.Round.Query : query + "&" + pass.Round.Query;
    pass.Round.Query = std::move(query);
  } else if (rule.QueryDiscard) {
    pass.Round.Query.clear();
  }
  // A relative target belongs to the .htaccess file's folder: "index.php" in "/srv/www/app/"
  // becomes "/srv/www/app/index.php". One with a leading '/' is left as a URL path, which UrlOf
  // later returns unchanged unless it lies below one of its folders.
  if (!IsAbsoluteUrl(target) && (target.empty() || target.front() != '/'))
    target = pass.PerDir + target;
  pass.Filename = std::move(target);
  return TApplied::kChanged;
}

// The URL path a rewritten file system name stands for: below the folder, the RewriteBase
// takes the folder's place; below the document root, the root is taken off.
std::string UrlOf(const std::string& filename, const std::string& perDir, const std::string& base,
                  const std::string& folderUrl, const std::string& docRoot, bool redirect) {
  // `perDir` ends in '/', so a neighbour such as "/srv/www/app2" isn't taken for part of
  // "/srv/www/app/". "/srv/www/app/a.php" becomes "/a.php" with base "/" and "/app/a.php" with
  // base "/app/". The base is joined directly, so it has to bring its own trailing '/'.
  if (filename.compare(0, perDir.size(), perDir) == 0) {
    // A redirect without RewriteBase gets the folder's own URL path rather than the folder's
    // name in the file system, which Apache would put into the Location.
    const std::string prefix = !base.empty() ? base : redirect ? folderUrl + "/" : std::string();
    if (!prefix.empty()) return prefix + filename.substr(perDir.size());
  }
  // Reached without a base on internal rewrites, or for names outside the folder. The '/' in the
  // comparison ends the root's name at a segment, and the result keeps that slash.
  if (filename.compare(0, docRoot.size() + 1, docRoot + "/") == 0)
    return filename.substr(docRoot.size());
  return filename;
}

bool HexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

}  // namespace

// Percent-encodes all but letters, digits and the marks listed below. '%' and '?' are not among
// them: text already encoded gets encoded twice ("%20" becomes "%2520"), and the '?' before a
// query must be added after this call. '&' and '=' stay, so a query string keeps its structure.
std::string EscapeUri(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || (c != 0 && std::string_view("$-_.+!*'(),:@&=/~").find(c) !=
                                          std::string_view::npos)) {
      out.push_back(c);
    } else {
      out.append(1, '%').append(1, kHex[u >> 4]).append(1, kHex[u & 15]);
    }
  }
  return out;
}

// Goes through the files from the root down and through their lines in order, so a deeper folder's
// line overrides or removes what one above it set. `round.Request` must not be null.
void RunSetEnvIf(const std::vector<const THtAccess*>& rootFirst, const TRewriteRound& round,
                 TEnvironment& environment) {
  const TAccessRequest& request = *round.Request;
  for (const THtAccess* file : rootFirst) {
    for (const TSetEnvIf& line : file->SetEnvIf) {
      const std::string& a = line.Attribute;
      std::string value;
      if (EqualsIgnoringCase(a, "Remote_Addr") || EqualsIgnoringCase(a, "Remote_Host")) {
        // Remote_Host gets the address as well: no name is looked up, so patterns for host names
        // see only an address.
        value = request.ClientAddress;
      } else if (EqualsIgnoringCase(a, "Server_Addr")) {
        value = request.LocalAddress;
      } else if (EqualsIgnoringCase(a, "Request_Method")) {
        value = request.Method;
      } else if (EqualsIgnoringCase(a, "Request_Protocol")) {
        value = request.Variable ? request.Variable("SERVER_PROTOCOL").value_or("") : "";
      } else if (EqualsIgnoringCase(a, "Request_URI")) {
        value = round.Path;
      } else {
        // A header, else a variable set before; missing reads as empty, so "^$" can match.
        const std::optional<std::string> header =
            request.Variable ? request.Variable("HTTP:" + a) : std::nullopt;
        if (header && !header->empty())
          value = *header;
        else
          value = Lookup(environment, a);
      }
      std::vector<std::string> groups;
      // A match sets all the variables of the line, a miss none of them.
      if (!line.Regex.Search(value, &groups)) continue;
      for (const std::string& variable : line.Variables) {
        if (!variable.empty() && variable.front() == '!') {
          const std::string name = variable.substr(1);
          std::erase_if(environment, [&](const auto& entry) { return entry.first == name; });
          continue;
        }
        // Three forms: "!NAME" removes the variable, "NAME" alone sets it to "1", and "NAME=text"
        // sets the text with $0 to $9 filled in from the match. Only the first '=' separates, so
        // the text may contain more.
        const auto equals = variable.find('=');
        if (equals == std::string::npos) {
          SetVariable(environment, variable, "1");
          continue;
        }
        std::string text;
        const std::string_view given = std::string_view(variable).substr(equals + 1);
        for (size_t i = 0; i < given.size(); ++i) {
          if (given[i] == '$' && i + 1 < given.size() &&
              std::isdigit(static_cast<unsigned char>(given[i + 1]))) {
            const auto n = static_cast<size_t>(given[++i] - '0');
            if (n < groups.size()) text += groups[n];
          } else {
            text.push_back(given[i]);
          }
        }
        SetVariable(environment, variable.substr(0, equals), std::move(text));
      }
    }
  }
}

// Unlike RunSetEnvIf these settings have no condition. The order from the root down matters: a
// setting without a value removes a variable even if a folder above set it.
void RunSetEnv(const std::vector<const THtAccess*>& rootFirst, TEnvironment& environment) {
  for (const THtAccess* file : rootFirst)
    for (const auto& setting : file->SetEnv) {
      const std::string& name = setting.first;
      if (setting.second)
        SetVariable(environment, name, *setting.second);
      else
        std::erase_if(environment, [&](const auto& entry) { return entry.first == name; });
    }
}

// The scheme and host for a Location on this server, without a trailing '/', so the path appended
// to it must begin with one.
std::string SelfUrl(const TAccessRequest& request) {
  const std::string scheme = request.Tls ? "https" : "http";
  std::string host = request.Variable ? request.Variable("HTTP_HOST").value_or("") : "";
  // The Host header is used only if it is nothing but a host and port: a slash, '?', '#', '@' or
  // space in it would change how the client splits the URL. Otherwise the address the connection
  // came in on is used.
  if (host.empty() || host.find_first_of("/\\?#@ \t\r\n") != std::string::npos) {
    const std::string address =
        request.LocalAddress.find(':') != std::string::npos ? "[" + request.LocalAddress + "]"
                                                            : request.LocalAddress;
    const std::string port =
        request.Variable ? request.Variable("SERVER_PORT").value_or("") : std::string();
    // The scheme's default port is left out, and so is an unknown one.
    host = address + (port.empty() || port == (request.Tls ? "443" : "80") ? "" : ":" + port);
  }
  return scheme + "://" + host;
}

// Runs one file's rules in order and reports a redirect, a status, an internal rewrite or no
// change. `folderUrl` is the file's folder as a URL path without a trailing '/', so it is empty
// for the document root, and `round.Request` must be set for redirects.
TRewriteResult RunRewriteRules(const THtAccess& file, const std::string& folderUrl,
                               TRewriteRound& round) {
  TPass pass{round, round.DocRoot + folderUrl + "/", round.DocRoot + round.Path};
  const std::string original = pass.Filename;
  const std::vector<TRewriteRule>& rules = file.RewriteRules;
  // `noEscape` and `redirectStatus` follow the latest rule that changed the name, and `mimeType`
  // the latest that named a type, so a later rule's flags win.
  bool changed = false, end = false, noEscape = false, redirect = false;
  int redirectStatus = 0;
  std::string mimeType;
  // [N] starts over; Apache stops a rule set that loops so at 10000 rounds.
  for (int pass_round = 0; pass_round < 10000; ++pass_round) {
    bool again = false;
    for (size_t i = 0; i < rules.size(); ++i) {
      const TRewriteRule& rule = rules[i];
      // Patterns see the name relative to the folder: "/srv/www/app/post/5" is matched as
      // "post/5", without a leading '/'. Once a rule has moved the name out of the folder, later
      // patterns see the whole name.
      const std::string subject = pass.Filename.compare(0, pass.PerDir.size(), pass.PerDir) == 0
                                      ? pass.Filename.substr(pass.PerDir.size())
                                      : pass.Filename;
      const TApplied applied = ApplyRule(rule, pass, subject);
      // With rules 0 [C], 1 [C], 2 and 3, a miss on rule 0 moves `i` to 2, the end of the chain,
      // and the loop's own step goes on to rule 3.
      if (applied == TApplied::kNoMatch) {
        while (i < rules.size() && rules[i].Chain) ++i;  // the rest of its chain with it
        continue;
      }
      // Returns at once, so changes made to the name and any type given by earlier rules are
      // dropped.
      if (rule.Status != 0) {
        TRewriteResult status;
        status.Kind = TRewriteResult::TKind::kStatus;
        status.Status = rule.Status;
        return status;
      }
      if (!rule.MimeType.empty()) mimeType = rule.MimeType;
      if (applied == TApplied::kChanged) {
        changed = true;
        noEscape = rule.NoEscape;
        if (rule.Redirect || IsAbsoluteUrl(pass.Filename)) {
          redirect = true;
          // Redirect holds the status itself; 0 means that only the absolute URL made this a
          // redirect, which then gets 302.
          redirectStatus = rule.Redirect ? rule.Redirect : 302;
          break;  // a redirect ends the rules
        }
      }
      // Stops like Last, but is also reported in the result so that the caller can tell the two
      // apart.
      if (rule.End) {
        end = true;
        break;
      }
      // Tested before NextRound, so a rule with both flags ends the rules instead of starting them
      // over.
      if (rule.Last) break;
      if (rule.NextRound) {
        again = true;
        break;
      }
      // A skip of 2 on rule 3 moves `i` to 5 and the loop continues with rule 6. A skip past the
      // end stops at the last rule.
      for (int skip = rule.Skip; skip > 0 && i + 1 < rules.size(); --skip) ++i;
    }
    if (!again) break;
    if (pass_round + 1 == 10000)
      throw ERewriteFailed(500, "RewriteRule [N] looped 10000 times");
  }

  TRewriteResult result;
  // Filled in before the early returns below, so rules that only match ("-") still pass on their
  // type and the end of rewriting.
  result.End = end;
  result.MimeType = mimeType;
  if (!changed) return result;
  if (redirect) {
    std::string location = pass.Filename;
    if (!IsAbsoluteUrl(location)) {
      location = UrlOf(location, pass.PerDir, file.RewriteBase, folderUrl, round.DocRoot, true);
      location = SelfUrl(*round.Request) + (noEscape ? location : EscapeUri(location));
    } else if (!noEscape) {
      const auto authority = location.find('/', location.find("://") + 3);
      if (authority != std::string::npos)
        location = location.substr(0, authority) + EscapeUri(location.substr(authority));
    }
    // Joined after the path is escaped, or its '?' would turn into "%3F".
    if (!round.Query.empty()) location += "?" + (noEscape ? round.Query : EscapeUri(round.Query));
    result.Kind = TRewriteResult::TKind::kRedirect;
    result.Location = std::move(location);
    result.Status = redirectStatus;
    return result;
  }
  // A rule that gives back the name the request had changes nothing (Apache's guard against
  // loops on "RewriteRule ^(.*)$ $1").
  if (pass.Filename == original) return result;
  // Without a RewriteBase the document root is taken off instead. A path that doesn't start with
  // '/', as a base without one would give, is refused below.
  std::string path = UrlOf(pass.Filename, pass.PerDir, file.RewriteBase, folderUrl, round.DocRoot,
                           false);
  if (path.empty() || path.front() != '/')
    throw ERewriteFailed(400, "the rewritten path \"" + path + "\" is no URL path");
  // Apache reads the result as a new request's URI: its %XX escapes are decoded.
  for (size_t i = 0; i < path.size(); ++i)
    if (path[i] == '%' && (i + 2 >= path.size() || !HexDigit(path[i + 1]) || !HexDigit(path[i + 2])))
      throw ERewriteFailed(400, "the rewritten path \"" + path + "\" is badly encoded");
  // Apache 2.4.56 and later refuse a rewritten query with spaces or control characters, which
  // the script would otherwise read as a request line never sent (AH10411).
  for (const char c : round.Query)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      throw ERewriteFailed(403, "Rewritten query string contains control characters or spaces");
  // Decoding comes after the check of the escapes above, so each '%' is known to have two hex
  // digits behind it.
  result.Kind = TRewriteResult::TKind::kInternal;
  result.Path = PercentDecode(path);
  result.Query = round.Query;
  // Checked on the decoded path, since "%00" becomes a NUL only there; file system calls would end
  // the name at it.
  if (result.Path.find('\0') != std::string::npos)
    throw ERewriteFailed(404, "the rewritten path holds a NUL");
  return result;
}

// Searches the deepest folder's file first, and the first redirect that matches answers, so a
// folder's own line wins over those above it. An empty result means that none matched.
TRewriteResult RunAliasRedirects(const std::vector<const THtAccess*>& deepestFirst,
                                 const TRewriteRound& round) {
  const std::string& uri = round.Path;
  for (const THtAccess* file : deepestFirst) {
    for (const TAliasRedirect& redirect : file->Redirects) {
      std::string target;
      if (redirect.Regex) {
        std::vector<std::string> groups;
        if (!redirect.Regex->Search(uri, &groups)) continue;
        for (size_t i = 0; i < redirect.Target.size(); ++i) {
          const char c = redirect.Target[i];
          // "\$" and "\&" stand for the characters themselves; before anything else the backslash
          // is copied as it is.
          if (c == '\\' && i + 1 < redirect.Target.size() &&
              (redirect.Target[i + 1] == '$' || redirect.Target[i + 1] == '&')) {
            target.push_back(redirect.Target[++i]);
          } else if (c == '$' && i + 1 < redirect.Target.size() &&
                     std::isdigit(static_cast<unsigned char>(redirect.Target[i + 1]))) {
            const auto n = static_cast<size_t>(redirect.Target[++i] - '0');
            if (n < groups.size()) target += groups[n];
          } else if (c == '&') {
            // Group 0 is the whole match, the same text "$0" gives.
            target += groups[0];
          } else {
            target.push_back(c);
          }
        }
      } else {
        // A URL-path prefix, whole segments only; what follows it is kept.
        std::string prefix = redirect.Path;
        while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
        // With Path "/old/" the prefix is "/old": "/old" and "/old/page" match, "/older" doesn't,
        // as the next character must be a '/'. The prefix "/" is exempt from that test because its
        // slash is already consumed.
        if (uri.compare(0, prefix.size(), prefix) != 0) continue;
        if (uri.size() > prefix.size() && uri[prefix.size()] != '/' && prefix != "/") continue;
        // The rest of the path is escaped and joined directly: "/old/page" with target "/new"
        // gives "/new/page". For the prefix "/" the rest has no leading '/', so the target must
        // end in one.
        target = redirect.Target.empty() ? std::string()
                                         : redirect.Target + EscapeUri(uri.substr(prefix.size()));
      }
      TRewriteResult result;
      result.Status = redirect.Status;
      // A status outside 300 to 399, such as 410, has no Location, so the target is ignored.
      if (redirect.Status < 300 || redirect.Status > 399) {
        result.Kind = TRewriteResult::TKind::kStatus;
        return result;
      }
      // A target that is only a path is completed to a full URL on this server.
      if (!target.empty() && target.front() == '/') target = SelfUrl(*round.Request) + target;
      // The request's query is passed on unless the target brings its own, which then replaces it.
      if (!round.Query.empty() && target.find('?') == std::string::npos)
        target += "?" + round.Query;
      result.Kind = TRewriteResult::TKind::kRedirect;
      result.Location = std::move(target);
      return result;
    }
  }
  return {};
}

}  // namespace tarvo::web
