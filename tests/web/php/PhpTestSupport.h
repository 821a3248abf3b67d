// Shared pieces of the PHP bridge tests: a connection context, request building, and the
// "name<TAB>value" lines that scripts/dump.php prints.
#pragma once

#include <map>
#include <sstream>
#include <stdexcept>
#include <string>

#include "web/HttpTypes.h"
#include "web/php/PHPRunner.h"

namespace tarvo::web::php::test {

inline const std::string kScripts = TARVO_PHP_SCRIPTS;

class TTestContext : public TIdContext {
 public:
  std::string Local = "127.0.0.2";
  uint16_t LocalPortNo = 8080;
  std::string Peer = "127.0.0.1";
  uint16_t PeerPortNo = 40123;
  bool Tls = false;
  std::string LocalIP() const override { return Local; }
  uint16_t LocalPort() const override { return LocalPortNo; }
  std::string PeerIP() const override { return Peer; }
  uint16_t PeerPort() const override { return PeerPortNo; }
  bool IsTLS() const override { return Tls; }
  void Disconnect() override {}
};

// A GET of `target` (path and query, as sent), with the usual request fields filled.
inline TIdHTTPRequestInfo Request(const std::string& target, const std::string& method = "GET") {
  TIdHTTPRequestInfo r;
  r.URI = target;
  const size_t q = target.find('?');
  r.Document = target.substr(0, q);
  if (q != std::string::npos) r.QueryParams = target.substr(q + 1);
  r.Command = method;
  r.Version = "HTTP/1.1";
  r.RemoteIP = "127.0.0.1";
  r.Host = "localhost:8080";
  r.RawHeaders.Add("Host", "localhost:8080");
  return r;
}

inline void WithBody(TIdHTTPRequestInfo& r, const std::string& type, const std::string& body) {
  r.ContentType = type;
  r.ContentLength = static_cast<int64_t>(body.size());
  r.PostStream = body;
  r.RawHeaders.Add("Content-Type", type);
  r.RawHeaders.Add("Content-Length", std::to_string(body.size()));
}

// Runs scripts/<scriptPath> for the request; the document root is the scripts folder.
inline TIdHTTPResponseInfo RunScript(TidPHPRunner& runner, const std::string& scriptPath,
                                     TIdHTTPRequestInfo request, TTestContext context = {}) {
  TIdHTTPResponseInfo response;
  runner.ExecuteScript(scriptPath, context, request, response, kScripts, "");
  return response;
}

inline std::map<std::string, std::string> Lines(const std::string& output) {
  std::map<std::string, std::string> values;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    const size_t tab = line.find('\t');
    if (tab != std::string::npos) values[line.substr(0, tab)] = line.substr(tab + 1);
  }
  return values;
}

// The message of the std::runtime_error that `action` throws; "(no error)" when it throws none.
template <typename F>
std::string ErrorOf(F&& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "(no error)";
}

// A runner on the engine from the build, with the shipped php.ini, started.
inline void Prepare(TidPHPRunner& runner, int workers = 3) {
  runner.HostExecutable = std::string(TARVO_DIST_DIR) + "/tarvo-php-host";
  // The file as shipped; the copy in dist/ is the running program's to rewrite.
  runner.IniPath = TARVO_SHIPPED_PHP_INI;
  runner.WorkerCount = workers;
  runner.SetServer(TPHPServerInfo{});
}

}  // namespace tarvo::web::php::test
