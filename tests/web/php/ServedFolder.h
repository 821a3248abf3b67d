// A document root served as the program serves it: a PHP runner, the dispatcher and the HTTP
// listener on a loopback address, beside a temporary folder for the client's files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "../http/LoopbackClient.h"
#include "PhpTestSupport.h"
#include "TempDir.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web::php::test {

class TServedFolder {
 public:
  // root: the document root; compress: deflate when the client accepts it; workers: PHP
  // workers started at once; address: the listener's loopback address.
  TServedFolder(const std::string& root, bool compress, int workers, const std::string& address,
                const std::string& tempPrefix)
      : temp_(tempPrefix),
        address_(address),
        dispatcher_(
            [root, compress] {
              return TDispatcherSettings{root, compress, true};
            },
            runner_) {
    Prepare(*runner_, workers);
    runner_->StartEngine();
    server_.BindAddress = address;
    server_.DefaultPort = 0;
    server_.OnCommandGet = [this](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
      dispatcher_.IdHTTPServer2CommandGet(c, q, r);
    };
    server_.SetActive(true);
  }

  uint16_t Port() const { return server_.BoundPort(); }
  const std::filesystem::path& Temp() const { return temp_.Path(); }
  // "http://<address>:<port><path>"
  std::string Url(const std::string& path) const {
    return "http://" + address_ + ":" + std::to_string(Port()) + path;
  }
  // curl asks for `path` (`args` go to curl), its files in Temp(): one call at a time.
  web::test::TCurlAnswer Curl(const std::string& path, const std::string& args = "") const {
    return web::test::Curl(Temp(), Url(path), args);
  }
  TidPHPRunner& Runner() { return *runner_; }

 private:
  // Declared in the order they are needed; the listener goes first, the folder last.
  tarvo::test::TTempDir temp_;
  std::string address_;
  std::shared_ptr<TidPHPRunner> runner_ = std::make_shared<TidPHPRunner>();
  TRequestDispatcher dispatcher_;
  TIdHTTPServer server_;
};

}  // namespace tarvo::web::php::test
