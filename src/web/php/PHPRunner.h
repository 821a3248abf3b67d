// TidPHPRunner: hosts the PHP engine for the HTTP server and runs one script per request.
//
// Debian's PHP engine is the non-thread-safe build, so scripts run in a pool of worker
// processes: StartEngine starts the helper executable tarvo-php-host (beside ours), which
// loads the engine library, starts the engine once and forks the workers. ExecuteScript,
// on the connection's thread, works out the request's server variables here, hands the
// request to an idle worker and maps what the engine produced onto the response. While all
// workers are busy the helper forks more, up to MaxWorkers; a helper that dies is replaced.
//
// Use: construct (in a std::shared_ptr when connection threads may outlive their server:
// the HTTP server's handler then keeps the runner alive until the last call into it ends);
// set the properties if their defaults don't fit; StartEngine() once on the main thread
// before any server thread exists; SetServer() whenever the HTTP server is created or
// destroyed; StopEngine() (or the destructor) at the end, which ends running scripts.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "config/ReverseNames.h"
#include "web/ScriptRunner.h"
#include "web/php/PhpIniCheck.h"
#include "web/php/PhpWorkerPool.h"

namespace tarvo::web::php {

// What the runner needs of the HTTP server whose requests it serves.
struct TPHPServerInfo {
  std::string ServerSoftware;  // reported as SERVER_SOFTWARE; empty in this system
};

// Log lines about the helper process (translate, then put the reason in place of %s).
inline constexpr const char* kLogPHPHostRestarted =
    "PHP helper process ended (%s) and was started again";
inline constexpr const char* kLogPHPHostLost =
    "PHP helper process ended (%s) and could not be started again";
// A script set an informational status (1xx); the script's path fills %s.
inline constexpr const char* kLogPHPInterimStatus =
    "PHP script %s set an interim status (1xx) and was answered 500";
// A line of PHP's error log goes to the log as it is (this text, the line in place of %s); the
// lines the rate limit left out are counted in a line of their own.
inline constexpr const char* kLogPHPErrorLine = "%s";
inline constexpr const char* kLogPHPLinesLeftOut = "PHP error log: %s more lines left out";
// A setting of a .htaccess (php_value, php_flag) or a .user.ini that the engine did not apply;
// its name fills %s. Each name is logged once.
inline constexpr const char* kLogPHPSettingRefused =
    "PHP did not apply the folder setting %s (.htaccess or .user.ini): unknown, or not "
    "changeable per folder";

// A bound on log lines: a burst of `burst`, then `perSecond` more each second. Thread-safe.
class TLogThrottle {
 public:
  TLogThrottle(double burst, double perSecond) : burst_(burst), rate_(perSecond), tokens_(burst) {}
  bool Take();

 private:
  std::mutex mutex_;
  const double burst_, rate_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

class TidPHPRunner : public IScriptRunner {
 public:
  // Defaults: ServerAdmin "webmaster@localhost", IniPath and HostExecutable beside the
  // running executable, LibraryName "libphp8.2.so", WorkerCount max(2, cores) * 2,
  // MaxWorkers 32, no RequestTimeout.
  TidPHPRunner();
  ~TidPHPRunner() override;  // StopEngine
  TidPHPRunner(const TidPHPRunner&) = delete;
  TidPHPRunner& operator=(const TidPHPRunner&) = delete;

  // Properties; read by StartEngine, so set them before it.
  std::string ServerAdmin;
  std::string IniPath;
  // "key=value" lines the engine reads after php.ini, winning over it; empty: none.
  std::string IniEntries;
  std::string LibraryName;
  std::filesystem::path HostExecutable;
  int WorkerCount;      // forked at start and kept
  int MaxWorkers = 32;  // while all are busy more are forked, up to this many
  std::chrono::milliseconds IdleRetire{30'000};     // an extra worker idle this long leaves
  std::chrono::milliseconds WaitForWorker{60'000};  // all busy at the maximum: how long to wait
  // Wall-clock bound of one script on top of php.ini's own limits; 0: none.
  std::chrono::seconds RequestTimeout{0};

  // MaxWorkers and RequestTimeout for a running engine (from the settings).
  void SetLimits(int maxWorkers, std::chrono::seconds requestTimeout);
  // Called on a thread of the runner's own each time the helper process ended by itself;
  // the text is kLogPHPHostRestarted or kLogPHPHostLost, the reason fills its %s.
  void SetOnHostEnded(std::function<void(const char* text, const std::string& reason)> handler);
  // Called on the connection's thread with the lines of PHP's error log (php.ini's log_errors;
  // each names its file and line): text kLogPHPErrorLine with the line, or kLogPHPLinesLeftOut
  // with a count; or kLogPHPInterimStatus with the path of a script that set a 1xx status.
  // PHP's lines come at most 30 lines at once and 2 a second after that, so a script that warns
  // in a loop can't flood the log; a script sends at most kMaxLogLines of its own. Also
  // kLogPHPSettingRefused with the name of a folder setting the engine refused, once a name
  // (within the same bound).
  void SetOnLog(std::function<void(const char* text, const std::string& value)> handler);

  // Hands the count of error log lines the throttle has left out so far to the log handler,
  // when the throttle has room for it: called now and then, it writes the count once a flood
  // of warnings has passed, without waiting for the next warning.
  void ReportLinesLeftOut();

  // None when no HTTP server exists: ExecuteScript then runs nothing.
  void SetServer(std::optional<TPHPServerInfo> server);
  std::optional<TPHPServerInfo> Server() const;

  // Starts the host and its workers. Throws "PHP engine already active" when active, and the
  // loading errors "<library> not found", "Unable to link <name> function", "<library> is PHP
  // <version>...; tarvo-php-host needs PHP 8.2..." (see EngineBuildMismatch; also "<host> not
  // found" when the helper executable is missing). An engine that fails to start is silent:
  // EngineActive() stays false.
  void StartEngine();
  // Ends the workers and the host when active; bounded, kills what does not leave.
  void StopEngine();
  // Reads IniPath with the engine's own parser, as StartEngine would (see PhpIniCheck.h).
  // Blocks for the short run of the helper executable. Never throws.
  TPhpIniCheck CheckIni() const;
  bool EngineActive() const;

  // Runs DocRoot + ScriptPath for the request (see IScriptRunner), with the settings of its
  // folders for this request only: the .user.ini files from DocRoot down to the script's
  // folder, then ARequestInfo.PhpSettings (the .htaccess php_value and php_flag lines). Throws
  // std::runtime_error when the engine is not running or the worker failed. A request whose
  // client left while it waited for a worker is dropped: the connection is closed unanswered.
  void ExecuteScript(const std::string& ScriptPath, TIdContext& AContext,
                     TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
                     const std::string& DocRoot, const std::string& PathInfo) override;

  // The helper process and its workers, for supervision and tests.
  pid_t HostPid() const { return pool_.HostPid(); }
  std::vector<pid_t> WorkerPids() const { return pool_.WorkerPids(); }
  int WaitingRequests() const { return pool_.WaitingRequests(); }
  std::chrono::milliseconds LastRestartPause() const { return pool_.LastRestartPause(); }

 private:
  // Passes a part's error log lines and refused settings to the log handler, within the
  // throttle.
  void ReportLog(const TPhpResponse& part);
  // Whether the refused setting `name` is to be logged now: not logged before, and room in the
  // throttle. Remembers it then.
  bool FirstRefusal(const std::string& name);

  mutable std::mutex serverMutex_;
  std::optional<TPHPServerInfo> server_;
  std::mutex logMutex_;
  std::function<void(const char*, const std::string&)> onLog_;
  TLogThrottle logThrottle_{30, 2};
  std::atomic<uint64_t> logLeftOut_{0};
  // Refused setting names already logged; beyond kMaxRefusalsKept names they are logged within
  // the throttle only.
  static constexpr size_t kMaxRefusalsKept = 256;
  std::set<std::string> refusalsLogged_;  // under logMutex_
  config::TReverseNames names_;
  TPhpWorkerPool pool_;
};

}  // namespace tarvo::web::php
