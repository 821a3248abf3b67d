// What this server takes from the .htaccess files that applications ship, read as Apache 2.4
// reads them (its quoting, its sections, PCRE2 patterns):
//  - access, as mod_authz_core, mod_authz_host, mod_authz_user, mod_access_compat and
//    mod_auth_basic apply it: "Require" (all, ip, local, valid-user, user, method, "not"),
//    <RequireAll>, <RequireAny>, <RequireNone>, "AuthMerging", Apache 2.2's "Order", "Allow",
//    "Deny" and "Satisfy", <Limit> and <LimitExcept>, Basic authentication against an
//    "AuthUserFile"; at the top of the file or inside <Files>, <Files ~> and <FilesMatch>;
//  - mod_rewrite's rules, conditions and flags (Rewrite.h runs them), mod_alias's redirects;
//  - mod_dir's "DirectoryIndex" and "FallbackResource", mod_php's "php_value" and "php_flag";
//  - <IfModule> sections as Apache evaluates them with the modules whose work this server does.
// What decides access by something not evaluated here ("Require host", "Allow from env=...",
// access directives inside <If>) never grants more than Apache would: it is taken as the answer
// that refuses. A file Apache would refuse to read (a pattern that doesn't compile, an unknown
// "Require" provider, sections that don't close) is refused the same way: requests it governs
// are answered 500. Everything else such a file says is listed as ignored, for the log.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/IpRange.h"
#include "web/Regex.h"

namespace tarvo::web {

// One bit per method, as Apache numbers them (GET and HEAD share one); unknown methods share
// the last.
using TMethodMask = uint64_t;
inline constexpr TMethodMask kAllMethods = ~TMethodMask{0};
// The bit of `method`; 0 when `method` is no method Apache knows by name and `strict`.
TMethodMask MethodBit(std::string_view method, bool strict = false);

// A "Require" line, or a <RequireAll>/<RequireAny>/<RequireNone> section of them.
struct TRequire {
  enum class TKind { kSection, kAll, kIp, kLocal, kValidUser, kUser, kMethod, kEnv, kUnevaluated };
  TKind Kind = TKind::kSection;
  bool Negate = false;
  // kAll: "granted"; kSection: all must pass (<RequireAll>) rather than one (<RequireAny>).
  bool And = false;
  TMethodMask Limited = kAllMethods;  // the methods it applies to (<Limit>)
  std::vector<TIpRange> Ranges;       // kIp
  TMethodMask Methods = 0;            // kMethod
  std::vector<std::string> Users;     // kUser; kEnv: the variables, one of which must be set
  std::string Text;                   // kUnevaluated: the line, for the log
  std::vector<TRequire> Children;     // kSection
};

// One "Allow from" or "Deny from" entry.
struct THostRule {
  enum class TKind { kAll, kIp, kEnv, kUnevaluated };
  TKind Kind = TKind::kAll;
  TMethodMask Limited = kAllMethods;
  std::optional<TIpRange> Range;
  std::string Variable;  // kEnv: matches when it is set ("!name": when it is not)
};

// Apache 2.2's access rules (mod_access_compat), per method.
struct TAccessCompat {
  enum class TOrder : uint8_t { kDenyAllow, kAllowDeny, kMutualFailure };
  enum class TSatisfy : uint8_t { kNoSpec, kAll, kAny };
  std::array<TOrder, 64> Order;
  std::array<TSatisfy, 64> Satisfy;
  std::vector<THostRule> Allow, Deny;
  TAccessCompat() {
    Order.fill(TOrder::kDenyAllow);
    Satisfy.fill(TSatisfy::kNoSpec);
  }
};

enum class TAuthMerging { kUnset, kOff, kAnd, kOr };

// Access as one scope states it: the file's top level, or one <Files> section.
struct THtScope {
  std::optional<TRequire> Require;  // the scope's Require lines: a section, one must pass
  TAuthMerging Merging = TAuthMerging::kUnset;
  std::optional<TAccessCompat> Compat;  // present when the scope has Order/Allow/Deny/Satisfy
  std::optional<std::string> AuthType, AuthName, AuthUserFile;
  bool AuthProviderUnevaluated = false;  // "AuthBasicProvider" other than "file"
  std::optional<bool> ForbiddenOnFailure;  // AuthzSendForbiddenOnFailure
  // The first access directive of the scope inside a section whose condition is not evaluated
  // here (<If>, ...): the scope is closed.
  std::string Unevaluated;
};

// A <Files>, <Files ~> or <FilesMatch> section.
struct THtFilesRule {
  std::string Pattern;           // a wildcard (fnmatch) unless Regex
  std::optional<TRegex> Regex;   // for <Files ~> and <FilesMatch>
  THtScope Scope;
  // Whether the rule names `fileName` (a last path segment): the wildcard matches it whole,
  // the expression anywhere in it, as Apache has it. Throws ERegexLimit.
  bool Matches(const std::string& fileName) const;
};

// A RewriteCond.
struct TRewriteCondition {
  enum class TTest { kRegex, kFile, kDirectory, kNonEmpty, kLink, kExecutable, kEqual, kLess,
                     kGreater, kLessEqual, kGreaterEqual, kIntEqual, kIntNotEqual, kIntLess,
                     kIntLessEqual, kIntGreater, kIntGreaterEqual };
  std::string TestString;  // with %{VAR}, $N and %N still in it
  TTest Test = TTest::kRegex;
  bool Negate = false;
  bool Or = false;
  bool NoCase = false;
  std::optional<TRegex> Regex;
  std::string Operand;  // for the lexical tests
};

// A RewriteRule with its conditions and flags.
struct TRewriteRule {
  TRegex Pattern;
  bool Negate = false;
  std::string Substitution;  // "-": none
  std::vector<TRewriteCondition> Conditions;
  int Status = 0;    // [F] 403, [G] 410, [R=4xx/5xx]: the answer when it applies
  int Redirect = 0;  // [R], [R=3xx]: the redirect's status
  bool Last = false, End = false, QueryAppend = false, QueryDiscard = false, NoEscape = false,
       EscapeBackReferences = false, Chain = false, NextRound = false;
  int Skip = 0;
  std::vector<std::pair<std::string, std::string>> Environment;  // [E=name:value], "!name" unsets
  std::string MimeType;                                           // [T=type]
};

// A SetEnvIf, SetEnvIfNoCase or BrowserMatch line: when the attribute matches, the variables
// are set ("name=value", "name" for "1") or unset ("!name").
struct TSetEnvIf {
  std::string Attribute;  // Remote_Addr, Request_URI, ..., a header's or a variable's name
  TRegex Regex;
  std::vector<std::string> Variables;
};

// A mod_alias Redirect, RedirectMatch, RedirectPermanent or RedirectTemp.
struct TAliasRedirect {
  int Status = 302;
  std::optional<TRegex> Regex;  // RedirectMatch; otherwise a URL-path prefix
  std::string Path;             // the prefix
  std::string Target;           // empty for a status that takes none (410, 4xx)
};

struct THtAccess {
  THtScope Folder;                  // for the folder and everything below it
  std::vector<THtFilesRule> Files;  // in file order
  bool HasRewrite = false;                 // the file has mod_rewrite directives
  std::optional<bool> RewriteEngine;       // as RewriteEngine sets it; deeper files inherit it
  std::string RewriteBase;                 // ends with '/'; empty when none
  std::vector<TRewriteRule> RewriteRules;  // in file order
  std::vector<TAliasRedirect> Redirects;   // in file order
  // DirectoryIndex: the names a folder's index is looked for under; none when not set here.
  std::optional<std::vector<std::string>> DirectoryIndex;
  std::vector<TSetEnvIf> SetEnvIf;  // in file order
  // ErrorDocument: by status, a local URL path, another URL, or a text ("default": none).
  std::vector<std::pair<int, std::string>> ErrorDocuments;
  // SetEnv and UnsetEnv (no value), in file order.
  std::vector<std::pair<std::string, std::optional<std::string>>> SetEnv;
  // php_value and php_flag, in file order (a flag as "1" or "0").
  std::vector<std::pair<std::string, std::string>> PhpSettings;
  // URL path of FallbackResource's script, beginning with '/'; empty when none.
  std::string FrontController;
  // The directives and sections this server does not apply, each named once, in file order
  // ("Options", "Header", ...).
  std::vector<std::string> Ignored;
  // What decides access here by something not evaluated (each named once, for the log).
  std::vector<std::string> Unevaluated;
  // Not empty: Apache would refuse the file ("line 3: Unknown Authz provider: foo"); every
  // request it governs is answered 500.
  std::string Error;
};

// Reads the text of the .htaccess file of the folder whose URL path is `folderUrl` (beginning
// and ending with '/'; "/" for the document root).
THtAccess ParseHtAccess(std::string_view text, const std::string& folderUrl);

}  // namespace tarvo::web
