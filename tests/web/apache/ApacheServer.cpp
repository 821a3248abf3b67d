#include "ApacheServer.h"

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "LoopbackClient.h"
#include "Waiting.h"

namespace tarvo::web::test {

namespace fs = std::filesystem;

namespace {

// The modules the applications' .htaccess files call on; the core and mod_unixd are built in.
constexpr const char* kModules[][2] = {
    {"mpm_prefork_module", "mod_mpm_prefork.so"},  // mod_php wants a process per request
    {"authz_core_module", "mod_authz_core.so"},
    {"authz_host_module", "mod_authz_host.so"},
    {"authz_user_module", "mod_authz_user.so"},
    {"authz_groupfile_module", "mod_authz_groupfile.so"},
    {"authn_core_module", "mod_authn_core.so"},
    {"authn_file_module", "mod_authn_file.so"},
    {"auth_basic_module", "mod_auth_basic.so"},
    {"access_compat_module", "mod_access_compat.so"},
    {"alias_module", "mod_alias.so"},
    {"dir_module", "mod_dir.so"},
    {"mime_module", "mod_mime.so"},
    {"rewrite_module", "mod_rewrite.so"},
    {"env_module", "mod_env.so"},
    {"setenvif_module", "mod_setenvif.so"},
    {"php_module", "libphp8.2.so"},
};

// `text` with every character that means something in a regular expression escaped.
std::string RegexQuoted(const std::string& text) {
  std::string quoted;
  for (const char c : text) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/' && c != '_') quoted += '\\';
    quoted += c;
  }
  return quoted;
}

std::string Slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TApacheServer::TApacheServer(fs::path root, fs::path folder)
    : root_(fs::weakly_canonical(root)), folder_(fs::weakly_canonical(folder)) {}

std::string TApacheServer::Configuration() const {
  const std::string root = root_.string(), folder = folder_.string();
  std::string c;
  c += "ServerRoot \"" + folder + "\"\n";
  c += "ServerName 127.0.0.1\n";
  c += "PidFile \"" + folder + "/apache.pid\"\n";
  c += "DefaultRuntimeDir \"" + folder + "\"\n";
  c += "ErrorLog \"" + folder + "/error.log\"\n";
  c += "LogLevel warn\n";
  for (const auto& [name, file] : kModules)
    c += std::string("LoadModule ") + name + " " + kApacheModules + "/" + file + "\n";
  // As root Apache serves as the user Debian gives it; as anyone else it stays that user.
  if (::geteuid() == 0) c += "User www-data\nGroup www-data\n";
  c += "Listen 127.0.0.1:" + std::to_string(port_) + "\n";
  c += "TypesConfig \"" +
       (fs::exists("/etc/mime.types") ? std::string("/etc/mime.types") : folder + "/mime.types") +
       "\"\n";
  c += "DocumentRoot \"" + root + "\"\n";
  c += "<Directory />\n  AllowOverride None\n  Require all denied\n</Directory>\n";
  // FollowSymLinks: mod_rewrite refuses to work in a .htaccess without it.
  c += "<Directory \"" + root + "\">\n";
  c += "  Options FollowSymLinks\n  AllowOverride All\n  Require all granted\n";
  c += "  DirectoryIndex index.php index.html\n</Directory>\n";
  c += "<FilesMatch \\.php$>\n  SetHandler application/x-httpd-php\n</FilesMatch>\n";
  // This server's built-in rule. Files and regular-expression sections are merged after the
  // .htaccess files, so no .htaccess opens these again, as with this server.
  c += "<FilesMatch \"^\\.\">\n  Require all denied\n</FilesMatch>\n";
  c += "<DirectoryMatch \"^" + RegexQuoted(root) +
       "/(\\.(?!well-known(/|$))|[^/]+/(.*/)?\\.)\">\n  Require all denied\n</DirectoryMatch>\n";
  return c;
}

void TApacheServer::Start() {
  if (!fs::exists(kApacheProgram))
    throw std::runtime_error(std::string("Apache httpd 2.4 is not installed: ") + kApacheProgram +
                             " is missing (Debian's apache2, listed in scripts/packages.txt)");
  if (!fs::exists(fs::path(kApacheModules) / "libphp8.2.so"))
    throw std::runtime_error(std::string("Apache's PHP module is not installed: ") +
                             kApacheModules +
                             "/libphp8.2.so is missing (Debian's libapache2-mod-php8.2, listed "
                             "in scripts/packages.txt)");
  port_ = FreeLoopbackPort();
  if (!fs::exists("/etc/mime.types")) std::ofstream(folder_ / "mime.types");
  std::ofstream(folder_ / "httpd.conf") << Configuration();
  // -X: one process that serves every request itself, so that nothing is left behind it.
  process_.Start({kApacheProgram, "-X", "-f", (folder_ / "httpd.conf").string()},
                 folder_ / "apache.out");
  const bool answering =
      tarvo::test::Eventually([&] { return !process_.Running() || IsListening(port_); },
                              std::chrono::seconds(15), std::chrono::milliseconds(20));
  if (!answering || !process_.Running()) {
    process_.Stop();
    throw std::runtime_error("Apache did not start on 127.0.0.1:" + std::to_string(port_) + ":\n" +
                             Log());
  }
}

std::string TApacheServer::Log() const { return process_.Output() + Slurp(folder_ / "error.log"); }

}  // namespace tarvo::web::test
