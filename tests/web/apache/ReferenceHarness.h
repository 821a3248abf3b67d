// What the reference tests share: rows (a folder with its .htaccess and files, a request), one
// document tree made from tables of them, served by Apache httpd 2.4 (ApacheServer.h) and by
// this server (tarvo-serve: the request dispatcher and the PHP host), both on 127.0.0.1; each
// row asked of both the same way and the answers held against each other: the status, whether
// the folder's probe script ran and what it printed, the challenge of a 401, a redirect's
// Location (its path and query: the two servers' ports differ), a static file's content, and
// the header fields a row names.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ApacheServer.h"
#include "ServerProcess.h"
#include "TempDir.h"

namespace tarvo::web::test {

inline constexpr const char* kFirst = "127.0.0.1";
inline constexpr const char* kSecond = "127.0.0.2";
inline constexpr const char* kOutsideSlash24 = "127.0.1.1";  // loopback, outside 127.0.0.0/24

// Stands for the password file's absolute path in the .htaccess texts.
inline constexpr const char* kPasswordsMark = "@PASSWORDS@";
inline constexpr const char* kPassword = "Pw-12345";  // eight characters: crypt() reads no more

// How this server's answer is held against Apache's in one row.
enum class TExpect {
  kSame,         // ours answers as Apache does
  kFailsClosed,  // a condition ours does not evaluate: ours answers 403, whatever Apache does
  kSameOr500,    // a pattern that may run into ours' match limit: Apache's answer, or a 500
  kDiffers,      // ours differs in what Differs names, for the reason Why gives; the rest agrees
};

struct TCase {
  std::string Folder = "";    // below the document root; holds a .htaccess with HtAccess
  std::string HtAccess = "";  // "" for none
  // Files below Folder ("name/" makes a folder): a probe script for a .php name, a line naming
  // the file otherwise. When no row of the folder names any, each row's target is made.
  std::vector<std::string> Files = {};
  std::string Target = "";  // path and query as sent
  std::string Method = "GET";
  std::string From = kFirst;
  std::string Credentials = "";           // "user:password", or "" for none
  std::vector<std::string> Headers = {};  // request header lines sent besides curl's own
  // Variables the probe prints that must agree exactly, beyond the user it saw.
  std::string Compared = "AUTH_TYPE";
  // Answer header fields that must agree (Content-Type by its media type).
  std::string Fields = "";
  TExpect Expect = TExpect::kSame;
  std::string Why = "";  // for an expected difference: why ours answers otherwise
  // kDiffers: what may differ, separated by commas ("status, script ran", a variable's name).
  std::string Differs = "";
  std::string OursLocation = "";  // kDiffers: the Location ours must give, when not ""
};

using TTables = std::vector<const std::vector<TCase>*>;

// What the probe script prints after "RAN": one "name<TAB>value" line for each of these server
// variables ("(unset)" for one not set), then GET (json_encode($_GET)) and REDIRECTS (the
// names of the REDIRECT_ variables, sorted).
inline constexpr const char* kProbeVariables =
    "REMOTE_USER AUTH_TYPE SCRIPT_NAME PHP_SELF REQUEST_URI QUERY_STRING PATH_INFO "
    "REDIRECT_STATUS REDIRECT_URL REDIRECT_QUERY_STRING HTTP_AUTHORIZATION "
    "REDIRECT_HTTP_AUTHORIZATION FOO REDIRECT_FOO BASE protossl";

// tarvo-serve (the build's, with --php) on `root`, on a port of its choosing, read from its
// first line; its output goes to `log`. Throws std::runtime_error when it does not start.
uint16_t StartTarvoServe(TServerProcess& process, const std::filesystem::path& root,
                         const std::filesystem::path& log);

// Every folder and file below `top` readable by everyone: Apache started as root serves as
// www-data.
void OpenToEveryone(const std::filesystem::path& top);

// The tree of a set of tables with both servers on it.
class TReferenceServers {
 public:
  // Makes the tree in a temporary folder (every row's folder, .htaccess and files, and a
  // password file in each of htpasswd's formats for @PASSWORDS@) and starts both servers.
  // Throws std::runtime_error with what went wrong.
  explicit TReferenceServers(const TTables& tables);
  // Asks both servers for `row`, writes one line for it to standard output, and returns what
  // failed: "" when ours answered as the row expects. Starts ours again when it ended.
  std::string Check(const TCase& row);
  // Apache's log when it has ended; "" while it runs.
  std::string ApacheEnded();
  // Ends both servers; "" when nothing of them is left, else which left processes running.
  std::string Stop();

 private:
  void StartOurs();

  tarvo::test::TTempDir temp_{"tarvo-apache"};
  std::unique_ptr<TApacheServer> apache_;
  TServerProcess ours_;
  uint16_t oursPort_ = 0;
};

// A test suite of rows: both servers on the tables the suite gives, started once for it.
class TReferenceSuite : public ::testing::Test {
 protected:
  static void StartServers(const TTables& tables);  // from the suite's SetUpTestSuite
  static void TearDownTestSuite();
  void SetUp() override;
  // Checks each row of `table`; stops at a fatal failure (Apache ended).
  void CheckAll(const std::vector<TCase>& table);

 private:
  static inline std::unique_ptr<TReferenceServers> servers_;
  static inline std::string setupError_;
};

}  // namespace tarvo::web::test
