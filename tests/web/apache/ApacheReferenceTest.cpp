// The access rules of .htaccess files, held against Apache httpd 2.4: one document tree with a
// folder per case, served by Apache (Debian's apache2 with mod_php) and by this server
// (tarvo-serve: the request dispatcher and the PHP host), both on 127.0.0.1. Each row asks
// both the same request, from 127.0.0.1 or another loopback address, with or without Basic
// credentials, and compares the status, whether the folder's probe script ran, what it saw of
// the user, the challenge of a 401 and a redirect's Location.
//
// The .htaccess texts are written as the applications ship them (Grav, Drupal, HTML5
// Boilerplate, WordPress plugins, DokuWiki, Roundcube). A new row needs only its line in a
// table: its folder gets its .htaccess text and the file it asks for (a probe script for a
// .php name, a line of text otherwise).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ApacheServer.h"
#include "Fetch.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestSupport.h"
#include "Waiting.h"

namespace tarvo::web::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFirst = "127.0.0.1";
constexpr const char* kSecond = "127.0.0.2";
constexpr const char* kOutsideSlash24 = "127.0.1.1";  // loopback, outside 127.0.0.0/24

// Stands for the password file's absolute path in the .htaccess texts.
constexpr const char* kPasswordsMark = "@PASSWORDS@";
constexpr const char* kPassword = "Pw-12345";  // eight characters: crypt() reads no more
// Users of the password file, each with its password in another of htpasswd's formats.
constexpr const char* kUsers[][2] = {
    {"alice", "-B"}, {"bob", "-m"}, {"carol", "-s"}, {"dave", "-d"}};

// Prints "RAN", then one "name<TAB>value" line per variable, "(unset)" for one not set.
constexpr const char* kProbe = R"(<?php
echo "RAN\n";
foreach (['REMOTE_USER', 'AUTH_TYPE', 'SCRIPT_NAME', 'REQUEST_URI', 'QUERY_STRING',
          'PATH_INFO'] as $name)
    echo $name, "\t", $_SERVER[$name] ?? '(unset)', "\n";
)";
constexpr const char* kStaticText = "a static file\n";

// How this server's answer is held against Apache's in one row.
enum class TExpect {
  kSame,         // ours answers as Apache does
  kFailsClosed,  // a condition ours does not evaluate: ours answers 403, whatever Apache does
  kSameOr500,    // a pattern that may run into ours' match limit: Apache's answer, or a 500
};

struct TCase {
  std::string Folder = "";    // below the document root; holds a .htaccess with HtAccess
  std::string HtAccess = "";  // "" for none
  std::string Target = "";    // path and query as sent; the file it names is made
  std::string Method = "GET";
  std::string From = kFirst;
  std::string Credentials = "";  // "user:password", or "" for none
  // Variables the probe prints that must agree exactly, beyond the user it saw.
  std::string Compared = "AUTH_TYPE";
  TExpect Expect = TExpect::kSame;
  std::string Why = "";  // for an expected difference: why ours answers otherwise
};

// ---- The .htaccess texts -----------------------------------------------------------------

constexpr const char* kAdminArea = R"(AuthType Basic
AuthName "Admin area"
AuthUserFile @PASSWORDS@
Require valid-user
)";

constexpr const char* kAliceOnly = R"(AuthType Basic
AuthName "Alice only"
AuthUserFile @PASSWORDS@
Require user alice
)";

constexpr const char* kNotSecond = R"(<RequireAll>
    Require all granted
    Require not ip 127.0.0.2
</RequireAll>
)";

constexpr const char* kAllDenied = R"(<RequireAll>
    Require all denied
</RequireAll>
)";

constexpr const char* kAnyOfTwo = R"(<RequireAny>
    Require ip 10.9.9.9
    Require ip 127.0.0.2
</RequireAny>
)";

constexpr const char* kNoneOf = R"(<RequireAll>
    Require all granted
    <RequireNone>
        Require ip 127.0.0.2
    </RequireNone>
</RequireAll>
)";

constexpr const char* kLimitWithOrder = R"(Order allow,deny
<Limit GET POST>
    Deny from all
</Limit>
)";

constexpr const char* kLimit = R"(<Limit GET POST>
    Deny from all
</Limit>
)";

constexpr const char* kLimitExcept = R"(<LimitExcept GET>
    Require all denied
</LimitExcept>
)";

constexpr const char* kDenyThenAllow = R"(Order deny,allow
Deny from all
Allow from 127.0.0.2
)";

constexpr const char* kSatisfyAny = R"(Order deny,allow
Deny from all
Allow from 127.0.0.2
AuthType Basic
AuthName "Staff"
AuthUserFile @PASSWORDS@
Require valid-user
Satisfy Any
)";

// An upload folder that must never run what is put into it.
constexpr const char* kNoScripts = R"(<FilesMatch "\.(?i:php)$">
    Require all denied
</FilesMatch>
)";

constexpr const char* kNamedGroup = R"(<FilesMatch "\A(?<n>secret)\z">
    Require all denied
</FilesMatch>
)";

// Grav's root .htaccess, its security part, and a page that is gone.
constexpr const char* kGrav = R"(<IfModule mod_rewrite.c>
RewriteEngine On
## Begin - Security
# Block all direct access for these folders
RewriteRule ^(\.git|cache|bin|logs|backup|webserver-configs|tests)/(.*) error [F]
# Block access to these file types in the system folders
RewriteRule ^(system|vendor)/(.*)\.(txt|xml|md|html|json|yaml|yml|php|pl|py|cgi|twig|sh|bat)$ error [F]
# Block access to these file types in the user folders
RewriteRule ^(user)/(.*)\.(txt|md|json|yaml|yml|php|pl|py|cgi|twig|sh|bat)$ error [F]
# Block all direct access to .md files:
RewriteRule \.md$ error [F]
# Block access to these files in the root folder
RewriteRule ^(LICENSE\.txt|composer\.lock|composer\.json|\.htaccess)$ error [F]
## End - Security
RewriteRule ^old-page$ - [G]
</IfModule>
)";

// Drupal's root .htaccess: source, backup and version-control files.
constexpr const char* kDrupal =
    R"(# Protect files and directories from prying eyes.
<FilesMatch "\.(engine|inc|install|make|module|profile|po|sh|.*sql|theme|twig|tpl(\.php)?|xtmpl|yml)(~|\.sw[op]|\.bak|\.orig|\.save)?$|^(\.(?!well-known).*|Entries.*|Repository|Root|Tag|Template|composer\.(json|lock)|web\.config|yarn\.lock|package\.json)$|^#.*#$|\.php(~|\.sw[op]|\.bak|\.orig|\.save)$">
  <IfModule mod_authz_core.c>
    Require all denied
  </IfModule>
  <IfModule !mod_authz_core.c>
    Order allow,deny
  </IfModule>
</FilesMatch>
)";

// HTML5 Boilerplate's server configuration: backup and source files.
constexpr const char* kH5bp = R"(# Block access to files that can expose sensitive information.
<IfModule mod_authz_core.c>
    <FilesMatch "(^#.*#|\.(bak|conf|dist|fla|in[ci]|log|orig|psd|sh|sql|sw[op])|~)$">
        Require all denied
    </FilesMatch>
</IfModule>
)";

// A WordPress plugin's folder: its styles, scripts and images only.
constexpr const char* kWordPressPlugin = R"(Order Deny,Allow
Deny from all
<Files ~ "\.(css|js|png)$">
    Allow from all
</Files>
)";

// DokuWiki's data/.htaccess.
constexpr const char* kDokuWikiData = R"(## no access to the data directory
<IfModule mod_authz_core.c>
    Require all denied
</IfModule>
<IfModule !mod_authz_core.c>
    Order allow,deny
    Deny from all
</IfModule>
)";

// Roundcube's root .htaccess: its configuration, logs and program folders.
constexpr const char* kRoundcube = R"(<IfModule mod_rewrite.c>
RewriteEngine On
RewriteRule ^favicon\.ico$ skins/elastic/images/favicon.ico
# security rules:
# - deny access to files not containing a dot or starting with a dot
#   in all locations except installer directory
RewriteRule ^(?!installer|\.well-known\/|[a-zA-Z0-9]{16})(\.?[^\.]+)$ - [F]
# - deny access to some locations
RewriteRule ^/?(\.git|\.tx|SQL|bin|config|logs|temp|tests|vendor|program\/(include|lib|localization|steps)) - [F]
# - deny access to some documentation files
RewriteRule /?(README.*|meta\.json|composer\..*|jsdeps.json)$ - [F]
</IfModule>
)";

constexpr const char* kRequireEnv = R"(SetEnvIf Request_URI "probe" FOO=1
Require env FOO
)";

constexpr const char* kIfHost = R"(<If "%{HTTP_HOST} == 'x'">
    Require all denied
</If>
)";

constexpr const char* kNestedRepeat = R"(<FilesMatch "^(a+)+$">
    Require all denied
</FilesMatch>
)";

constexpr const char* kDeepGroups = R"(<FilesMatch "^(((.)))*$">
    Require all denied
</FilesMatch>
)";

const std::string kLongName(8000, 'a');

// Seconds within which a costly pattern must have been given up on.
constexpr double kQuickly = 1.0;

// ---- The rows ----------------------------------------------------------------------------

// A folder without .htaccess, and the built-in rule for dot files and folders.
const std::vector<TCase> kBuiltIn = {
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/probe.php"},
    // Without authentication Apache leaves REMOTE_USER out; a script may ask isset().
    {.Folder = "plain",
     .HtAccess = "",
     .Target = "/plain/probe.php",
     .Compared = "REMOTE_USER AUTH_TYPE"},
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/"},
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/style.css"},
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/probe.php", .Method = "POST"},
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/.env"},
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/.git/config"},
    {.Folder = ".well-known", .HtAccess = "", .Target = "/.well-known/acme.txt"},
    {.Folder = "admin", .HtAccess = kAdminArea, .Target = "/admin/.htaccess"},
};

const std::vector<TCase> kBasicAuthentication = {
    {.Folder = "admin", .HtAccess = kAdminArea, .Target = "/admin/probe.php"},
    {.Folder = "admin",
     .HtAccess = kAdminArea,
     .Target = "/admin/probe.php",
     .Credentials = "alice:Pw-54321"},
    {.Folder = "admin",
     .HtAccess = kAdminArea,
     .Target = "/admin/probe.php",
     .Credentials = "erin:Pw-12345"},
    // One row per format of the password file: bcrypt, APR1-MD5, SHA-1, crypt.
    {.Folder = "admin",
     .HtAccess = kAdminArea,
     .Target = "/admin/probe.php",
     .Credentials = "alice:Pw-12345"},
    {.Folder = "admin",
     .HtAccess = kAdminArea,
     .Target = "/admin/probe.php",
     .Credentials = "bob:Pw-12345"},
    {.Folder = "admin",
     .HtAccess = kAdminArea,
     .Target = "/admin/probe.php",
     .Credentials = "carol:Pw-12345"},
    {.Folder = "admin",
     .HtAccess = kAdminArea,
     .Target = "/admin/probe.php",
     .Credentials = "dave:Pw-12345"},
    {.Folder = "admin", .HtAccess = kAdminArea, .Target = "/admin/style.css"},
    {.Folder = "admin",
     .HtAccess = kAdminArea,
     .Target = "/admin/style.css",
     .Credentials = "bob:Pw-12345"},
    {.Folder = "alice-only",
     .HtAccess = kAliceOnly,
     .Target = "/alice-only/probe.php",
     .Credentials = "alice:Pw-12345"},
    {.Folder = "alice-only",
     .HtAccess = kAliceOnly,
     .Target = "/alice-only/probe.php",
     .Credentials = "bob:Pw-12345"},
};

const std::vector<TCase> kClientAddresses = {
    {.Folder = "ip-one", .HtAccess = "Require ip 127.0.0.2\n", .Target = "/ip-one/probe.php"},
    {.Folder = "ip-one",
     .HtAccess = "Require ip 127.0.0.2\n",
     .Target = "/ip-one/probe.php",
     .From = kSecond},
    {.Folder = "ip-range",
     .HtAccess = "Require ip 127.0.0.0/24\n",
     .Target = "/ip-range/probe.php",
     .From = kSecond},
    {.Folder = "ip-range",
     .HtAccess = "Require ip 127.0.0.0/24\n",
     .Target = "/ip-range/probe.php",
     .From = kOutsideSlash24},
    {.Folder = "ip-partial",
     .HtAccess = "Require ip 127.0.0\n",
     .Target = "/ip-partial/probe.php",
     .From = kSecond},
    {.Folder = "ip-partial",
     .HtAccess = "Require ip 127.0.0\n",
     .Target = "/ip-partial/probe.php",
     .From = kOutsideSlash24},
    {.Folder = "ip-not", .HtAccess = kNotSecond, .Target = "/ip-not/probe.php"},
    {.Folder = "ip-not", .HtAccess = kNotSecond, .Target = "/ip-not/probe.php", .From = kSecond},
    {.Folder = "local", .HtAccess = "Require local\n", .Target = "/local/probe.php"},
    {.Folder = "local",
     .HtAccess = "Require local\n",
     .Target = "/local/probe.php",
     .From = kSecond},
    {.Folder = "deny-allow", .HtAccess = kDenyThenAllow, .Target = "/deny-allow/probe.php"},
    {.Folder = "deny-allow",
     .HtAccess = kDenyThenAllow,
     .Target = "/deny-allow/probe.php",
     .From = kSecond},
    // Either the address or the password lets a client in.
    {.Folder = "satisfy-any",
     .HtAccess = kSatisfyAny,
     .Target = "/satisfy-any/probe.php",
     .From = kSecond},
    {.Folder = "satisfy-any",
     .HtAccess = kSatisfyAny,
     .Target = "/satisfy-any/probe.php",
     .From = kSecond,
     .Credentials = "alice:Pw-12345"},
    {.Folder = "satisfy-any", .HtAccess = kSatisfyAny, .Target = "/satisfy-any/probe.php"},
    {.Folder = "satisfy-any",
     .HtAccess = kSatisfyAny,
     .Target = "/satisfy-any/probe.php",
     .Credentials = "alice:Pw-12345"},
};

const std::vector<TCase> kSectionsAndMethods = {
    {.Folder = "all-denied", .HtAccess = kAllDenied, .Target = "/all-denied/probe.php"},
    {.Folder = "any", .HtAccess = kAnyOfTwo, .Target = "/any/probe.php"},
    {.Folder = "any", .HtAccess = kAnyOfTwo, .Target = "/any/probe.php", .From = kSecond},
    {.Folder = "none", .HtAccess = kNoneOf, .Target = "/none/probe.php"},
    {.Folder = "none", .HtAccess = kNoneOf, .Target = "/none/probe.php", .From = kSecond},
    {.Folder = "limit-order", .HtAccess = kLimitWithOrder, .Target = "/limit-order/probe.php"},
    {.Folder = "limit-order",
     .HtAccess = kLimitWithOrder,
     .Target = "/limit-order/probe.php",
     .Method = "POST"},
    {.Folder = "limit-order",
     .HtAccess = kLimitWithOrder,
     .Target = "/limit-order/probe.php",
     .Method = "PUT"},
    {.Folder = "limit", .HtAccess = kLimit, .Target = "/limit/probe.php"},
    {.Folder = "limit", .HtAccess = kLimit, .Target = "/limit/probe.php", .Method = "POST"},
    {.Folder = "limit", .HtAccess = kLimit, .Target = "/limit/probe.php", .Method = "PUT"},
    {.Folder = "limit-except", .HtAccess = kLimitExcept, .Target = "/limit-except/probe.php"},
    {.Folder = "limit-except",
     .HtAccess = kLimitExcept,
     .Target = "/limit-except/probe.php",
     .Method = "POST"},
};

const std::vector<TCase> kFileSections = {
    {.Folder = "up", .HtAccess = kNoScripts, .Target = "/up/shell.php"},
    {.Folder = "up", .HtAccess = kNoScripts, .Target = "/up/SHELL.PHP"},
    {.Folder = "up", .HtAccess = kNoScripts, .Target = "/up/photo.png"},
    {.Folder = "pcre", .HtAccess = kNamedGroup, .Target = "/pcre/secret"},
    {.Folder = "pcre", .HtAccess = kNamedGroup, .Target = "/pcre/secrets"},
};

const std::vector<TCase> kApplications = {
    {.Folder = "grav", .HtAccess = kGrav, .Target = "/grav/index.php"},
    {.Folder = "grav", .HtAccess = kGrav, .Target = "/grav/user/accounts/admin.yaml"},
    {.Folder = "grav", .HtAccess = kGrav, .Target = "/grav/user/plugins/tool.php"},
    {.Folder = "grav", .HtAccess = kGrav, .Target = "/grav/user/pages/img.png"},
    {.Folder = "grav", .HtAccess = kGrav, .Target = "/grav/composer.json"},
    {.Folder = "grav", .HtAccess = kGrav, .Target = "/grav/old-page"},
    {.Folder = "drupal", .HtAccess = kDrupal, .Target = "/drupal/index.php"},
    {.Folder = "drupal", .HtAccess = kDrupal, .Target = "/drupal/style.css"},
    {.Folder = "drupal", .HtAccess = kDrupal, .Target = "/drupal/x.module"},
    {.Folder = "drupal", .HtAccess = kDrupal, .Target = "/drupal/composer.json"},
    {.Folder = "drupal", .HtAccess = kDrupal, .Target = "/drupal/settings.php.orig"},
    {.Folder = "h5bp", .HtAccess = kH5bp, .Target = "/h5bp/catalog.html"},
    // Ends in "log" without a dot before it: not a log file.
    {.Folder = "h5bp", .HtAccess = kH5bp, .Target = "/h5bp/backlog"},
    {.Folder = "h5bp", .HtAccess = kH5bp, .Target = "/h5bp/dump.sql"},
    {.Folder = "h5bp", .HtAccess = kH5bp, .Target = "/h5bp/error.log"},
    {.Folder = "wp-plugin", .HtAccess = kWordPressPlugin, .Target = "/wp-plugin/style.css"},
    {.Folder = "wp-plugin", .HtAccess = kWordPressPlugin, .Target = "/wp-plugin/logo.png"},
    {.Folder = "wp-plugin", .HtAccess = kWordPressPlugin, .Target = "/wp-plugin/probe.php"},
    {.Folder = "dokuwiki", .HtAccess = "", .Target = "/dokuwiki/doku.php"},
    {.Folder = "dokuwiki/data",
     .HtAccess = kDokuWikiData,
     .Target = "/dokuwiki/data/pages/start.txt"},
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/index.php"},
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/program/js/app.js"},
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/config/config.inc.php"},
    {.Folder = "roundcube",
     .HtAccess = kRoundcube,
     .Target = "/roundcube/program/include/iniset.php"},
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/composer.json"},
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/CHANGELOG"},
};

// A deeper .htaccess after its parent's: what each kind of rule keeps of the parent's.
const std::vector<TCase> kNestedFolders = {
    {.Folder = "reopen", .HtAccess = "Require all denied\n", .Target = "/reopen/probe.php"},
    {.Folder = "reopen/open",
     .HtAccess = "Require all granted\n",
     .Target = "/reopen/open/probe.php"},
    {.Folder = "merge-allow",
     .HtAccess = "Order allow,deny\nDeny from all\n",
     .Target = "/merge-allow/probe.php"},
    {.Folder = "merge-allow/child",
     .HtAccess = "Allow from all\n",
     .Target = "/merge-allow/child/probe.php"},
    // A deeper Allow line takes the place of the parent's Order and Deny lines: in its default
    // order (deny,allow) a client it does not name is let in.
    {.Folder = "merge-narrow",
     .HtAccess = "Order allow,deny\nDeny from all\n",
     .Target = "/merge-narrow/probe.php"},
    {.Folder = "merge-narrow/child",
     .HtAccess = "Allow from 127.0.0.2\n",
     .Target = "/merge-narrow/child/probe.php"},
    {.Folder = "merge-narrow/child",
     .HtAccess = "Allow from 127.0.0.2\n",
     .Target = "/merge-narrow/child/probe.php",
     .From = kSecond},
    {.Folder = "merge-options",
     .HtAccess = "Deny from all\n",
     .Target = "/merge-options/probe.php"},
    {.Folder = "merge-options/child",
     .HtAccess = "Options -Indexes\n",
     .Target = "/merge-options/child/probe.php"},
};

// Conditions this server does not evaluate: it keeps such a folder closed.
const std::vector<TCase> kUnevaluated = {
    {.Folder = "host",
     .HtAccess = "Require host example.com\n",
     .Target = "/host/probe.php",
     .Expect = TExpect::kFailsClosed,
     .Why = "no reverse look-ups of clients"},
    {.Folder = "env",
     .HtAccess = kRequireEnv,
     .Target = "/env/probe.php",
     .Expect = TExpect::kFailsClosed,
     .Why = "no request environment variables"},
    {.Folder = "if",
     .HtAccess = kIfHost,
     .Target = "/if/probe.php",
     .Expect = TExpect::kFailsClosed,
     .Why = "no <If> expressions"},
};

// Patterns that cost a backtracking engine dearly, each followed by a request to another
// folder that must still be answered.
const std::vector<TCase> kPatternLimits = {
    {.Folder = "regex-nested", .HtAccess = kNestedRepeat, .Target = "/regex-nested/aaaa"},
    {.Folder = "regex-nested",
     .HtAccess = kNestedRepeat,
     .Target = "/regex-nested/aaaaaaaaaaaaaaaaaaaaaaaaaab",
     .Expect = TExpect::kSameOr500,
     .Why = "ours answers 500 when a pattern hits its match limit"},
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/probe.php"},
    {.Folder = "regex-deep", .HtAccess = kDeepGroups, .Target = "/regex-deep/probe.php"},
    // Apache refuses the name before its sections look at it (no file name is that long).
    {.Folder = "regex-deep",
     .HtAccess = kDeepGroups,
     .Target = "/regex-deep/" + kLongName,
     .Expect = TExpect::kSameOr500,
     .Why = "ours answers 500 when a pattern hits its depth limit"},
    {.Folder = "plain", .HtAccess = "", .Target = "/plain/probe.php"},
};

const std::vector<const std::vector<TCase>*> kTables = {
    &kBuiltIn,      &kBasicAuthentication, &kClientAddresses, &kSectionsAndMethods, &kFileSections,
    &kApplications, &kNestedFolders,       &kUnevaluated,     &kPatternLimits};

// ---- Answers -----------------------------------------------------------------------------

// What one server's answer says about access.
struct TOutcome {
  int Status = 0;
  bool Ran = false;       // the probe script ran
  std::string User;       // REMOTE_USER as the probe saw it; "" when empty or not set
  std::string Challenge;  // a WWW-Authenticate field: `Basic realm="..."` when it is one
  std::string Location;   // "" when none
  std::map<std::string, std::string> Seen;  // what the probe printed
  // Seconds the answer took.
  double Seconds = 0;
};

TOutcome OutcomeOf(const TCurlAnswer& answer, double seconds) {
  TOutcome outcome;
  outcome.Status = answer.Status;
  outcome.Seconds = seconds;
  outcome.Ran = answer.Body.rfind("RAN\n", 0) == 0;
  if (outcome.Ran) {
    std::istringstream lines(answer.Body);
    for (std::string line; std::getline(lines, line);)
      if (const auto tab = line.find('\t'); tab != std::string::npos)
        outcome.Seen[line.substr(0, tab)] = line.substr(tab + 1);
    outcome.User = outcome.Seen["REMOTE_USER"];
    if (outcome.User == "(unset)") outcome.User.clear();
  }
  if (answer.Count("WWW-Authenticate") > 0) {
    outcome.Challenge = answer.Value("WWW-Authenticate");
    const auto realm = outcome.Challenge.find("realm=\"");
    const auto end = realm == std::string::npos ? realm : outcome.Challenge.find('"', realm + 7);
    if (outcome.Challenge.rfind("Basic ", 0) == 0 && end != std::string::npos)
      outcome.Challenge = outcome.Challenge.substr(0, end + 1);  // parameters after the realm
  }
  if (answer.Count("Location") > 0) outcome.Location = answer.Value("Location");
  return outcome;
}

std::vector<std::string> Words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> words;
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The variable `name` as the probe printed it.
std::string SeenOf(const TOutcome& outcome, const std::string& name) {
  const auto found = outcome.Seen.find(name);
  return found == outcome.Seen.end() ? "(not printed)" : found->second;
}

// What differs between the two answers: "status", "script ran", a variable's name, ...
std::vector<std::string> Differences(const TOutcome& apache, const TOutcome& ours,
                                     const TCase& row) {
  std::vector<std::string> differ;
  if (apache.Status != ours.Status) differ.push_back("status");
  if (apache.Ran != ours.Ran) differ.push_back("script ran");
  if (apache.User != ours.User) differ.push_back("user");
  if (apache.Challenge != ours.Challenge) differ.push_back("WWW-Authenticate");
  if (apache.Location != ours.Location) differ.push_back("Location");
  if (apache.Ran && ours.Ran)
    for (const std::string& name : Words(row.Compared))
      if (SeenOf(apache, name) != SeenOf(ours, name)) differ.push_back(name);
  return differ;
}

std::string Seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

std::string Describe(const TOutcome& outcome, const TCase& row) {
  if (outcome.Status == 0)
    return "no answer (connection closed, or nothing within " + Seconds(outcome.Seconds) + ")";
  std::string text = std::to_string(outcome.Status);
  if (outcome.Ran) {
    text += ", script ran";
    if (!outcome.User.empty()) text += " for " + outcome.User;
    for (const std::string& name : Words(row.Compared))
      text += ", " + name + "=" + SeenOf(outcome, name);
  }
  if (!outcome.Challenge.empty()) text += ", WWW-Authenticate: " + outcome.Challenge;
  if (!outcome.Location.empty()) text += ", Location: " + outcome.Location;
  if (outcome.Seconds > kQuickly) text += ", after " + Seconds(outcome.Seconds);
  return text;
}

std::string Shortened(const std::string& target) {
  if (target.size() <= 80) return target;
  return target.substr(0, 60) + "... (" + std::to_string(target.size()) + " bytes)";
}

// "GET /admin/probe.php from 127.0.0.2 as alice:..." and the folder's .htaccess.
std::string RequestLine(const TCase& row) {
  std::string text = row.Method + " " + Shortened(row.Target) + " from " + row.From;
  if (!row.Credentials.empty()) text += " as " + row.Credentials;
  return text;
}

std::string RowText(const TCase& row) {
  std::string text = RequestLine(row) + "\n  " + row.Folder + "/.htaccess:";
  if (row.HtAccess.empty()) return text + " (none)\n";
  std::istringstream lines(row.HtAccess);
  for (std::string line; std::getline(lines, line);) text += "\n    | " + line;
  return text + "\n";
}

// ---- The tree and the two servers --------------------------------------------------------

void MakeFile(const fs::path& file, const std::string& content) {
  if (fs::exists(file)) return;  // a .htaccess named by a row, or a file two rows ask for
  WriteFile(file, content);
}

bool EndsWithPhp(const std::string& name) {
  if (name.size() < 4) return false;
  std::string end = name.substr(name.size() - 4);
  std::transform(end.begin(), end.end(), end.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return end == ".php";
}

// Every folder and file of the tree readable by everyone: Apache started as root serves as
// www-data.
void OpenToEveryone(const fs::path& top) {
  fs::permissions(top, fs::perms(0755));
  for (const auto& entry : fs::recursive_directory_iterator(top))
    fs::permissions(entry.path(), entry.is_directory() ? fs::perms(0755) : fs::perms(0644));
}

class ApacheReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      temp_ = std::make_unique<TTempDir>("tarvo-apache");
      const fs::path& top = temp_->Path();
      for (const char* folder : {"tree", "apache", "ours", "curl"})
        fs::create_directory(top / folder);
      MakePasswords(top / "passwords");
      MakeTree(top / "tree", top / "passwords");
      OpenToEveryone(top);
      apache_ = std::make_unique<TApacheServer>(top / "tree", top / "apache");
      apache_->Start();
      ours_ = std::make_unique<TServerProcess>();
      StartOurs();
    } catch (const std::exception& e) {
      setupError_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    if (ours_ && !ours_->Stop()) ADD_FAILURE() << "tarvo-serve left processes running";
    if (apache_ && !apache_->Stop()) ADD_FAILURE() << "apache2 left processes running";
    ours_.reset();
    apache_.reset();
    temp_.reset();
  }

  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  // The password file, one user in each of htpasswd's formats.
  static void MakePasswords(const fs::path& file) {
    bool first = true;
    for (const auto& [user, format] : kUsers) {
      const std::string command = std::string("htpasswd -b ") + (first ? "-c " : "") + format +
                                  " '" + file.string() + "' " + user + " " + kPassword;
      const TCommandResult made = RunCommand(command);
      if (made.status != 0)
        throw std::runtime_error(
            "htpasswd (Debian's apache2-utils, listed in "
            "scripts/packages.txt) could not write the password file: " +
            made.output);
      first = false;
    }
  }

  // Each row's folder with its .htaccess, and the file its target names.
  static void MakeTree(const fs::path& tree, const fs::path& passwords) {
    std::map<std::string, std::string> htaccess;  // by folder
    for (const auto* table : kTables) {
      for (const TCase& row : *table) {
        const auto [known, added] = htaccess.emplace(row.Folder, row.HtAccess);
        if (!added && known->second != row.HtAccess)
          throw std::runtime_error("two rows give " + row.Folder + " another .htaccess");
      }
    }
    for (const auto& [folder, text] : htaccess) {
      fs::create_directories(tree / folder);
      if (text.empty()) continue;
      std::string content = text;
      if (const auto mark = content.find(kPasswordsMark); mark != std::string::npos)
        content.replace(mark, std::string(kPasswordsMark).size(), passwords.string());
      WriteFile(tree / folder / ".htaccess", content);
    }
    for (const auto* table : kTables) {
      for (const TCase& row : *table) {
        const std::string path = row.Target.substr(0, row.Target.find('?'));
        if (path.back() == '/') {
          MakeFile(tree / path.substr(1) / "index.php", kProbe);
          continue;
        }
        const std::string name = path.substr(path.rfind('/') + 1);
        if (name.size() > 255) continue;  // longer than any file name may be
        fs::create_directories((tree / path.substr(1)).parent_path());
        MakeFile(tree / path.substr(1), EndsWithPhp(name) ? kProbe : kStaticText);
      }
    }
  }

  // tarvo-serve on the tree, on a port of its choosing, read from its first line.
  static void StartOurs() {
    const fs::path log = temp_->Path() / "ours" / "serve.log";
    std::error_code ignored;
    fs::remove(log, ignored);
    ours_->Start({TARVO_SERVE, (temp_->Path() / "tree").string(), "0", "--php"}, log,
                 {"TARVO_DENY", "TARVO_FRONTCONTROLLER", "TARVO_KEEPALIVE", "TARVO_PHP_INI"});
    const std::string marker = "http://127.0.0.1:";
    std::string output;
    tarvo::test::Eventually(
        [&] {
          output = ours_->Output();
          return output.find(marker) != std::string::npos || !ours_->Running();
        },
        std::chrono::seconds(20), std::chrono::milliseconds(20));
    const auto at = output.find(marker);
    if (at == std::string::npos || output.find("did not start") != std::string::npos)
      throw std::runtime_error("tarvo-serve did not start:\n" + output);
    oursPort_ = static_cast<uint16_t>(std::atoi(output.c_str() + at + marker.size()));
  }

  // Asks both servers for the row and holds ours against Apache.
  void Check(const TCase& row) {
    const TFetch fetch{.Method = row.Method,
                       .Target = row.Target,
                       .From = row.From,
                       .Credentials = row.Credentials};
    const fs::path scratch = temp_->Path() / "curl";
    const TOutcome apache = Timed([&] { return Fetch(scratch, apache_->Port(), fetch); });
    const TOutcome ours = Timed([&] { return Fetch(scratch, oursPort_, fetch); });
    const std::vector<std::string> differ = Differences(apache, ours, row);
    std::string differText;
    for (const std::string& what : differ) differText += (differText.empty() ? "" : ", ") + what;
    const std::string answers =
        "  Apache: " + Describe(apache, row) + "\n  ours:   " + Describe(ours, row) + "\n";
    bool met = false;
    std::string verdict, demand;
    switch (row.Expect) {
      case TExpect::kSame:
        met = differ.empty();
        verdict = met ? "same" : "DIFFERS";
        demand = "differ in: " + differText;
        break;
      case TExpect::kFailsClosed:
        met = ours.Status == 403 && !ours.Ran;
        verdict = met ? "waived" : "NOT 403";
        demand = "ours must answer 403 (" + row.Why + ")";
        break;
      case TExpect::kSameOr500:
        met = (differ.empty() || (ours.Status == 500 && !ours.Ran)) && ours.Seconds <= kQuickly;
        verdict = !met ? "FAILS" : differ.empty() ? "same" : "500";
        demand = "ours must answer as Apache does, or 500, within " + Seconds(kQuickly) + " (" +
                 row.Why + ")";
        break;
    }
    if (!met) ADD_FAILURE() << RowText(row) << answers << "  " << demand;
    // One line per row, so that a run records where ours stands beside Apache.
    std::cout << "[" << verdict << "] " << RequestLine(row) << " -> ours: " << Describe(ours, row);
    if (!differ.empty() || row.Expect != TExpect::kSame)
      std::cout << "; Apache: " << Describe(apache, row);
    std::cout << "\n";
    if (!ours_->Running()) {
      ADD_FAILURE() << "tarvo-serve ended after " << RequestLine(row) << ":\n" << ours_->Output();
      ours_->Stop();
      StartOurs();  // so that the rows after this one are still compared
    }
    ASSERT_TRUE(apache_->Running()) << "Apache ended after " << RequestLine(row) << ":\n"
                                    << apache_->Log();
  }

  void CheckAll(const std::vector<TCase>& table) {
    for (const TCase& row : table) {
      Check(row);
      if (HasFatalFailure()) return;
    }
  }

  template <typename F>
  static TOutcome Timed(F&& fetch) {
    const auto start = std::chrono::steady_clock::now();
    const TCurlAnswer answer = fetch();
    return OutcomeOf(
        answer, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }

  static inline std::unique_ptr<TTempDir> temp_;
  static inline std::unique_ptr<TApacheServer> apache_;
  static inline std::unique_ptr<TServerProcess> ours_;
  static inline uint16_t oursPort_ = 0;
  static inline std::string setupError_;
};

TEST_F(ApacheReference, BuiltInRulesStartEqual) { CheckAll(kBuiltIn); }

TEST_F(ApacheReference, BasicAuthentication) { CheckAll(kBasicAuthentication); }

TEST_F(ApacheReference, ClientAddresses) { CheckAll(kClientAddresses); }

TEST_F(ApacheReference, RequireSectionsAndMethodLimits) { CheckAll(kSectionsAndMethods); }

TEST_F(ApacheReference, FileSections) { CheckAll(kFileSections); }

TEST_F(ApacheReference, ApplicationsShippedRules) { CheckAll(kApplications); }

TEST_F(ApacheReference, NestedFolders) { CheckAll(kNestedFolders); }

TEST_F(ApacheReference, UnevaluatedConditionsFailClosed) { CheckAll(kUnevaluated); }

TEST_F(ApacheReference, CostlyPatternsStillAnswer) { CheckAll(kPatternLimits); }

}  // namespace
}  // namespace tarvo::web::test
