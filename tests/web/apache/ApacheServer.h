// Apache httpd 2.4 from Debian's packages (apache2, libapache2-mod-php8.2) serving one
// document root on a loopback port, as the reference for what this server takes from
// .htaccess files: a configuration of its own (no file of the system's is read but the
// modules and mime.types), one process (-X), PHP through mod_php.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "ServerProcess.h"

namespace tarvo::web::test {

inline constexpr const char* kApacheProgram = "/usr/sbin/apache2";
inline constexpr const char* kApacheModules = "/usr/lib/apache2/modules";

class TApacheServer {
 public:
  // root: the document root; folder: Apache's own server root (configuration, logs, pid).
  // Both must exist; when Apache runs as root it serves as www-data, so the root must be
  // readable by everyone.
  TApacheServer(std::filesystem::path root, std::filesystem::path folder);

  // Writes the configuration, starts Apache and waits (bounded) until it answers. Throws
  // std::runtime_error with what went wrong (Apache or its PHP module not installed, the
  // configuration refused, no answer), the error log included.
  void Start();
  // Ends Apache with everything it started; true when nothing of it is left.
  bool Stop() { return process_.Stop(); }
  bool Running() { return process_.Running(); }
  uint16_t Port() const { return port_; }
  // Apache's error log so far, and what it wrote on standard error.
  std::string Log() const;

  // The configuration: modules, one listener on 127.0.0.1, the document root with
  // AllowOverride All, DirectoryIndex index.php index.html, .php files to mod_php, and this
  // server's built-in rule that dot files and dot folders answer 403 but /.well-known/.
  std::string Configuration() const;

 private:
  std::filesystem::path root_, folder_;
  uint16_t port_ = 0;
  TServerProcess process_;
};

}  // namespace tarvo::web::test
