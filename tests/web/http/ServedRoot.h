// The common part of the listener's tests: a temporary document root with an index.html,
// served by the request dispatcher, and a listener on 127.0.0.1 with short read bounds. A test
// installs its own OnCommandGet, which passes what it does not answer itself to dispatcher_.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "TestSupport.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web::test {

class TServedRootTest : public ::testing::Test {
 protected:
  // The root with index_ as its index.html; the listener on any free port, bodies up to
  // 64 KiB, 400 ms for a request's header and for each read.
  void SetUp() override {
    root_ = (temp_.Path() / "tarvo").string();
    WriteFile(root_ + "/index.html", index_);
    server_.BindAddress = "127.0.0.1";
    server_.DefaultPort = 0;
    server_.Limits.MaxBodyBytes = 64 * 1024;
    server_.Limits.HeaderTimeout = std::chrono::milliseconds(400);
    server_.Limits.ReadTimeout = std::chrono::milliseconds(400);
  }

  // Switches the listener on; base_ is then its address, "http://127.0.0.1:<port>".
  void Start() {
    server_.SetActive(true);
    base_ = "http://127.0.0.1:" + std::to_string(server_.BoundPort());
  }

  TTempDir temp_;
  std::string root_;
  std::string index_ = "<!doctype html><title>t</title><p>index</p>\n";
  TDispatcherSettings settings_{"", false, true};  // the dispatcher's, with root_ as DocRoot
  TRequestDispatcher dispatcher_{[this] {
                                   auto s = settings_;
                                   s.DocRoot = root_;
                                   return s;
                                 },
                                 nullptr};
  TIdHTTPServer server_;
  std::string base_;
};

}  // namespace tarvo::web::test
