// Private places and front controllers: the .htaccess forms applications ship, the dot-file
// rule and the deny patterns, against a small tree served by the dispatcher.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <optional>

#include "TestSupport.h"
#include "web/AccessRules.h"
#include "web/HtAccess.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web {
namespace {

using test::TFakeContext;
using test::TFakeRunner;
using test::WriteFile;

// WordPress's block as WordPress writes it for pretty permalinks.
constexpr const char* kWordPress = R"(# BEGIN WordPress
<IfModule mod_rewrite.c>
RewriteEngine On
RewriteRule .* - [E=HTTP_AUTHORIZATION:%{HTTP:Authorization}]
RewriteBase /
RewriteRule ^index\.php$ - [L]
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule . /index.php [L]
</IfModule>
# END WordPress
Options -Indexes
Header set X-Frame-Options SAMEORIGIN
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

// Slim's.
constexpr const char* kSlim = R"(RewriteEngine On
RewriteCond %{REQUEST_FILENAME} !-f
RewriteCond %{REQUEST_FILENAME} !-d
RewriteRule ^ index.php [QSA,L]
)";

// DokuWiki's data/.htaccess (also its conf/ and inc/).
constexpr const char* kDokuWikiData = R"(<IfModule mod_authz_core.c>
    Require all denied
</IfModule>
<IfModule !mod_authz_core.c>
    Order allow,deny
    Deny from all
</IfModule>
)";

// Akismet's: the folder closed, a few files opened again.
constexpr const char* kAkismet = R"(# Apache 2.2
<IfModule !mod_authz_core.c>
	Order Deny,Allow
	Deny from all
</IfModule>

# Apache 2.4
<IfModule mod_authz_core.c>
	Require all denied
</IfModule>

<FilesMatch "^(form\.js|akismet\.js|akismet-frontend\.js|akismet\.css)$">
	<IfModule !mod_authz_core.c>
		Allow from all
	</IfModule>
	<IfModule mod_authz_core.c>
		Require all granted
	</IfModule>
</FilesMatch>
)";

// The answer the folder's own rules give a request (0: served).
int FolderStatus(const THtAccess& rules, const TAccessRequest& request = {}) {
  TMergedAccess merged;
  merged.Merge(rules.Folder);
  return merged.Decide(request, "/").Status;
}

TEST(HtAccess, ReadsTheShippedForms) {
  const struct {
    const char* name;
    const char* text;
    const char* folder;
    int status;  // for a GET from 127.0.0.1
    const char* frontController;
    const char* ignored;
  } cases[] = {
      {"WordPress", kWordPress, "/", 0, "", "Options, Header"},
      {"Laravel", kLaravel, "/app/public/", 0, "", "Options"},
      {"Slim", kSlim, "/slim/", 0, "", ""},
      {"DokuWiki data", kDokuWikiData, "/wiki/data/", 403, "", ""},
      {"plugin backup folder", "Order allow,deny\ndeny from all\n", "/b/", 403, "", ""},
      {"Apache 2.2 allow,deny alone lets nobody in", "Order allow,deny\n", "/", 403, "", ""},
      {"deny,allow: Allow wins", "Order deny,allow\nDeny from all\nAllow from all\n", "/", 0, "",
       ""},
      {"nested grant", "Require all granted\n", "/d/m/", 0, "", ""},
      {"FallbackResource", "FallbackResource /app/index.php\n", "/x/", 0, "/app/index.php", ""},
      {"relative FallbackResource", "FallbackResource front.php\n", "/x/", 0, "/x/front.php", ""},
      {"RewriteBase and a path-info target",
       "RewriteEngine on\nRewriteBase /blog\n"
       "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^(.*)$ index.php/$1 [L]\n",
       "/x/", 0, "", ""},
      {"query target",
       "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-d\n"
       "RewriteRule ^(.*)$ index.php?q=$1 [L,QSA]\n",
       "/d7/", 0, "", ""},
      {"Symfony's folder base",
       "RewriteEngine On\nRewriteCond %{REQUEST_FILENAME} !-f\n"
       "RewriteRule ^ %{ENV:BASE}/index.php [L]\n",
       "/s/", 0, "", ""},
      {"rules without the engine on",
       "RewriteCond %{REQUEST_FILENAME} !-f\n"
       "RewriteRule ^ index.php [L]\n",
       "/", 0, "", ""},
      {"a rule without the file conditions", "RewriteEngine On\nRewriteRule ^ index.php [L]\n", "/",
       0, "", ""},
      {"a redirect is no front controller",
       "RewriteEngine On\n"
       "RewriteCond %{REQUEST_FILENAME} !-f\nRewriteRule ^ /index.php [R=302,L]\n",
       "/", 0, "", ""},
      {"Require ip, a <Limit> and Apache 2.2's Allow",
       "Require ip 10.0.0.1\n<Limit GET>\n"
       "Require all denied\n</Limit>\nallow from 10.0.0.0/8\n",
       "/", 403, "", ""},
      {"continued lines and comments", "# Require all denied\nRequire \\\n  all denied\n", "/", 403,
       "", ""},
      {"sections for the module that is not there are skipped",
       "<IfModule !mod_authz_core.c>\nRequire all denied\n</IfModule>\n"
       "<IfModule mod_nothing.c>\nDeny from all\n</IfModule>\n",
       "/", 0, "", ""},
      {"an unknown section refuses the file", "<Directory />\n</Directory>\n", "/", 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const THtAccess rules = ParseHtAccess(c.text, c.folder);
    EXPECT_EQ(FolderStatus(rules), c.status);
    EXPECT_EQ(rules.FrontController, c.frontController);
    std::string ignored;
    for (const auto& name : rules.Ignored) ignored += (ignored.empty() ? "" : ", ") + name;
    EXPECT_EQ(ignored, c.ignored);
  }

  const THtAccess akismet = ParseHtAccess(kAkismet, "/p/");
  EXPECT_EQ(FolderStatus(akismet), 403);
  ASSERT_EQ(akismet.Files.size(), 1u);
  EXPECT_TRUE(akismet.Files[0].Matches("akismet.js"));
  EXPECT_FALSE(akismet.Files[0].Matches("akismet.php"));
  const THtAccess wildcard = ParseHtAccess("<Files \"*.ini\">\nDeny from all\n</Files>\n", "/");
  ASSERT_EQ(wildcard.Files.size(), 1u);
  EXPECT_TRUE(wildcard.Files[0].Matches("config.ini"));
  EXPECT_FALSE(wildcard.Files[0].Matches("config.ini.txt"));
}

// Apache's quoting: a backslash escapes only another backslash and the closing quote, so "\."
// reaches the pattern as written (h5bp's block must not match "catalog").
TEST(HtAccess, QuotedPatternsKeepTheirBackslashes) {
  const THtAccess h5bp = ParseHtAccess(
      "<FilesMatch \"(^#.*#|\\.(bak|conf|dist|fla|in[ci]|log|orig|psd|sh|sql|sw[op])|~)$\">\n"
      "Require all denied\n</FilesMatch>\n",
      "/");
  ASSERT_EQ(h5bp.Files.size(), 1u);
  EXPECT_FALSE(h5bp.Files[0].Matches("catalog"));
  EXPECT_FALSE(h5bp.Files[0].Matches("blog"));
  EXPECT_TRUE(h5bp.Files[0].Matches("dump.sql"));
  EXPECT_TRUE(h5bp.Files[0].Matches("index.php~"));
  const THtAccess quotes = ParseHtAccess("AuthName \"say \\\"hi\\\" \\\\ \\n\"\n", "/");
  EXPECT_EQ(quotes.Folder.AuthName.value_or(""), "say \"hi\" \\ \\n");
}

// Apache refuses these files, and so every request they govern is answered 500; so are files
// with a directive this server can't apply exactly (a handler, a cookie flag), rather than run
// the request half as the application meant it.
TEST(HtAccess, FilesApacheRefuses) {
  for (const char* text : {
           "<FilesMatch \"(unclosed\">\nRequire all denied\n</FilesMatch>\n",
           "Require nothing-known\n",
           "Require not ip 10.0.0.1\n",  // a negation alone grants nothing
           "Require all maybe\n",
           "Require ip 300.1.1.1/8\n",
           "<Files x>\nRequire all denied\n",
           "<RequireAll>\n</RequireAll>\n",
           "</Files>\n",
           "<Files a>\n</FilesMatch>\n",
           "Order allow, deny\n",
           "Deny all\n",
           "<Limit get>\nRequire all denied\n</Limit>\n",
           "RewriteEngine On\nRewriteRule ^(x $1 [F]\n",
           "RewriteEngine On\nRewriteRule ^x y [L,WHATEVER]\n",
           "Misspeled directive\n",
           "AddHandler application/x-httpd-php .html\n",
           "<Files x>\nSetHandler application/x-httpd-php\n</Files>\n",
           "RewriteOptions Inherit\n",
           "RewriteEngine On\nRewriteRule ^x y [CO=a:b:example.com]\n",
           "RewriteEngine On\nRewriteCond %{REQUEST_URI} -U\nRewriteRule ^x y\n",
           "php_admin_value memory_limit 1G\n",
           "RedirectMatch 808 /x\n",
           "Redirect 200 /x\n",
           "<If \"true\">\nRewriteRule ^ - [F]\n</If>\n",
       }) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseHtAccess(text, "/").Error.empty());
  }
}

// Access decided as mod_authz_core and mod_access_compat decide it, for one folder's rules.
TEST(HtAccess, DecidesAsApache) {
  const struct {
    const char* text;
    const char* method;
    const char* client;
    int status;
  } cases[] = {
      {"Require ip 10.9.9.9\n", "GET", "127.0.0.1", 403},
      {"Require ip 10.9.9.9\n", "GET", "10.9.9.9", 0},
      {"Require ip 10.9\n", "GET", "10.9.200.1", 0},
      {"Require ip 10.0.0.0/255.0.0.0\n", "GET", "10.1.2.3", 0},
      {"Require ip fd00::/8\n", "GET", "fd12::1", 0},
      {"Require ip 127.0.0.1\n", "GET", "::ffff:127.0.0.1", 0},
      {"Require local\n", "GET", "127.0.0.2", 0},
      {"Require local\n", "GET", "192.0.2.7", 403},
      {"<RequireAll>\nRequire all granted\nRequire not ip 192.0.2.7\n</RequireAll>\n", "GET",
       "192.0.2.7", 403},
      {"<RequireAll>\nRequire all granted\nRequire not ip 192.0.2.7\n</RequireAll>\n", "GET",
       "192.0.2.8", 0},
      {"<RequireAll>\nRequire all granted\n<RequireNone>\nRequire ip 192.0.2.7\n</RequireNone>\n"
       "</RequireAll>\n",
       "GET", "192.0.2.7", 403},
      {"<RequireAll>\nRequire all denied\n</RequireAll>\n", "GET", "127.0.0.1", 403},
      {"<RequireAny>\nRequire ip 10.9.9.9\nRequire ip 127.0.0.2\n</RequireAny>\n", "GET",
       "127.0.0.2", 0},
      {"<Limit GET POST>\nDeny from all\n</Limit>\n", "GET", "127.0.0.1", 403},
      {"<Limit GET POST>\nDeny from all\n</Limit>\n", "HEAD", "127.0.0.1", 403},
      {"<Limit GET POST>\nDeny from all\n</Limit>\n", "PUT", "127.0.0.1", 0},
      {"<LimitExcept GET>\nRequire all denied\n</LimitExcept>\n", "GET", "127.0.0.1", 0},
      {"<LimitExcept GET>\nRequire all denied\n</LimitExcept>\n", "POST", "127.0.0.1", 403},
      {"Require method GET\n", "DELETE", "127.0.0.1", 403},
      {"Order deny,allow\nDeny from all\nAllow from 127.0.0.2\n", "GET", "127.0.0.2", 0},
      {"Order deny,allow\nDeny from all\nAllow from 127.0.0.2\n", "GET", "127.0.0.1", 403},
      {"Order mutual-failure\nAllow from all\nDeny from 127.0.0.2\n", "GET", "127.0.0.2", 403},
      // Decided by what this server does not evaluate: never more open than Apache.
      {"Require host example.com\n", "GET", "127.0.0.1", 403},
      {"<RequireAll>\nRequire all granted\nRequire not host example.com\n</RequireAll>\n", "GET",
       "127.0.0.1", 403},
      {"<RequireAny>\nRequire env FOO\nRequire ip 127.0.0.1\n</RequireAny>\n", "GET", "127.0.0.1",
       0},
      {"Deny from example.com\n", "GET", "127.0.0.1", 403},
      {"<If \"%{HTTP_HOST} == 'x'\">\nRequire all denied\n</If>\n", "GET", "127.0.0.1", 403},
      {"<If \"%{HTTP_HOST} == 'x'\">\nHeader set X y\n</If>\n", "GET", "127.0.0.1", 0},
      // A user is needed but nothing says how to authenticate one.
      {"Require valid-user\n", "GET", "127.0.0.1", 500},
      {"AuthType Basic\nRequire valid-user\n", "GET", "127.0.0.1", 500},
      {"AuthType Basic\nAuthName x\nRequire valid-user\n", "GET", "127.0.0.1", 401},
      {"AuthType Basic\nAuthName x\nRequire ip 10.9.9.9\n", "GET", "127.0.0.1", 403},
      {"AuthType Basic\nAuthName x\nRequire valid-user\nOrder deny,allow\nDeny from all\n"
       "Allow from 127.0.0.2\nSatisfy Any\n",
       "GET", "127.0.0.2", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " from " + c.client + ": " + c.text);
    const THtAccess rules = ParseHtAccess(c.text, "/");
    ASSERT_EQ(rules.Error, "");
    TAccessRequest request;
    request.Method = c.method;
    request.ClientAddress = c.client;
    request.LocalAddress = "127.0.0.1";
    EXPECT_EQ(FolderStatus(rules, request), c.status);
  }
}

// Connections and scripts are counted per client: an IPv6 host has a /64 to take addresses from.
TEST(IpRange, ClientKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"192.0.2.7", "192.0.2.7"},
      {"::ffff:192.0.2.7", "192.0.2.7"},
      {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::/64"},
      {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
      {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
      {"::1", "::/64"},
      {"not an address", "not an address"},
  };
  for (const auto& [address, key] : cases) EXPECT_EQ(ClientKey(address), key) << address;
}

// Patterns a client can pit against its own path stop at PCRE2's limits (the request is answered
// 500) instead of running on for seconds or, as with 8 KB against the deep one, overflowing a
// thread's stack; on what they were written for they match as ever.
TEST(HtAccess, PatternsStopAtTheirLimits) {
  const auto rule = [](const std::string& pattern) {
    return ParseHtAccess("<FilesMatch \"" + pattern + "\">\nRequire all denied\n</FilesMatch>\n",
                         "/")
        .Files.at(0);
  };
  EXPECT_THROW(rule("^(a+)+$").Matches(std::string(26, 'a') + "b"), ERegexLimit);
  EXPECT_FALSE(rule("^(a+)+$").Matches("aab"));
  EXPECT_THROW(rule("^(((.)))*$").Matches(std::string(8192, 'x')), ERegexLimit);
  EXPECT_TRUE(rule("^(((.)))*$").Matches(std::string(100, 'x')));
}

TEST(DenyPatterns, SplitsFilesAndFolders) {
  const TDenyPatterns p = TDenyPatterns::Parse(" *.sql, *.bak,*~ , vendor/, /node_modules/ ,, ");
  EXPECT_EQ(p.Files, (std::vector<std::string>{"*.sql", "*.bak", "*~"}));
  EXPECT_EQ(p.Folders, (std::vector<std::string>{"vendor", "node_modules"}));
  EXPECT_TRUE(TDenyPatterns::Parse("").Empty());
}

class AccessTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = (temp_.Path() / "tarvo").string();
    const auto file = [&](const std::string& path, const std::string& text = "x") {
      WriteFile(root_ + path, text);
    };
    file("/.htaccess", kWordPress);
    file("/index.php", "<?php");
    file("/style.css");
    file("/.env", "DB_PASSWORD=secret");
    file("/.git/config");
    file("/.well-known/acme-challenge/token");
    file("/backup.sql");
    file("/notes.txt~");
    file("/vendor/autoload.php", "<?php");
    file("/wp-content/plugins/backup/.htaccess", "Order allow,deny\ndeny from all\n");
    file("/wp-content/plugins/backup/site.sql.gz");
    file("/wp-content/plugins/backup/run.php", "<?php");
    file("/wp-content/plugins/akismet/.htaccess", kAkismet);
    file("/wp-content/plugins/akismet/akismet.js");
    file("/wp-content/plugins/akismet/akismet.php", "<?php");
    file("/laravel/public/.htaccess", kLaravel);
    file("/laravel/public/index.php", "<?php");
    file("/laravel/public/robots.txt");
    file("/laravel/.env");
    file("/slim/.htaccess", kSlim);
    file("/slim/index.php", "<?php");
    file("/slim/logs/.htaccess", "Require all denied\n");
    file("/slim/logs/app.log");
    file("/slim/data/app.sqlite");
    file("/slim/data/.htaccess", "<IfModule authz_core_module>\nRequire all denied\n</IfModule>\n");
    file("/wiki/doku.php", "<?php");
    file("/wiki/data/.htaccess", kDokuWikiData);
    file("/wiki/data/pages/start.txt");
    file("/wiki/data/media/.htaccess", "Require all granted\n");
    file("/wiki/data/media/logo.png");
    file("/files/.htaccess", "<FilesMatch \"\\.(ini|log)$\">\nRequire all denied\n</FilesMatch>\n");
    file("/files/readme.txt");
    file("/files/config.ini");
    file("/files/sub/debug.log");
    file("/files/sub/index.php", "<?php");
    file("/fallback/.htaccess", "FallbackResource /fallback/front.php\n");
    file("/fallback/front.php", "<?php");
    settings_.DenyPatterns = "*.sql, *~, vendor/";
  }

  TIdHTTPResponseInfo Get(const std::string& document, const std::string& query = "") {
    request_.emplace();
    TIdHTTPRequestInfo& request = *request_;
    request.Command = "GET";
    request.Document = document;
    request.QueryParams = query;
    request.URI = document + (query.empty() ? "" : "?" + query);
    request.RawHeaders.Add("Host", "example.org");
    TIdHTTPResponseInfo response;
    fakeRunner_->scripts.clear();
    fakeRunner_->pathInfo = "unset";
    dispatcher_.IdHTTPServer2CommandGet(context_, request, response);
    return response;
  }

  // What answered: the script that ran, the file sent, or "" for neither.
  std::string Answerer(const TIdHTTPResponseInfo& response) const {
    if (!fakeRunner_->scripts.empty()) return fakeRunner_->scripts.front();
    const std::string file = response.ServedFile.value_or("").string();
    return file.empty() ? "" : file.substr(root_.size());
  }

  test::TTempDir temp_;
  std::string root_;
  std::optional<TIdHTTPRequestInfo> request_;  // the last request, as the dispatcher left it
  TFakeContext context_;
  std::shared_ptr<TFakeRunner> fakeRunner_ = std::make_shared<TFakeRunner>();
  TDispatcherSettings settings_;
  std::mutex logMutex_;
  std::vector<std::string> log_;
  TRequestDispatcher dispatcher_{[this] {
                                   TDispatcherSettings s = settings_;
                                   s.DocRoot = root_;
                                   return s;
                                 },
                                 fakeRunner_, nullptr, TCompressedFileCache::kSettle,
                                 [this](std::string text, std::vector<std::string> args) {
                                   std::lock_guard lock(logMutex_);
                                   for (const auto& arg : args)
                                     text.replace(text.find("%s"), 2, arg);
                                   log_.push_back(text);
                                 }};
};

TEST_F(AccessTree, StatusAndWhatAnswers) {
  const struct {
    const char* document;
    int status;
    const char* answerer;  // script run or file sent; "" for none
  } cases[] = {
      {"/style.css", 200, "/style.css"},
      {"/", 200, "/index.php"},
      // WordPress permalinks, feed and REST API: all to its index.php.
      {"/2024/hello-world/", 200, "/index.php"},
      {"/feed/", 200, "/index.php"},
      {"/wp-json/wp/v2/posts", 200, "/index.php"},
      {"/missing.php", 200, "/index.php"},
      // Dot files and folders, .well-known excepted.
      {"/.htaccess", 403, ""},
      {"/.env", 403, ""},
      {"/.git/config", 403, ""},
      {"/.git/", 403, ""},
      {"/.git", 403, ""},
      {"/.nothing/here", 403, ""},
      {"/laravel/.env", 403, ""},
      {"/.well-known/acme-challenge/token", 200, "/.well-known/acme-challenge/token"},
      {"/.well-known/.hidden", 403, ""},
      // The deny patterns.
      {"/backup.sql", 403, ""},
      {"/notes.txt~", 403, ""},
      {"/vendor/autoload.php", 403, ""},
      {"/vendor/", 403, ""},
      // A plugin's folder marked "deny from all": files, scripts and missing paths alike.
      {"/wp-content/plugins/backup/site.sql.gz", 403, ""},
      {"/wp-content/plugins/backup/run.php", 403, ""},
      {"/wp-content/plugins/backup/run.php/x", 403, ""},
      {"/wp-content/plugins/backup/gone", 403, ""},
      {"/wp-content/plugins/backup/", 403, ""},
      {"/wp-content/plugins/akismet/akismet.js", 200, "/wp-content/plugins/akismet/akismet.js"},
      {"/wp-content/plugins/akismet/akismet.php", 403, ""},
      // Laravel: its public folder's front controller.
      {"/laravel/public/robots.txt", 200, "/laravel/public/robots.txt"},
      {"/laravel/public/users/7", 200, "/laravel/public/index.php"},
      {"/laravel/public/", 200, "/laravel/public/index.php"},
      // Slim: routes to its index.php; its logs and data closed.
      {"/slim/hello/bob", 200, "/slim/index.php"},
      {"/slim/logs/app.log", 403, ""},
      {"/slim/data/app.sqlite", 403, ""},
      // DokuWiki: data closed, a deeper grant opens media again.
      {"/wiki/doku.php", 200, "/wiki/doku.php"},
      {"/wiki/data/pages/start.txt", 403, ""},
      {"/wiki/data/media/logo.png", 200, "/wiki/data/media/logo.png"},
      // <FilesMatch>: here and below.
      {"/files/readme.txt", 200, "/files/readme.txt"},
      {"/files/config.ini", 403, ""},
      {"/files/sub/debug.log", 403, ""},
      {"/files/sub/", 200, "/files/sub/index.php"},
      // The root's rewrite rules reach into a folder whose .htaccess has none of its own, as in
      // Apache; its FallbackResource comes after them.
      {"/fallback/any/path", 200, "/index.php"},
      // Repeated slashes and "." segments are merged before any rule sees the path: what they
      // spell is served, and what is closed stays closed.
      {"//style.css", 200, "/style.css"},
      {"/./style.css", 200, "/style.css"},
      {"/files//.//readme.txt", 200, "/files/readme.txt"},
      {"//.env", 403, ""},
      {"/./.git/config", 403, ""},
      {"/wiki//data/pages/start.txt", 403, ""},
      {"/files/sub//debug.log", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.document);
    const auto response = Get(c.document);
    EXPECT_EQ(response.ResponseNo, c.status);
    EXPECT_EQ(Answerer(response), c.answerer);
    if (c.status == 403) {
      EXPECT_EQ(response.ContentText, "403 Forbidden");
    }
    // A front controller reads the path from REQUEST_URI: no path info.
    if (!fakeRunner_->scripts.empty() && c.document != fakeRunner_->scripts.front()) {
      EXPECT_EQ(fakeRunner_->pathInfo, "");
    }
  }
}

// Each file with directives this server does not apply is named once; a changed file counts
// from the next request.
TEST_F(AccessTree, IgnoredDirectivesLoggedOnceAndChangesCountAtOnce) {
  for (int i = 0; i < 3; ++i) Get("/2024/hello-world/");
  Get("/laravel/public/users/7");
  EXPECT_EQ(log_,
            (std::vector<std::string>{
                root_ + "/.htaccess: ignored Options, Header",
                root_ + "/laravel/public/.htaccess: ignored Options",
            }));

  // Same size, so only the file's times and inode tell the change.
  WriteFile(root_ + "/.htaccess", std::string(std::string_view(kWordPress).size(), '#'));
  EXPECT_EQ(Get("/2024/hello-world/").ResponseNo, 404);
  WriteFile(root_ + "/wiki/data/.htaccess", "");
  EXPECT_EQ(Get("/wiki/data/pages/start.txt").ResponseNo, 200);
  std::filesystem::remove(root_ + "/slim/logs/.htaccess");
  EXPECT_EQ(Get("/slim/logs/app.log").ResponseNo, 200);
  EXPECT_EQ(log_.size(), 2u);
  // One that can't be read (here: far beyond any hand-written size) closes its folder.
  WriteFile(root_ + "/files/.htaccess", std::string((1 << 20) + 1, '#'));
  EXPECT_EQ(Get("/files/readme.txt").ResponseNo, 403);
}

// The rewrite rules, redirects and error documents applications ship, run on the dispatcher:
// which script answers, with which query and variables, or which redirect. (The Apache reference
// tests hold the same forms against Apache itself.)
TEST_F(AccessTree, RewriteRulesRedirectsAndErrorDocuments) {
  const auto file = [&](const std::string& path, const std::string& text = "x") {
    WriteFile(root_ + path, text);
  };
  file("/wiki/.htaccess",
       "RewriteEngine on\n"
       "RewriteRule ^_media/(.*)              lib/exe/fetch.php?media=$1  [QSA,L]\n"
       "RewriteRule ^_export/([^/]+)/(.*)     doku.php?do=export_$1&id=$2  [QSA,L]\n"
       "RewriteRule ^$                        doku.php  [L]\n"
       "RewriteCond %{REQUEST_FILENAME}       !-f\n"
       "RewriteCond %{REQUEST_FILENAME}       !-d\n"
       "RewriteRule (.*)                      doku.php?id=$1  [QSA,L]\n"
       "RewriteRule ^index.php$               doku.php\n");
  file("/wiki/lib/exe/fetch.php", "<?php");
  file("/wiki/index.php", "<?php");
  file("/r/.htaccess",
       "RewriteEngine On\nRewriteBase /r/\n"
       "RewriteRule ^old/(.*)$ new/$1 [R=301,L]\n"
       "RewriteRule ^gone - [G]\n"
       "RewriteRule ^loop$ loop2 [L]\nRewriteRule ^loop2$ loop [L]\n"
       "RewriteRule ^back$ there\nRewriteRule ^there$ back\n"
       "RewriteRule ^env$ index.php [E=FOO:bar,L]\n"
       "RewriteRule ^end$ index.php [END]\n"
       "RedirectMatch 404 /\\.git\n"
       "Redirect 302 /r/moved http://example.com/elsewhere\n"
       "ErrorDocument 404 /r/missing.php\n"
       "ErrorDocument 403 \"No entry\n");
  file("/r/index.php", "<?php");
  file("/r/missing.php", "<?php");
  file("/r/closed/.htaccess", "Require all denied\n");
  file("/r/uploads/.htaccess", "php_flag engine off\n");
  file("/r/uploads/shell.php", "<?php");
  file("/r/uploads/photo.jpg");
  const struct {
    const char* document;
    const char* query;
    int status;
    const char* answerer;
    const char* finalQuery;  // the query the script gets
    const char* location;
  } cases[] = {
      // DokuWiki with clean URLs: the page's name reaches doku.php as id, the query kept.
      {"/wiki/mypage", "do=edit", 200, "/wiki/doku.php", "id=mypage&do=edit", ""},
      {"/wiki/ns/page", "", 200, "/wiki/doku.php", "id=ns/page", ""},
      {"/wiki/", "", 200, "/wiki/doku.php", "", ""},
      {"/wiki/_media/wiki:logo.png", "w=10", 200, "/wiki/lib/exe/fetch.php",
       "media=wiki:logo.png&w=10", ""},
      {"/wiki/_export/raw/mypage", "", 200, "/wiki/doku.php", "do=export_raw&id=mypage", ""},
      {"/wiki/index.php", "", 200, "/wiki/doku.php", "", ""},
      {"/r/old/a b", "x=1", 301, "", "", "http://example.org/r/new/a%20b?x=1"},
      {"/r/gone", "", 410, "", "", ""},
      // Rounds that never end stop at Apache's limit of 10; a pass that comes back to the name
      // it started from changes nothing.
      {"/r/loop", "", 500, "", "", ""},
      {"/r/back", "", 404, "/r/missing.php", "", ""},
      {"/r/env", "", 200, "/r/index.php", "", ""},
      {"/r/end", "", 200, "/r/index.php", "", ""},
      {"/r/.git/config", "", 403, "", "", ""},
      {"/r/x.git", "", 404, "/r/missing.php", "", ""},
      {"/r/moved/on", "q=2", 302, "", "", "http://example.com/elsewhere/on?q=2"},
      {"/r/nothing", "", 404, "/r/missing.php", "", ""},
      {"/r/closed/x", "", 403, "", "", ""},
      // An uploads folder with PHP switched off: its scripts neither run nor show their source.
      {"/r/uploads/shell.php", "", 403, "", "", ""},
      {"/r/uploads/photo.jpg", "", 200, "/r/uploads/photo.jpg", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.document) + "?" + c.query);
    const auto response = Get(c.document, c.query);
    EXPECT_EQ(response.ResponseNo, c.status);
    EXPECT_EQ(Answerer(response), c.answerer);
    if (*c.answerer) {
      EXPECT_EQ(request_->QueryParams, c.finalQuery);
    }
    EXPECT_EQ(response.Location, c.location);
  }
  // [E=] reaches the script, and after the internal rewrite Apache's REDIRECT_ variables.
  Get("/r/env");
  const auto& environment = request_->Environment;
  const auto has = [&](const char* name, const char* value) {
    return std::find(environment.begin(), environment.end(),
                     std::pair<std::string, std::string>(name, value)) != environment.end();
  };
  EXPECT_TRUE(has("REDIRECT_FOO", "bar"));
  EXPECT_TRUE(has("REDIRECT_STATUS", "200"));
  EXPECT_TRUE(has("REDIRECT_URL", "/r/env"));
  // The error document's text in place of the standard one.
  EXPECT_EQ(Get("/r/closed/x").ContentText, "No entry");
}

// Without a .htaccess that declares one, only the setting sends unknown paths anywhere: the
// nearest folder's script of that name, as PHP's built-in server looks for it.
TEST_F(AccessTree, FrontControllerSetting) {
  std::filesystem::remove(root_ + "/.htaccess");
  std::filesystem::remove(root_ + "/fallback/.htaccess");
  const struct {
    const char* setting;
    const char* document;
    int status;
    const char* answerer;
  } cases[] = {
      {"", "/2024/hello-world/", 404, ""},
      {"", "/fallback/x", 404, ""},
      {"index.php", "/2024/hello-world/", 200, "/index.php"},
      {"index.php", "/files/sub/a/b", 200, "/files/sub/index.php"},
      {"index.php", "/files/a/b", 200, "/index.php"},
      {"front.php", "/fallback/x", 200, "/fallback/front.php"},
      {"front.php", "/x", 404, ""},
      {"/fallback/front.php", "/x/y", 200, "/fallback/front.php"},
      // A .htaccess that declares one wins over the setting.
      {"index.php", "/slim/hello", 200, "/slim/index.php"},
      // The setting never opens what is closed, nor reaches outside the root.
      {"run.php", "/wp-content/plugins/backup/x", 403, ""},
      {"/vendor/autoload.php", "/x", 403, ""},
      {"/../outside.php", "/x", 404, ""},
  };
  WriteFile(temp_.Path() / "outside.php", "<?php");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.setting) + " " + c.document);
    settings_.FrontController = c.setting;
    const auto response = Get(c.document);
    EXPECT_EQ(response.ResponseNo, c.status);
    EXPECT_EQ(Answerer(response), c.answerer);
  }
}

}  // namespace
}  // namespace tarvo::web
