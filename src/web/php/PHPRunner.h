// TidPHPRunner: hosts the PHP engine for the HTTP server and runs one script per request.
//
// Debian's PHP engine is the non-thread-safe build, so scripts run in a pool of worker
// processes: StartEngine starts the helper executable tarvo-php-host (beside ours), which
// loads the engine library, starts the engine once and forks the workers. ExecuteScript,
// on the connection's thread, works out the request's server variables here, hands the
// request to an idle worker and maps what the engine produced onto the response.
//
// Use: construct; set the properties if their defaults don't fit; StartEngine() once on the
// main thread before any server thread exists; SetServer() whenever the HTTP server is
// created or destroyed; StopEngine() (or the destructor) at the end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "web/ScriptRunner.h"
#include "web/php/PhpWorkerPool.h"
#include "web/php/ReverseNames.h"

namespace tarvo::web::php {

// What the runner needs of the HTTP server whose requests it serves.
struct TPHPServerInfo {
  std::string ServerSoftware;  // reported as SERVER_SOFTWARE; empty in this system
};

class TidPHPRunner : public IScriptRunner {
 public:
  // Defaults: ServerAdmin "webmaster@localhost", IniPath and HostExecutable beside the
  // running executable, LibraryName "libphp8.2.so", WorkerCount max(2, cores) * 2.
  TidPHPRunner();
  ~TidPHPRunner() override;  // StopEngine
  TidPHPRunner(const TidPHPRunner&) = delete;
  TidPHPRunner& operator=(const TidPHPRunner&) = delete;

  // Properties; read by StartEngine, so set them before it.
  std::string ServerAdmin;
  std::string IniPath;
  std::string LibraryName;
  std::filesystem::path HostExecutable;
  int WorkerCount;
  std::chrono::milliseconds WaitForWorker{60'000};
  std::chrono::milliseconds ScriptTimeout{120'000};

  // None when no HTTP server exists: ExecuteScript then runs nothing.
  void SetServer(std::optional<TPHPServerInfo> server);
  std::optional<TPHPServerInfo> Server() const;

  // Starts the host and its workers. Throws "PHP engine already active" when active, and the
  // loading errors "<library> not found", "Unable to link <name> function" (also "<host>
  // not found" when the helper executable is missing). An engine that fails to start is
  // silent: EngineActive() stays false.
  void StartEngine();
  // Ends the workers and the host when active; bounded, kills what does not leave.
  void StopEngine();
  bool EngineActive() const;

  // Runs DocRoot + ScriptPath for the request (see IScriptRunner). Throws
  // std::runtime_error when the engine is not running or the worker failed.
  void ExecuteScript(const std::string& ScriptPath, TIdContext& AContext,
                     TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
                     const std::string& DocRoot, const std::string& PathInfo) override;

  // The helper process and its workers, for supervision and tests.
  pid_t HostPid() const { return pool_.HostPid(); }
  std::vector<pid_t> WorkerPids() const { return pool_.WorkerPids(); }

 private:
  mutable std::mutex serverMutex_;
  std::optional<TPHPServerInfo> server_;
  TReverseNames names_;
  TPhpWorkerPool pool_;
};

}  // namespace tarvo::web::php
