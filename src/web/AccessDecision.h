// Whether one request may have what it asks for, decided as Apache 2.4 decides it from the
// access rules in force for the path (HtAccess.h): mod_access_compat's host rules first, then
// mod_authz_core's Require tree without a user, then Basic authentication and the tree again
// with the user ("Satisfy Any" lets either half suffice).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "web/HtAccess.h"

namespace tarvo::web {

// Variables of a request's environment (SetEnvIf, [E=], REDIRECT_ copies), in the order set.
using TEnvironment = std::vector<std::pair<std::string, std::string>>;

// The request as the access rules see it.
struct TAccessRequest {
  std::string Method = "GET";
  std::string ClientAddress = "127.0.0.1";
  std::string LocalAddress = "127.0.0.1";
  // Basic credentials as the client sent them.
  bool HasCredentials = false;
  std::string User, Password;
  // The server variables rewrite conditions read (%{HTTP_HOST}, %{HTTP:Accept}, ...); none
  // when the variable is not known here.
  std::function<std::optional<std::string>(std::string_view name)> Variable;
  bool Tls = false;
  TEnvironment Environment;  // for "Require env" and "Allow from env="
};

struct TAccessDecision {
  int Status = 0;      // 0: served; else the answer: 401, 403, 410, 500, ...
  std::string Realm;   // with 401: the realm of the WWW-Authenticate challenge
  std::string User;    // the user Basic authentication admitted; empty when none
  std::string Reason;  // with 500: what went wrong, for the log
};

// Access in force for one path: the scopes of every folder's .htaccess from the root down,
// then the <Files> sections that name the path's last segment, merged as Apache merges them.
class TMergedAccess {
 public:
  // The document root's own rule: everyone may read it.
  TMergedAccess();
  void Merge(const THtScope& scope);
  // `passwordBase`: the folder a relative AuthUserFile is found in.
  TAccessDecision Decide(const TAccessRequest& request, const std::string& passwordBase) const;

 private:
  std::optional<TRequire> require_;
  const TAccessCompat* compat_ = nullptr;  // owned by the parsed file, which outlives this
  std::optional<std::string> authType_, authName_, authUserFile_;
  bool providerUnevaluated_ = false;
  bool forbiddenOnFailure_ = false;
  bool closed_ = false;
};

}  // namespace tarvo::web
