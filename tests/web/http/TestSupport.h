// Shared pieces of the HTTP tests: a temporary document root, a context and a script runner
// that stand in for a connection and the PHP engine.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "TempDir.h"
#include "Waiting.h"

#include "web/HttpTypes.h"
#include "web/ScriptRunner.h"

namespace tarvo::web::test {

// A fresh folder removed with the object (shared by every test folder).
using tarvo::test::TTempDir;

void WriteFile(const std::filesystem::path& path, const std::string& content);
std::string ReadFile(const std::filesystem::path& path);
// Inflates zlib-format data (RFC 1950); fails the test on a broken stream.
std::string Inflate(const std::string& compressed);
// What a zlib stream that is still coming inflates to so far.
std::string InflateSoFar(const std::string& compressed);

// Bounded waits for what other threads or processes do (Waiting.h, shared by every test).
using tarvo::test::Eventually;
using tarvo::test::TEventCounter;

class TFakeContext : public TIdContext {
 public:
  std::string LocalIP() const override { return "127.0.0.1"; }
  uint16_t LocalPort() const override { return 8080; }
  std::string PeerIP() const override { return "127.0.0.1"; }
  uint16_t PeerPort() const override { return 40000; }
  bool IsTLS() const override { return false; }
  void Disconnect() override { disconnected = true; }
  bool disconnected = false;
};

// Records each script it is asked to run and answers with `output` (and `encoding`).
class TFakeRunner : public IScriptRunner {
 public:
  void ExecuteScript(const std::string& ScriptPath, TIdContext&, TIdHTTPRequestInfo&,
                     TIdHTTPResponseInfo& AResponseInfo, const std::string& DocRoot,
                     const std::string& PathInfo) override {
    scripts.push_back(ScriptPath);
    docRoot = DocRoot;
    pathInfo = PathInfo;
    AResponseInfo.ContentStream = output;
    AResponseInfo.ContentEncoding = encoding;
  }
  std::vector<std::string> scripts;
  std::string docRoot, pathInfo = "unset";
  std::string output = "<p>script output</p>";
  std::string encoding;
};

}  // namespace tarvo::web::test
