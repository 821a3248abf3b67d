// mod_rewrite's per-directory rules, mod_alias's redirects and DirectoryIndex, held against
// Apache httpd 2.4 (ReferenceHarness.h): the rules of front-controller applications as they
// ship them (WordPress, Laravel, Symfony, Slim, Drupal, DokuWiki) and rules of our own for each
// flag, each row asked of Apache and of this server. Besides the status and a redirect's path
// and query, every row compares what the script that ran was told: SCRIPT_NAME, REQUEST_URI,
// QUERY_STRING, PATH_INFO, $_GET, the variables [E=] set and their REDIRECT_ copies after an
// internal rewrite, and which REDIRECT_ variables there are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ReferenceHarness.h"

namespace tarvo::web::test {
namespace {

// Everything the probe prints.
const std::string kEverything = std::string(kProbeVariables) + " GET REDIRECTS";

// The rows with every variable the probe prints compared.
std::vector<TCase> ComparingEverything(std::vector<TCase> rows) {
  // This overwrites Compared, so a value written in a row of a table passed through here would be
  // lost. The rest of the row stays as written: the two rows that name Content-Type in Fields keep
  // it, and so do those that set Expect, Why and Differs. kEverything is defined above the tables
  // because namespace-scope objects of one file are initialised in order of definition, and the
  // tables call this function while they are being initialised.
  for (TCase& row : rows) row.Compared = kEverything;
  // The rows came in by value, so the changes touch only this function's own vector, and returning
  // the parameter moves it out instead of copying every row a second time.
  return rows;
}

// One raw header line in "Name: value" form, shared by the rows that ask what becomes of the
// Authorization field. In the WordPress, Laravel, Symfony and Drupal rows a rule copies the field
// into HTTP_AUTHORIZATION with [E=]; in the rw-env row no rule does, and there the two servers are
// expected to differ. It stands above both tables that use it because it has to be initialised
// before they are.
const std::vector<std::string> kBearer = {"Authorization: Bearer token-1"};

// ---- Applications' rules -----------------------------------------------------------------

// WordPress's pretty-permalink block, as it writes it for an installation in /wp/.
constexpr const char* kWordPress = R"(# BEGIN WordPress
# The directives (lines) between "BEGIN WordPress" and "END WordPress" are
# dynamically generated, and should only be modified via WordPress filters.
# Any changes to the directives between these markers will be overwritten.
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]
RewriteBase /wp/
RewriteRule ^index\.php$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /wp/index.php [L]
</IfModule>

# END WordPress
)";

// Laravel's public/.htaccess.
constexpr const char* kLaravel = R"(<IfModule mod_rewrite.c>
    <IfModule mod_negotiation.c>
        Options -MultiViews -Indexes
    </IfModule>

    RewriteEngine On

    # Handle Authorization Header
    RewriteCond %{HTTP:Authorization} .
    RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

    # Handle X-XSRF-Token Header
    RewriteCond %{HTTP:x-xsrf-token} .
    RewriteRule .* - [E=HTTP_X_XSRF_TOKEN:%{HTTP:X-XSRF-Token}]

    # Redirect Trailing Slashes If Not A Folder...
    RewriteCond %{REQUEST_FILENAME} !-d
    RewriteCond %{REQUEST_URI} (.+)/$
    RewriteRule ^ %1 [L,R=301]

    # Send Requests To Front Controller...
    RewriteCond %{REQUEST_FILENAME} !-d
    RewriteCond %{REQUEST_FILENAME} !-f
    RewriteRule ^ index.php [L]
</IfModule>
)";

// public/.htaccess of Symfony's apache-pack recipe: the folder's URL path found by the rules
// themselves (%{ENV:BASE}), /index.php redirected away on the first round only.
constexpr const char* kSymfony = R"(DirectoryIndex index.php

<IfModule mod_negotiation.c>
    Options -MultiViews
</IfModule>

<IfModule mod_rewrite.c>
    Options +FollowSymlinks

    RewriteEngine On

    # Determine the RewriteBase automatically and set it as environment variable.
    RewriteCond %{REQUEST_URI}::$0 ^(/.+)/(.*)::\2$
    RewriteRule .* - [E=BASE:%1]

    # Sets the HTTP_AUTHORIZATION header removed by Apache
    RewriteCond %{HTTP:Authorization} .+
    RewriteRule ^ - [E=HTTP_AUTHORIZATION:%0]

    # Redirect to URI without front controller to prevent duplicate content
    # (with and without `/index.php`). Only do this redirect on the initial
    # rewrite by Apache and not on subsequent cycles.
    RewriteCond %{ENV:REDIRECT_STATUS} =""
    RewriteRule ^index\.php(?:/(.*)|$) %{ENV:BASE}/$1 [R=301,L]

    # If the requested filename exists, simply serve it.
    # We only want to let Apache serve files and not directories.
    # Rewrite all other queries to the front controller.
    RewriteCond %{REQUEST_FILENAME} !-f
    RewriteRule ^ %{ENV:BASE}/index.php [L]
</IfModule>

<IfModule !mod_rewrite.c>
    <IfModule mod_alias.c>
        RedirectMatch 307 ^/$ /index.php/
    </IfModule>
</IfModule>
)";

// Slim's documented .htaccess.
constexpr const char* kSlim = R"(RewriteEngine On
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule ^ index.php [QSA,L]
)";

// Drupal's root .htaccess, its mod_rewrite part: the front controller and the PHP files that
// may not be run directly.
constexpr const char* kDrupal = R"htaccess(<IfModule mod_rewrite.c>
  RewriteEngine on

  # Set "protossl" to "s" if we were accessed via https://.
  RewriteRule ^ - [E=protossl]
  RewriteCond %{HTTPS} on
  RewriteRule ^ - [E=protossl:s]

  # Make sure Authorization HTTP header is available to PHP
  # even when running as CGI or FastCGI.
  RewriteRule ^ - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]

  # Block access to "hidden" directories whose names begin with a period.
  RewriteRule "/\.|^\.(?!well-known/)" - [F]

  # Pass all requests not referring directly to files in the filesystem to
  # index.php.
  RewriteCond %{REQUEST_FILENAME} !-f
  RewriteCond %{REQUEST_FILENAME} !-d
  RewriteCond %{REQUEST_URI} !=/favicon.ico
  RewriteRule ^ index.php [L]

  # For security reasons, deny access to other PHP files on public sites.
  # Allow access to PHP files in /core (like authorize.php or install.php):
  RewriteCond %{REQUEST_URI} !/core/[^/]*\.php$
  # Allow access to test-specific PHP files:
  RewriteCond %{REQUEST_URI} !/core/modules/system/tests/https?\.php
  # Allow access to Statistics module's custom front controller.
  RewriteCond %{REQUEST_URI} !/core/modules/statistics/statistics\.php$
  # Deny access to any other PHP files that do not match the rules above.
  RewriteRule "^(.+/.*|autoload)\.php($|/)" - [F]
</IfModule>
)htaccess";

// DokuWiki's .htaccess.dist (Debian's dokuwiki package, 2022-07-31) with the lines it ships
// commented out for clean URLs, its RewriteBase and its XML-RPC redirect taken in.
constexpr const char* kDokuWiki =
    R"htaccess(## You should disable Indexes and MultiViews either here or in the
## global config. Symlinks maybe needed for URL rewriting.
#Options -Indexes -MultiViews +FollowSymLinks

## make sure nobody gets the htaccess, README, COPYING or VERSION files
<Files ~ "^([\._]ht|README$|VERSION$|COPYING$)">
    <IfModule mod_authz_core.c>
        Require all denied
    </IfModule>
    <IfModule !mod_authz_core.c>
        Order allow,deny
        Deny from all
    </IfModule>
</Files>

## Don't allow access to git directories
<IfModule alias_module>
    RedirectMatch 404 /\.git
</IfModule>

## Uncomment these rules if you want to have nice URLs using
## $conf['userewrite'] = 1 - not needed for rewrite mode 2
RewriteEngine on

RewriteRule ^_media/(.*)              lib/exe/fetch.php?media=$1  [QSA,L]
RewriteRule ^_detail/(.*)             lib/exe/detail.php?media=$1  [QSA,L]
RewriteRule ^_export/([^/]+)/(.*)     doku.php?do=export_$1&id=$2  [QSA,L]
RewriteRule ^$                        doku.php  [L]
RewriteCond %{REQUEST_FILENAME}       !-f
RewriteCond %{REQUEST_FILENAME}       !-d
RewriteRule (.*)                      doku.php?id=$1  [QSA,L]
RewriteRule ^index.php$               doku.php

## Not all installations will require the following line.  If you do,
## change "/dokuwiki" to the path to your dokuwiki directory relative
## to your document root.
RewriteBase /dokuwiki-rw

## If you enable DokuWikis XML-RPC interface, you should consider to
## restrict access to it over HTTPS only! Uncomment the following two
## rules if your server setup allows HTTPS.
RewriteCond %{HTTPS} !=on
RewriteRule ^lib/exe/xmlrpc.php$      https://%{SERVER_NAME}%{REQUEST_URI} [L,R=301]
)htaccess";

// Only the first row of a folder lists its Files; the later rows ask for those same files, so that
// list has to stay when rows are moved or removed. The targets are chosen so that the rules take
// different branches. For "/symfony/public/index.php/blog/42?x=1" the condition compares the URL
// with $0, "index.php/blog/42", and leaves %1 as "/symfony/public", which becomes BASE.
// REDIRECT_STATUS is still empty on the first round, so the answer is a 301 to
// "/symfony/public/blog/42?x=1": the substitution has no query of its own, so the old one is kept.
const std::vector<TCase> kApplications = ComparingEverything({
    {.Folder = "wp",
     .HtAccess = kWordPress,
     .Files = {"index.php", "wp-login.php", "wp-content/themes/style.css", "wp-admin/index.php"},
     .Target = "/wp/"},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/hello-world/"},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/2024/05/hello-world/?replytocom=5"},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/hello-world/", .Headers = kBearer},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/wp-login.php?action=lostpassword"},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/wp-content/themes/style.css"},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/wp-admin"},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/index.php/extra"},
    {.Folder = "wp", .HtAccess = kWordPress, .Target = "/wp/wp-json/wp/v2/posts", .Method = "POST"},

    {.Folder = "laravel/public",
     .HtAccess = kLaravel,
     .Files = {"index.php", "css/app.css", "storage/"},
     .Target = "/laravel/public/"},
    {.Folder = "laravel/public", .HtAccess = kLaravel, .Target = "/laravel/public/users/42?tab=1"},
    {.Folder = "laravel/public", .HtAccess = kLaravel, .Target = "/laravel/public/users/"},
    {.Folder = "laravel/public", .HtAccess = kLaravel, .Target = "/laravel/public/users/?page=2"},
    {.Folder = "laravel/public", .HtAccess = kLaravel, .Target = "/laravel/public/css/app.css"},
    {.Folder = "laravel/public", .HtAccess = kLaravel, .Target = "/laravel/public/index.php"},
    {.Folder = "laravel/public",
     .HtAccess = kLaravel,
     .Target = "/laravel/public/api/user",
     .Headers = kBearer},
    {.Folder = "laravel/public",
     .HtAccess = kLaravel,
     .Target = "/laravel/public/api/user",
     .Headers = {"X-XSRF-TOKEN: xsrf-1"}},

    {.Folder = "symfony/public",
     .HtAccess = kSymfony,
     .Files = {"index.php", "build/app.js", "bundles/"},
     .Target = "/symfony/public/"},
    {.Folder = "symfony/public", .HtAccess = kSymfony, .Target = "/symfony/public/blog/42?x=1"},
    {.Folder = "symfony/public", .HtAccess = kSymfony, .Target = "/symfony/public/index.php"},
    {.Folder = "symfony/public",
     .HtAccess = kSymfony,
     .Target = "/symfony/public/index.php/blog/42?x=1"},
    {.Folder = "symfony/public", .HtAccess = kSymfony, .Target = "/symfony/public/build/app.js"},
    {.Folder = "symfony/public", .HtAccess = kSymfony, .Target = "/symfony/public/bundles"},
    {.Folder = "symfony/public",
     .HtAccess = kSymfony,
     .Target = "/symfony/public/api",
     .Headers = kBearer},

    {.Folder = "slim", .HtAccess = kSlim, .Files = {"index.php"}, .Target = "/slim/"},
    {.Folder = "slim", .HtAccess = kSlim, .Target = "/slim/hello/world?x=1&y=2"},
    {.Folder = "slim", .HtAccess = kSlim, .Target = "/slim/index.php/hello/world"},
    {.Folder = "slim", .HtAccess = kSlim, .Target = "/slim/books/7", .Method = "PUT"},

    {.Folder = "drupal-rw",
     .HtAccess = kDrupal,
     .Files = {"index.php", "update.php", "autoload.php", "core/install.php",
               "core/lib/Drupal.php"},
     .Target = "/drupal-rw/node/1"},
    {.Folder = "drupal-rw", .HtAccess = kDrupal, .Target = "/drupal-rw/"},
    {.Folder = "drupal-rw", .HtAccess = kDrupal, .Target = "/drupal-rw/node/1", .Headers = kBearer},
    {.Folder = "drupal-rw", .HtAccess = kDrupal, .Target = "/drupal-rw/core/install.php"},
    {.Folder = "drupal-rw", .HtAccess = kDrupal, .Target = "/drupal-rw/core/lib/Drupal.php"},
    {.Folder = "drupal-rw", .HtAccess = kDrupal, .Target = "/drupal-rw/autoload.php"},
    {.Folder = "drupal-rw", .HtAccess = kDrupal, .Target = "/drupal-rw/update.php"},
    {.Folder = "drupal-rw", .HtAccess = kDrupal, .Target = "/drupal-rw/favicon.ico"},
    {.Folder = "drupal-rw",
     .HtAccess = kDrupal,
     .Target = "/drupal-rw/sites/default/files/styles/thumb.png"},

    {.Folder = "dokuwiki-rw",
     .HtAccess = kDokuWiki,
     .Files = {"doku.php", "index.php", "lib/exe/fetch.php", "lib/exe/detail.php",
               "lib/exe/xmlrpc.php", "lib/tpl/logo.png", "README", "VERSION"},
     .Target = "/dokuwiki-rw/"},
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/wiki:syntax"},
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/ns/page?rev=123"},
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/page%20name"},
    {.Folder = "dokuwiki-rw",
     .HtAccess = kDokuWiki,
     .Target = "/dokuwiki-rw/_media/wiki:logo.png?w=100"},
    {.Folder = "dokuwiki-rw",
     .HtAccess = kDokuWiki,
     .Target = "/dokuwiki-rw/_detail/wiki:logo.png?id=start"},
    {.Folder = "dokuwiki-rw",
     .HtAccess = kDokuWiki,
     .Target = "/dokuwiki-rw/_export/raw/wiki:syntax"},
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/index.php"},
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/lib/tpl/logo.png"},
    // %{SERVER_NAME} and %{REQUEST_URI} in a redirect to another scheme.
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/lib/exe/xmlrpc.php"},
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/README"},
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/VERSION"},
    // A ".git" path the rules send on to doku.php: RedirectMatch sees the rewritten path only.
    {.Folder = "dokuwiki-rw", .HtAccess = kDokuWiki, .Target = "/dokuwiki-rw/repo.git/HEAD"},
    // An encoded '/' in the path: Apache refuses it before any rule sees it (its server-wide
    // AllowEncodedSlashes Off); this server decodes every request path alike, with or without
    // rules, and the rules then see the path as it decoded it.
    {.Folder = "dokuwiki-rw",
     .HtAccess = kDokuWiki,
     .Target = "/dokuwiki-rw/a%2Fb",
     .Expect = TExpect::kDiffers,
     .Why = "Apache's AllowEncodedSlashes Off is a setting of the whole server, not of the "
            ".htaccess rules; this server decodes %2F in every path as nginx does",
     .Differs = "status, script ran"},
});

// ---- Rules of our own, a flag or two each ------------------------------------------------

// [C]: a rule that doesn't match skips the rest of its chain.
constexpr const char* kChain = R"(RewriteEngine On
RewriteRule ^a/(\w+)$ - [C,E=FOO:chained-$1]
RewriteRule ^a/(\w+)$ target.php?id=$1 [L]
RewriteRule ^b/(\w+)$ - [C,E=FOO:first]
RewriteRule ^nothing$ - [C,E=FOO:second]
RewriteRule ^b/(\w+)$ target.php?skipped=$1 [L]
RewriteRule ^(a|b|c)/ target.php?fell=through [L]
)";

// [S=n] over the rules for names that are not there.
constexpr const char* kSkip = R"(RewriteEngine On
RewriteCond %{REQUEST_FILENAME} -f [OR]
RewriteCond %{REQUEST_FILENAME} -d
RewriteRule ^ - [S=2]
RewriteRule ^(\w+)$ target.php?page=$1 [L]
RewriteRule ^(\w+)/(\w+)$ target.php?page=$1&sub=$2 [L]
RewriteRule ^ - [E=FOO:after-skip]
)";

// The query: replaced, appended to ([QSA]), kept, dropped ([QSD]), emptied, read from a
// condition, and in redirects.
constexpr const char* kQuery = R"(RewriteEngine On
RewriteRule ^qsa/(\w+)$ target.php?id=$1 [QSA,L]
RewriteRule ^replace/(\w+)$ target.php?id=$1 [L]
RewriteRule ^keep/(\w+)$ target.php [L]
RewriteRule ^discard/(\w+)$ target.php [QSD,L]
RewriteRule ^empty/(\w+)$ target.php? [L]
RewriteRule ^qsa-empty/(\w+)$ target.php? [QSA,L]
RewriteRule ^from-query$ target.php?from=%{QUERY_STRING} [L]
RewriteCond %{QUERY_STRING} (^|&)id=(\d+)(&|$)
RewriteRule ^by-id$ target.php?item=%2 [L]
RewriteRule ^moved/(\w+)$ /rw-query/qsa/$1?moved=1 [R=301,QSA,L]
RewriteRule ^dropped/(\w+)$ /rw-query/keep/$1 [R=302,QSD,L]
)";

// [NE] and [B]: what a redirect's Location and a rewritten query hold of special characters.
constexpr const char* kEscape = R"(RewriteEngine On
RewriteRule ^hash/(\w+)$ /rw-escape/target.php#part-$1 [NE,R=302,L]
RewriteRule ^escaped/(\w+)$ /rw-escape/target.php#part-$1 [R=302,L]
RewriteRule ^b/(.*)$ target.php?q=$1 [B,L]
RewriteRule ^plain/(.*)$ target.php?q=$1 [L]
RewriteRule ^b-redirect/(.*)$ /rw-escape/target.php?q=$1 [B,R=302,L]
RewriteRule ^space/(.*)$ /rw-escape/target.php?q=$1 [R=302,L]
RewriteRule ^ne-space/(.*)$ /rw-escape/target.php?q=$1 [NE,R=302,L]
)";

// [L] ends the round only: the rules run again on the rewritten path; [END] ends them all.
constexpr const char* kEnd = R"(RewriteEngine On
RewriteRule ^last/(\w+)$ target.php?via=last&name=$1 [L,E=FOO:last]
RewriteRule ^end/(\w+)$ target.php?via=end&name=$1 [END,E=FOO:end]
RewriteRule ^target\.php$ other.php [L]
)";

// [N] until no '-' is left, below a folder that is there (words/) and one that is not (lost/).
constexpr const char* kNext = R"(RewriteEngine On
RewriteRule ^(words|lost)/([^-]*)-(.*)$ $1/$2_$3 [N]
RewriteRule ^(words|lost)/(.*)$ target.php?name=$2 [L]
)";

// Rewritten again on every round: Apache gives up after 10 internal redirects.
constexpr const char* kForever = R"(RewriteEngine On
RewriteRule ^(.*)$ again/$1 [L]
)";

// [N] on a rule that matches what it makes: Apache gives up after 10000 rounds.
constexpr const char* kSpin = R"(RewriteEngine On
RewriteRule ^spin$ spin [N]
)";

// mod_alias.
constexpr const char* kAlias = R"(Redirect 301 /rw-alias/old /rw-alias/new
RedirectPermanent /rw-alias/perm /rw-alias/target.php
RedirectTemp /rw-alias/temp /rw-alias/target.php
RedirectMatch 404 /\.git
RedirectMatch ^/rw-alias/item/(\d+)$ /rw-alias/target.php?item=$1
Redirect gone /rw-alias/gone
Redirect 303 /rw-alias/elsewhere http://example.com/landing
)";

// A relative redirect resolved against RewriteBase.
constexpr const char* kBase = R"(RewriteEngine On
RewriteBase /rw-base/
RewriteRule ^old/(.*)$ new/$1 [R=301,L]
RewriteRule ^new/(.*)$ target.php?item=$1 [QSA,L]
RewriteRule ^away/(.*)$ /rw-base/new/$1 [R,L]
)";

// A relative redirect without RewriteBase.
constexpr const char* kNoBase = R"(RewriteEngine On
RewriteRule ^old/(.*)$ new/$1 [R=301,L]
RewriteRule ^new/(.*)$ target.php?item=$1 [L]
)";

// NC, PT, F, G, R=404, T, E= that unsets, and the path info the rules see ([DPI]).
constexpr const char* kFlags = R"(RewriteEngine On
RewriteRule ^upper/(\w+)$ target.php?u=$1 [NC,L]
RewriteCond %{HTTP:X-Mode} ^test$ [NC]
RewriteRule ^mode$ target.php?mode=test [L]
RewriteRule ^pt/(\w+)$ /rw-flags/target.php?pt=$1 [PT,L]
RewriteRule ^forbidden - [F]
RewriteRule ^gone - [G]
RewriteRule ^missing - [R=404]
RewriteRule ^data\.txt$ - [T=application/json]
RewriteRule ^as-json/(\w+)$ $1.txt [T=application/json,L]
RewriteRule ^unset/(\w+)$ target.php [E=FOO:set,E=!FOO,L]
RewriteRule ^dpi\.php/(.*)$ step.php/$1 [DPI]
RewriteRule ^step\.php/(.*)$ target.php?was=$1 [L]
RewriteRule ^nodpi\.php/(.*)$ step2.php/$1
RewriteRule ^step2\.php/(.*)$ target.php?was=$1 [L]
)";

// [E=] on every round and on the rewriting rule: REDIRECT_ copies after the internal rewrite.
constexpr const char* kEnvironment = R"(RewriteEngine On
RewriteRule ^ - [E=FOO:every-round]
RewriteRule ^page/(\w+)$ target.php?p=$1 [E=BAR:$1,L]
)";

// A parent's rules for a folder whose .htaccess has none, or switches the engine off.
constexpr const char* kInherit = R"(RewriteEngine On
RewriteCond %{REQUEST_FILENAME} !-f
RewriteRule ^(.*)$ target.php?path=$1 [QSA,L]
)";

// A row that expects a difference sets Expect, Why and Differs together, and Differs lists the
// parts that are not alike; the rw-nobase row also gives the Location expected of this server.
// Example for [C]: "/rw-chain/b/x" matches the head of the second chain, which sets FOO to
// "first"; "^nothing$" then fails, so the "skipped" rule is passed over and the last rule gives
// "target.php?fell=through". Example for [N]: "words/a-b-c-d" turns into "a_b-c-d", "a_b_c-d" and
// "a_b_c_d" in three rounds, and only then does the second rule make it "target.php?name=a_b_c_d".
const std::vector<TCase> kFlagRows = ComparingEverything({
    {.Folder = "rw-chain", .HtAccess = kChain, .Files = {"target.php"}, .Target = "/rw-chain/a/x"},
    {.Folder = "rw-chain", .HtAccess = kChain, .Target = "/rw-chain/b/x"},
    {.Folder = "rw-chain", .HtAccess = kChain, .Target = "/rw-chain/c/x"},

    {.Folder = "rw-skip",
     .HtAccess = kSkip,
     .Files = {"target.php", "index.php"},
     .Target = "/rw-skip/about"},
    {.Folder = "rw-skip", .HtAccess = kSkip, .Target = "/rw-skip/a/b"},
    {.Folder = "rw-skip", .HtAccess = kSkip, .Target = "/rw-skip/a/b/c"},
    {.Folder = "rw-skip", .HtAccess = kSkip, .Target = "/rw-skip/target.php?x=1"},
    {.Folder = "rw-skip", .HtAccess = kSkip, .Target = "/rw-skip/"},

    {.Folder = "rw-query",
     .HtAccess = kQuery,
     .Files = {"target.php"},
     .Target = "/rw-query/qsa/a?x=1&y=two"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/qsa/a"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/replace/a?x=1"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/keep/a?x=1"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/discard/a?x=1"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/empty/a?x=1"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/qsa-empty/a?x=1"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/from-query?a=1&b=2"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/by-id?x=1&id=42"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/moved/a?x=1"},
    {.Folder = "rw-query", .HtAccess = kQuery, .Target = "/rw-query/dropped/a?x=1"},

    {.Folder = "rw-escape",
     .HtAccess = kEscape,
     .Files = {"target.php"},
     .Target = "/rw-escape/hash/x"},
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/escaped/x"},
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/b/a%20b%26c"},
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/plain/a%20b%26c"},
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/b/caf%C3%A9"},
    // A '?' that [B] encodes into the rewritten path.
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/b/x%3Fy"},
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/b-redirect/a%20b"},
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/space/a%20b"},
    {.Folder = "rw-escape", .HtAccess = kEscape, .Target = "/rw-escape/ne-space/a%25b"},

    {.Folder = "rw-end",
     .HtAccess = kEnd,
     .Files = {"target.php", "other.php"},
     .Target = "/rw-end/last/x"},
    {.Folder = "rw-end", .HtAccess = kEnd, .Target = "/rw-end/end/x"},
    {.Folder = "rw-end", .HtAccess = kEnd, .Target = "/rw-end/target.php?x=1"},

    {.Folder = "rw-next",
     .HtAccess = kNext,
     .Files = {"target.php", "words/"},
     .Target = "/rw-next/words/a-b-c-d"},
    {.Folder = "rw-next",
     .HtAccess = kNext,
     .Target = "/rw-next/lost/a-b",
     .Expect = TExpect::kDiffers,
     .Why = "Apache appends the path info below the missing folder again on every [N] round "
            "until the path is too long; ours rewrites the path as it stands",
     .Differs = "status, script ran"},
    {.Folder = "rw-forever",
     .HtAccess = kForever,
     .Files = {"target.php"},
     .Target = "/rw-forever/x"},
    {.Folder = "rw-spin", .HtAccess = kSpin, .Files = {"target.php"}, .Target = "/rw-spin/spin"},

    {.Folder = "rw-alias", .HtAccess = kAlias, .Files = {"target.php"}, .Target = "/rw-alias/old"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/old/sub/page?x=1"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/older"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/perm"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/temp?x=1"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/repo.git/config"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/item/7"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/item/7?x=1"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/gone"},
    {.Folder = "rw-alias", .HtAccess = kAlias, .Target = "/rw-alias/elsewhere/x"},

    {.Folder = "rw-base",
     .HtAccess = kBase,
     .Files = {"target.php"},
     .Target = "/rw-base/old/x?y=1"},
    {.Folder = "rw-base", .HtAccess = kBase, .Target = "/rw-base/new/x"},
    {.Folder = "rw-base", .HtAccess = kBase, .Target = "/rw-base/away/x"},
    {.Folder = "rw-nobase",
     .HtAccess = kNoBase,
     .Files = {"target.php"},
     .Target = "/rw-nobase/old/x?y=1",
     .Expect = TExpect::kDiffers,
     .Why = "Apache names the folder's place in the file system; ours its URL path, which a "
            "client can follow",
     .Differs = "Location",
     .OursLocation = "/rw-nobase/new/x?y=1"},
    {.Folder = "rw-nobase", .HtAccess = kNoBase, .Target = "/rw-nobase/new/x"},

    {.Folder = "rw-flags",
     .HtAccess = kFlags,
     .Files = {"target.php", "data.txt", "dpi.php", "nodpi.php"},
     .Target = "/rw-flags/UPPER/x"},
    {.Folder = "rw-flags",
     .HtAccess = kFlags,
     .Target = "/rw-flags/mode",
     .Headers = {"X-Mode: TEST"}},
    {.Folder = "rw-flags", .HtAccess = kFlags, .Target = "/rw-flags/mode"},
    {.Folder = "rw-flags", .HtAccess = kFlags, .Target = "/rw-flags/pt/x"},
    {.Folder = "rw-flags", .HtAccess = kFlags, .Target = "/rw-flags/forbidden"},
    {.Folder = "rw-flags", .HtAccess = kFlags, .Target = "/rw-flags/gone"},
    {.Folder = "rw-flags", .HtAccess = kFlags, .Target = "/rw-flags/missing"},
    {.Folder = "rw-flags",
     .HtAccess = kFlags,
     .Target = "/rw-flags/data.txt",
     .Fields = "Content-Type"},
    {.Folder = "rw-flags",
     .HtAccess = kFlags,
     .Target = "/rw-flags/as-json/data",
     .Fields = "Content-Type"},
    {.Folder = "rw-flags", .HtAccess = kFlags, .Target = "/rw-flags/unset/x"},
    {.Folder = "rw-flags", .HtAccess = kFlags, .Target = "/rw-flags/dpi.php/a/b"},
    {.Folder = "rw-flags",
     .HtAccess = kFlags,
     .Target = "/rw-flags/nodpi.php/a/b",
     .Expect = TExpect::kDiffers,
     .Why = "Apache appends the path info again to a path a rule has rewritten (the duplicate "
            "its manual warns of); ours never repeats it",
     .Differs = "QUERY_STRING, REDIRECT_QUERY_STRING, GET"},

    {.Folder = "rw-env",
     .HtAccess = kEnvironment,
     .Files = {"target.php"},
     .Target = "/rw-env/page/x"},
    {.Folder = "rw-env", .HtAccess = kEnvironment, .Target = "/rw-env/target.php?x=1"},
    // Without a rule that copies it, Apache keeps the Authorization field from the script.
    {.Folder = "rw-env",
     .HtAccess = kEnvironment,
     .Target = "/rw-env/target.php",
     .Headers = kBearer,
     .Expect = TExpect::kDiffers,
     .Why = "ours hands the script the Authorization field it was sent, as nginx with php-fpm "
            "does; the applications' rules above exist only to undo Apache's withholding it",
     .Differs = "HTTP_AUTHORIZATION"},

    {.Folder = "rw-inherit",
     .HtAccess = kInherit,
     .Files = {"target.php"},
     .Target = "/rw-inherit/missing?x=1"},
    {.Folder = "rw-inherit/child",
     .HtAccess = "DirectoryIndex index.php\n",
     .Files = {"index.php"},
     .Target = "/rw-inherit/child/missing"},
    {.Folder = "rw-inherit/child",
     .HtAccess = "DirectoryIndex index.php\n",
     .Target = "/rw-inherit/child/index.php"},
    {.Folder = "rw-inherit/off",
     .HtAccess = "RewriteEngine Off\n",
     .Files = {"index.php"},
     .Target = "/rw-inherit/off/missing"},
    {.Folder = "rw-inherit/own",
     .HtAccess = "RewriteEngine On\n",
     .Files = {"index.php"},
     .Target = "/rw-inherit/own/missing"},
});

// DirectoryIndex: a name of one's own, the first of several that is there, inherited below,
// none there, and a URL path.
const std::vector<TCase> kDirectoryIndex = ComparingEverything({
    {.Folder = "rw-index",
     .HtAccess = "DirectoryIndex start.php index.php\n",
     .Files = {"start.php", "index.php", "sub/index.php", "empty/"},
     .Target = "/rw-index/"},
    {.Folder = "rw-index",
     .HtAccess = "DirectoryIndex start.php index.php\n",
     .Target = "/rw-index/sub/?x=1"},
    {.Folder = "rw-index",
     .HtAccess = "DirectoryIndex start.php index.php\n",
     .Target = "/rw-index/empty/"},
    {.Folder = "rw-index",
     .HtAccess = "DirectoryIndex start.php index.php\n",
     .Target = "/rw-index/sub"},
    {.Folder = "rw-index-path",
     .HtAccess = "DirectoryIndex /rw-index/start.php\n",
     .Files = {"index.php"},
     .Target = "/rw-index-path/"},
});

// The entries are addresses, so the set-up and the tests work on the same rows, not on copies. The
// tables have static storage duration, which keeps these pointers valid for the whole run. A new
// table needs an entry here as well as a test of its own, because the servers are started from
// this list while CheckAll is handed a single table.
const TTables kTables = {&kApplications, &kFlagRows, &kDirectoryIndex};

// The fixture adds nothing to TReferenceSuite but the choice of tables. gtest builds a new fixture
// object for each test, so whatever the tests are to share cannot live in ordinary members; that
// is why the servers are started from a static function.
class RewriteReference : public TReferenceSuite {
 protected:
  // gtest calls this once, before the first test of the suite, and finds it by its exact name and
  // static signature. It passes all the tables together because the three tests share what is
  // started here, and any one of them may be run alone with a filter. No test may therefore count
  // on another having run before it.
  static void SetUpTestSuite() { StartServers(kTables); }
};

// Two more traces help in reading a failure. "/dokuwiki-rw/_media/wiki:logo.png?w=100" becomes
// "lib/exe/fetch.php?media=wiki:logo.png&w=100", since [QSA] puts the old query after the new one.
// "/drupal-rw/core/lib/Drupal.php" exists, so the front-controller rule leaves it alone; it
// doesn't lie directly in /core/, so the conditions hold and the last rule answers 403.
// "core/install.php" is spared by the first of those conditions, and "update.php" by the pattern,
// which wants a '/' before the name or "autoload" itself.
TEST_F(RewriteReference, ApplicationsFrontControllers) { CheckAll(kApplications); }

// Some rows show a flag only by contrast with a neighbour. "/rw-end/last/x" goes to target.php and
// on the next round to other.php, while "/rw-end/end/x" stays at target.php because of [END].
// "/rw-alias/old/sub/page?x=1" is redirected to "/rw-alias/new/sub/page?x=1", but
// "/rw-alias/older" is not, as Redirect matches whole path segments. In "/rw-env/page/x" the
// second round sets FOO again but not BAR, so BAR reaches the script only as REDIRECT_BAR.
// "/rw-inherit/child/missing" still gets the parent's rules; the "off" and "own" folders, having a
// RewriteEngine line of their own, don't.
TEST_F(RewriteReference, FlagsAndRedirects) { CheckAll(kFlagRows); }

// "/rw-index/" has both names and takes start.php, the first listed. "sub/" has only index.php, so
// the second name of the inherited list is used and the query "x=1" goes with it; "empty/" has
// neither. "/rw-index/sub" lacks the closing slash, which mod_dir answers with a redirect to
// "sub/" before an index is looked for. The rw-index-path row depends on another folder: its
// DirectoryIndex names "/rw-index/start.php", a file that the first rw-index row lists, and its
// own index.php is there to show that it isn't chosen.
TEST_F(RewriteReference, DirectoryIndex) { CheckAll(kDirectoryIndex); }

}  // namespace
}  // namespace tarvo::web::test
