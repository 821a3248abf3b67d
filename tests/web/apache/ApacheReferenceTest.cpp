// The access rules of .htaccess files, held against Apache httpd 2.4 (ReferenceHarness.h): a
// folder per case, each row asked of Apache and of this server, from 127.0.0.1 or another
// loopback address, with or without Basic credentials; the status, whether the folder's probe
// script ran, what it saw of the user, the challenge of a 401 and a redirect's Location are
// compared.
//
// The .htaccess texts are written as the applications ship them (Grav, Drupal, HTML5
// Boilerplate, WordPress plugins, DokuWiki, Roundcube). A new row needs only its line in a
// table: its folder gets its .htaccess text and the file it asks for (a probe script for a
// .php name, a line of text otherwise).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReferenceHarness.h"

namespace tarvo::web::test {
namespace {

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
    // A variable SetEnvIf sets for one name only.
    {.Folder = "env", .HtAccess = kRequireEnv, .Target = "/env/probe.php"},
    {.Folder = "env", .HtAccess = kRequireEnv, .Target = "/env/other.php"},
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
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/README.md"},
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/bin/update.sh"},
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/installer/index.php"},
    // Sixteen letters and digits: a name the first rule lets through.
    {.Folder = "roundcube", .HtAccess = kRoundcube, .Target = "/roundcube/abcdefgh12345678"},
    // Rewritten to the skin's icon.
    {.Folder = "roundcube-icon",
     .HtAccess = kRoundcube,
     .Files = {"skins/elastic/images/favicon.ico"},
     .Target = "/roundcube-icon/favicon.ico"},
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

const TTables kTables = {
    &kBuiltIn,      &kBasicAuthentication, &kClientAddresses, &kSectionsAndMethods, &kFileSections,
    &kApplications, &kNestedFolders,       &kUnevaluated,     &kPatternLimits};

class ApacheReference : public TReferenceSuite {
 protected:
  static void SetUpTestSuite() { StartServers(kTables); }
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
