/*
 * Folds the scopes of a path into one set of rules and turns a request into served, 401, 403 or
 * 500. Merge runs once per scope, outermost first, since later settings override earlier ones;
 * Decide then only reads the result. It asks HostsAllow first and walks the Require tree with
 * Apply, which sends leaves to Provider and combines their answers. The tree may be walked twice:
 * kDeniedNoUser tells a refusal that a login could lift from a final one.
 */
#include "web/AccessDecision.h"

#include "config/AsciiCase.h"
#include "web/HtPasswd.h"

namespace tarvo::web {
namespace {

using config::EqualsIgnoringCase;

// mod_authz_core's results.
enum class TAuthz { kDenied, kGranted, kNeutral, kDeniedNoUser };

struct TContext {
  const TAccessRequest& Request;
  TMethodMask Method;
  const std::string* User;  // null before authentication
};

TAuthz Provider(const TRequire& line, const TContext& c, bool negated) {
  using TKind = TRequire::TKind;
  switch (line.Kind) {
    case TKind::kAll:
      // For this kind And holds the answer itself: true grants everyone, false denies everyone.
      return line.And ? TAuthz::kGranted : TAuthz::kDenied;
    case TKind::kIp:
      for (const TIpRange& range : line.Ranges)
        if (range.Contains(c.Request.ClientAddress)) return TAuthz::kGranted;
      return TAuthz::kDenied;
    case TKind::kLocal:
      return IsLocalAddress(c.Request.ClientAddress, c.Request.LocalAddress) ? TAuthz::kGranted
                                                                              : TAuthz::kDenied;
    case TKind::kValidUser:
      return c.User ? TAuthz::kGranted : TAuthz::kDeniedNoUser;
    case TKind::kUser:
      if (!c.User) return TAuthz::kDeniedNoUser;
      for (const std::string& user : line.Users)
        if (user == *c.User) return TAuthz::kGranted;
      return TAuthz::kDenied;
    case TKind::kMethod:
      return (line.Methods & c.Method) ? TAuthz::kGranted : TAuthz::kDenied;
    case TKind::kEnv:
      for (const std::string& name : line.Users)
        for (const auto& variable : c.Request.Environment)
          if (variable.first == name) return TAuthz::kGranted;
      return TAuthz::kDenied;
    case TKind::kUnevaluated:
    case TKind::kSection:
      break;
  }
  // Not evaluated here: the answer that refuses, whichever way the negations above turn it.
  return negated != line.Negate ? TAuthz::kGranted : TAuthz::kDenied;
}

// mod_authz_core's apply_authz_sections.
TAuthz Apply(const TRequire& node, const TContext& c, bool parentAnd, bool negated) {
  // A node that doesn't cover the method must not refuse: it grants under an And parent and is
  // skipped under an Or. The root counts as under And, so a tree limited to POST lets a GET
  // through.
  if (!(node.Limited & c.Method)) return parentAnd ? TAuthz::kGranted : TAuthz::kNeutral;
  TAuthz result = TAuthz::kNeutral;
  if (node.Kind != TRequire::TKind::kSection) {
    result = Provider(node, c, negated);
  } else {
    for (const TRequire& child : node.Children) {
      // The flag flips with each negated section above, so Provider knows whether a grant will end
      // up as a refusal.
      const TAuthz r = Apply(child, c, node.And, negated != node.Negate);
      if (r == TAuthz::kNeutral) continue;
      if (node.And) {
        if (r == TAuthz::kDenied) {
          result = r;
          break;
        }
        // A missing user outweighs a grant: a matching address together with valid-user gives
        // kDeniedNoUser, and the client is asked to log in.
        if ((r == TAuthz::kDeniedNoUser && result != TAuthz::kDenied) || result == TAuthz::kNeutral)
          result = r;
      } else {
        if (r == TAuthz::kGranted) {
          result = r;
          break;
        }
        // A missing user outweighs a plain denial, since a login may still satisfy the section: a
        // foreign address beside valid-user leads to a challenge rather than 403.
        if ((r == TAuthz::kDeniedNoUser && result == TAuthz::kDenied) || result == TAuthz::kNeutral)
          result = r;
      }
    }
  }
  // A negated node can refuse but never grant: its denial becomes neutral. If the root itself ends
  // up neutral, Decide refuses.
  if (node.Negate) {
    if (result == TAuthz::kGranted) result = TAuthz::kDenied;
    else if (result == TAuthz::kDenied || result == TAuthz::kDeniedNoUser) result = TAuthz::kNeutral;
  }
  return result;
}

// mod_access_compat's find_allowdeny: an entry not evaluated here counts as matching a Deny
// and as not matching an Allow.
bool AnyMatches(const std::vector<THostRule>& rules, const TContext& c, bool allowList) {
  for (const THostRule& rule : rules) {
    if (!(rule.Limited & c.Method)) continue;
    switch (rule.Kind) {
      case THostRule::TKind::kAll:
        return true;
      case THostRule::TKind::kIp:
        if (rule.Range->Contains(c.Request.ClientAddress)) return true;
        break;
      case THostRule::TKind::kEnv: {
        // "!name" matches while the variable is not set, so "!bot" matches a request without bot.
        const bool negated = !rule.Variable.empty() && rule.Variable.front() == '!';
        const std::string name = rule.Variable.substr(negated ? 1 : 0);
        bool set = false;
        for (const auto& variable : c.Request.Environment) set |= variable.first == name;
        if (set != negated) return true;
        break;
      }
      case THostRule::TKind::kUnevaluated:
        if (!allowList) return true;
        break;
    }
  }
  return false;
}

// Turns a one-bit mask into its array position, 1 to 0 and 8 to 3; Order and Satisfy are indexed
// by it.
int MethodIndex(TMethodMask bit) {
  int index = 0;
  while (bit > 1) {
    bit >>= 1;
    ++index;
  }
  return index;
}

// mod_access_compat's check_dir_access.
bool HostsAllow(const TAccessCompat* compat, const TContext& c) {
  if (!compat) return true;
  const auto order = compat->Order[static_cast<size_t>(MethodIndex(c.Method))];
  const bool allowed = AnyMatches(compat->Allow, c, true);
  const bool denied = AnyMatches(compat->Deny, c, false);
  // The orders differ when neither list matches or both do: kAllowDeny refuses in both cases,
  // kDenyAllow allows in both. kMutualFailure comes out as kAllowDeny does.
  switch (order) {
    case TAccessCompat::TOrder::kAllowDeny:
      return allowed && !denied;
    case TAccessCompat::TOrder::kDenyAllow:
      return !denied || allowed;
    case TAccessCompat::TOrder::kMutualFailure:
      break;
  }
  return allowed && !denied;
}

TAccessDecision Refuse(int status, std::string reason = {}) {
  TAccessDecision decision;
  decision.Status = status;
  decision.Reason = std::move(reason);
  return decision;
}

}  // namespace

TMergedAccess::TMergedAccess() {
  TRequire granted;
  granted.Kind = TRequire::TKind::kAll;
  granted.And = true;
  require_.emplace();
  require_->Children.push_back(std::move(granted));
}

// mod_authz_core's merge_authz_core_dir_config, and the override of every other setting.
void TMergedAccess::Merge(const THtScope& scope) {
  // With no merging set, a scope's tree replaces the earlier one; kOff does so even when the scope
  // has none, which leaves no tree at all. Otherwise two trees are joined under a new section, and
  // a single one is kept.
  const TAuthMerging op = scope.Merging;
  if (op == TAuthMerging::kUnset && !scope.Require && require_) {
    // only the other settings change
  } else if (op == TAuthMerging::kOff || op == TAuthMerging::kUnset ||
             !(require_ || scope.Require)) {
    require_ = scope.Require;
  } else {
    if (require_ && scope.Require) {
      TRequire both;
      both.And = op == TAuthMerging::kAnd;
      // The union lets the new section run for a method that either tree covers; inside it each
      // tree still applies its own limit.
      both.Limited = require_->Limited | scope.Require->Limited;
      both.Children.push_back(std::move(*require_));
      both.Children.push_back(*scope.Require);
      require_ = std::move(both);
    } else if (!require_) {
      require_ = scope.Require;
    }
  }
  if (scope.Compat) compat_ = &*scope.Compat;
  if (scope.AuthType) authType_ = scope.AuthType;
  if (scope.AuthName) authName_ = scope.AuthName;
  if (scope.AuthUserFile) authUserFile_ = scope.AuthUserFile;
  if (scope.AuthProviderUnevaluated) providerUnevaluated_ = true;
  if (scope.ForbiddenOnFailure) forbiddenOnFailure_ = *scope.ForbiddenOnFailure;
  // Nothing resets this flag or providerUnevaluated_: a deeper scope can't reopen what an outer
  // one closed.
  if (!scope.Unevaluated.empty()) closed_ = true;
}

// The order of ap_process_request_internal: access checker, access checker without a user,
// authentication, authorization with the user.
TAccessDecision TMergedAccess::Decide(const TAccessRequest& request,
                                      const std::string& passwordBase) const {
  if (closed_) return Refuse(403);
  const TContext userless{request, MethodBit(request.Method), nullptr};
  const bool hostsAllow = HostsAllow(compat_, userless);
  const auto satisfy = compat_ ? compat_->Satisfy[static_cast<size_t>(MethodIndex(userless.Method))]
                               : TAccessCompat::TSatisfy::kNoSpec;
  const bool any = satisfy == TAccessCompat::TSatisfy::kAny;
  // With kAny a permitted host is enough and no password is asked; a refused host still has the
  // Require tree.
  if (any && hostsAllow) return {};
  if (!any && !hostsAllow) return Refuse(403);

  const bool hasAuthType = authType_ && !EqualsIgnoringCase(*authType_, "None");
  if (!require_) {
    if (hasAuthType)
      return Refuse(500, "AuthType configured with no corresponding authorization directives");
    return {};
  }
  const TAuthz first = Apply(*require_, userless, true, false);
  if (first == TAuthz::kGranted) return {};
  if (first != TAuthz::kDeniedNoUser) return Refuse(403);

  // A user is needed: Basic authentication.
  if (!hasAuthType)
    return Refuse(500, "No authentication done but request not allowed without authentication. "
                       "Authentication not configured?");
  if (!EqualsIgnoringCase(*authType_, "Basic") || providerUnevaluated_)
    return Refuse(500, "AuthType " + *authType_ + " is not supported here");
  if (!authName_) return Refuse(500, "need AuthName");
  TAccessDecision challenge = Refuse(401);
  challenge.Realm = *authName_;
  // Missing credentials are answered before the password file is looked at, so a missing
  // AuthUserFile shows only once a client sends some.
  if (!request.HasCredentials) return challenge;
  if (!authUserFile_) return Refuse(500, "AuthUserFile not specified in the configuration");
  // With passwordBase "/srv/site", the name ".htpasswd" becomes "/srv/site/.htpasswd".
  const std::string file = !authUserFile_->empty() && authUserFile_->front() == '/'
                               ? *authUserFile_
                               : passwordBase + "/" + *authUserFile_;
  std::string error;
  switch (CheckBasicUser(file, request.User, request.Password, error)) {
    case TAuthnResult::kGranted:
      break;
    case TAuthnResult::kGeneralError:
      return Refuse(500, error);
    default:
      return challenge;
  }
  const TContext withUser{request, userless.Method, &request.User};
  const TAuthz second = Apply(*require_, withUser, true, false);
  if (second == TAuthz::kGranted) {
    TAccessDecision admitted;
    admitted.User = request.User;
    return admitted;
  }
  // A known user whom the tree refuses gets the challenge again and may try another account,
  // unless the setting makes it a 403.
  if (second != TAuthz::kDeniedNoUser && forbiddenOnFailure_) return Refuse(403);
  return challenge;
}

}  // namespace tarvo::web
