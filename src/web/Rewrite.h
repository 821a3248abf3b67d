// mod_rewrite's per-directory rules and mod_alias's redirects, run as Apache 2.4 runs them from
// a .htaccess file: the rule sees the request's path below the file's folder; $N and %N are
// the rule's and the last matched condition's groups; a relative substitution is resolved
// against RewriteBase or the folder; the result is an internal rewrite (the caller starts the
// request again on the new path, as Apache's internal redirect does), a redirect, or a status.
#pragma once

#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "web/AccessDecision.h"
#include "web/HtAccess.h"

namespace tarvo::web {

// Rules that can't be run exactly on this request (a variable read through a subrequest, a
// rewritten path that can't be decoded): the request is answered with Status and the log says
// why.
class ERewriteFailed : public std::runtime_error {
 public:
  ERewriteFailed(int status, const std::string& what) : std::runtime_error(what), Status(status) {}
  int Status;
};

// The request as one round of the rules sees it.
struct TRewriteRound {
  std::string DocRoot;  // absolute, without a trailing '/'
  // The URL path, percent-decoded and normalised, a folder's trailing '/' kept ("/" for the root).
  std::string Path;
  std::string Query;
  // What the rules have set so far ([E=]), and after an internal rewrite the REDIRECT_ copies of
  // the rounds before.
  TEnvironment Environment;
  const TAccessRequest* Request = nullptr;  // the rest of the server variables
};

struct TRewriteResult {
  enum class TKind { kNone, kInternal, kRedirect, kStatus };
  TKind Kind = TKind::kNone;
  std::string Path;      // kInternal: the new URL path, percent-decoded
  std::string Query;     // kInternal
  std::string Location;  // kRedirect
  int Status = 0;        // kRedirect, kStatus
  bool End = false;      // [END]: the rules don't run again for this request
  std::string MimeType;  // [T=]
};

// Runs the rewrite rules of `file`, the .htaccess of the folder whose URL path is `folderUrl`
// ("" for the root, else "/a/b"). Sets the round's variables; throws ERegexLimit and
// ERewriteFailed.
TRewriteResult RunRewriteRules(const THtAccess& file, const std::string& folderUrl,
                               TRewriteRound& round);

// mod_alias's redirects of the files on the way (deepest first, as Apache merges them) for the
// round's path; kNone when none matches. Throws ERegexLimit.
TRewriteResult RunAliasRedirects(const std::vector<const THtAccess*>& deepestFirst,
                                 const TRewriteRound& round);

// mod_setenvif's lines of the files on the way (root first) for the round's request: the
// variables they set or unset in `environment`. Throws ERegexLimit.
void RunSetEnvIf(const std::vector<const THtAccess*>& rootFirst, const TRewriteRound& round,
                 TEnvironment& environment);

// mod_env's SetEnv and UnsetEnv of the files on the way (root first).
void RunSetEnv(const std::vector<const THtAccess*>& rootFirst, TEnvironment& environment);

// "scheme://host[:port]" of the request, as Apache forms self-referring URLs from the Host
// header.
std::string SelfUrl(const TAccessRequest& request);

// `text` with every character a URL path may not hold as it is percent-encoded, as Apache's
// ap_escape_uri does it.
std::string EscapeUri(std::string_view text);

}  // namespace tarvo::web
