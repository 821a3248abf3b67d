/*
 * Runs PHP scripts for web requests on a pool of workers and passes their output and log lines on.
 * StartEngine hands the settings to the pool; ExecuteScript then needs both a running pool and the
 * server information from SetServer. It turns the request into server variables and an encoded
 * message, and the pool calls back with parts of the answer while the script runs. Log lines from
 * all requests share one throttle, and those it holds back are counted and reported later as a
 * number. serverMutex_ guards the server information, logMutex_ the log handler and the refused
 * names.
 */
#include "web/php/PHPRunner.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "web/DocumentPath.h"
#include "web/php/PhpHeaderMapping.h"
#include "web/php/PhpServerVariables.h"
#include "web/IpRange.h"

namespace tarvo::web::php {
namespace {

std::filesystem::path ExecutableDir() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

int DefaultWorkerCount() {
  // hardware_concurrency may return 0 when the count is unknown; the minimum of 2 then gives 4
  // workers. Eight cores give 16.
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  return std::max(2, cores) * 2;
}

}  // namespace

TidPHPRunner::TidPHPRunner()
    : ServerAdmin("webmaster@localhost"),
      IniPath((ExecutableDir() / "php.ini").string()),
      LibraryName("libphp8.2.so"),
      HostExecutable(ExecutableDir() / "tarvo-php-host"),
      WorkerCount(DefaultWorkerCount()) {}

TidPHPRunner::~TidPHPRunner() { StopEngine(); }

void TidPHPRunner::SetServer(std::optional<TPHPServerInfo> server) {
  std::lock_guard lock(serverMutex_);
  server_ = std::move(server);
}

// Returns a copy, so a request keeps working on one consistent state while SetServer replaces it.
std::optional<TPHPServerInfo> TidPHPRunner::Server() const {
  std::lock_guard lock(serverMutex_);
  return server_;
}

void TidPHPRunner::StartEngine() {
  if (pool_.Running()) throw std::runtime_error("PHP engine already active");
  // The pool gets the settings as they stand at this moment; SetLimits is the method here that
  // also hands new values to it afterwards.
  TPoolOptions options;
  options.HostExecutable = HostExecutable;
  options.LibraryName = LibraryName;
  options.IniPath = IniPath;
  options.IniEntries = IniEntries;
  options.Workers = WorkerCount;
  options.MaxWorkers = MaxWorkers;
  options.IdleRetire = IdleRetire;
  options.WaitForWorker = WaitForWorker;
  options.RequestTimeout = RequestTimeout;
  pool_.Start(options);  // false: the engine did not start; EngineActive() tells
}

void TidPHPRunner::StopEngine() { pool_.Stop(); }

TPhpIniCheck TidPHPRunner::CheckIni() const {
  return CheckPhpIni(HostExecutable, LibraryName, IniPath);
}

void TidPHPRunner::SetLimits(int maxWorkers, std::chrono::seconds requestTimeout) {
  // Kept in the fields as well as sent to the pool, so that the next StartEngine uses the same
  // limits.
  MaxWorkers = maxWorkers;
  RequestTimeout = requestTimeout;
  pool_.SetLimits(maxWorkers, requestTimeout);
}

void TidPHPRunner::SetOnHostEnded(
    std::function<void(const char* text, const std::string& reason)> handler) {
  // An empty handler is passed on as null. Wrapped in the lambda below it would look like a set
  // one, and calling it would throw std::bad_function_call.
  if (!handler) return pool_.SetOnHostEnded(nullptr);
  pool_.SetOnHostEnded([handler = std::move(handler)](const THostEnded& ended) {
    handler(ended.Restarted ? kLogPHPHostRestarted : kLogPHPHostLost, ended.Reason);
  });
}

void TidPHPRunner::SetOnLog(
    std::function<void(const char* text, const std::string& value)> handler) {
  std::lock_guard lock(logMutex_);
  onLog_ = std::move(handler);
}

// A token bucket: each line logged costs one token, and time refills them at rate_ per second up
// to burst_. With a rate of 2, a burst of 10 and 3 tokens left, a call 1.5 seconds later finds 6
// and leaves 5.
bool TLogThrottle::Take() {
  std::lock_guard lock(mutex_);
  const auto now = std::chrono::steady_clock::now();
  tokens_ = std::min(burst_, tokens_ + rate_ * std::chrono::duration<double>(now - last_).count());
  // Moved forward on a refusal too, since the time up to now is already credited in tokens_;
  // otherwise it would be counted twice.
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

bool TidPHPRunner::FirstRefusal(const std::string& name) {
  {
    std::lock_guard lock(logMutex_);
    if (refusalsLogged_.count(name)) return false;
  }
  // A name the throttle holds back now is logged the next time a request brings it.
  if (!logThrottle_.Take()) return false;
  // The lock was released in between, so two requests may get here with the same name; insert
  // tells just one of them that it is new. Once kMaxRefusalsKept names are held, further ones
  // aren't remembered and may be logged again, at the pace of the throttle.
  std::lock_guard lock(logMutex_);
  if (refusalsLogged_.size() < kMaxRefusalsKept) return refusalsLogged_.insert(name).second;
  return true;
}

void TidPHPRunner::ReportLog(const TPhpResponse& part) {
  if (part.LogLines.empty() && part.LogLinesDropped == 0 && part.RefusedSettings.empty()) return;
  std::function<void(const char*, const std::string&)> handler;
  {
    std::lock_guard lock(logMutex_);
    // Copied so that the handler runs without the lock: a slow one doesn't hold up other requests,
    // and one that calls SetOnLog doesn't deadlock.
    handler = onLog_;
  }
  if (!handler) return;
  for (const std::string& name : part.RefusedSettings)
    if (FirstRefusal(name)) handler(kLogPHPSettingRefused, name);
  // Starts with the lines that were dropped before they got here. With 3 of those, 5 lines in this
  // part and 2 tokens left, the count ends at 6.
  uint64_t leftOut = part.LogLinesDropped;
  for (const std::string& line : part.LogLines) {
    if (logThrottle_.Take())
      handler(kLogPHPErrorLine, line);
    else
      ++leftOut;
  }
  logLeftOut_ += leftOut;
  // The count waits for room of its own, so it is reported once the flood has passed.
  if (logLeftOut_ > 0 && logThrottle_.Take())
    handler(kLogPHPLinesLeftOut, std::to_string(logLeftOut_.exchange(0)));
}

// Reports a waiting count without needing new script output to trigger it.
void TidPHPRunner::ReportLinesLeftOut() {
  if (logLeftOut_ == 0 || !logThrottle_.Take()) return;
  std::function<void(const char*, const std::string&)> handler;
  {
    std::lock_guard lock(logMutex_);
    handler = onLog_;
  }
  if (!handler) return;
  // Another thread may have taken the count since the check above; exchange gives it to one of
  // them, and the other gets 0 and stays silent. Without a handler the count is kept.
  const uint64_t leftOut = logLeftOut_.exchange(0);
  if (leftOut > 0) handler(kLogPHPLinesLeftOut, std::to_string(leftOut));
}

bool TidPHPRunner::EngineActive() const { return pool_.Running(); }

void TidPHPRunner::ExecuteScript(const std::string& ScriptPath, TIdContext& AContext,
                                 TIdHTTPRequestInfo& ARequestInfo,
                                 TIdHTTPResponseInfo& AResponseInfo, const std::string& DocRoot,
                                 const std::string& PathInfo) {
  const std::optional<TPHPServerInfo> server = Server();
  // Without server information the response is left untouched and nothing is thrown.
  if (!server) return;
  if (!EngineActive()) throw std::runtime_error("PHP engine not running");

  // "/srv/www/" becomes "/srv/www", while a lone "/" stays.
  std::string root = DocRoot;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  TPHPControlBlock block(ARequestInfo, AContext);
  block.HasServer = true;
  block.ServerSoftware = server->ServerSoftware;
  block.DocumentRoot = root;
  block.PathInfo = PathInfo;
  // With path info, PATH_TRANSLATED is where the path info would lie below the root, as CGI
  // has it; normalised, so it never names a place outside the root.
  block.PathTranslated =
      NormalisePath(root + "/" + (PathInfo.empty() ? ARequestInfo.Document : PathInfo));
  block.ScriptName = ScriptName(ARequestInfo.Document, ScriptPath);
  block.ScriptFile = DocRoot + ScriptPath;
  block.ServerAdmin = ServerAdmin;
  block.Names = &names_;
  const TSpool& body = ARequestInfo.PostStream;
  // This field has 32 bits, so a body of 3 GiB is given here as 2147483647; BodySize below carries
  // the full length.
  block.PostLength = static_cast<int32_t>(std::min<uint64_t>(body.size(), INT32_MAX));

  TPhpRequest request;
  request.ScriptFile = block.ScriptFile;
  request.Method = ARequestInfo.Command;
  request.Query = ARequestInfo.QueryParams;
  // The engine's own path_translated is the script file, as under CGI: getlastmod() and
  // getmyinode() look at it.
  request.PathTranslated = block.ScriptFile;
  request.RequestURI = ARequestInfo.Document;
  request.ContentType = ARequestInfo.ContentType;
  request.AuthUser = ARequestInfo.AuthUsername;
  request.AuthPassword = ARequestInfo.AuthPassword;
  request.ContentLength = ARequestInfo.ContentLength;
  // A body that came without a length (chunked) still has one for the engine's form reader.
  if (request.ContentLength < 0 && !body.empty())
    request.ContentLength = static_cast<int64_t>(body.size());
  request.Cookie = ARequestInfo.RawHeaders.Values("cookie");
  request.Variables = BuildServerVariables(block);
  request.DocumentRoot = root;
  request.HtaccessSettings = ARequestInfo.PhpSettings;
  // The body travels as it is held: its bytes in the frame, or its file's descriptor.
  request.BodySize = body.size();
  request.BodyInFile = body.InFile();

  TScriptAnswer answer(AResponseInfo);
  try {
    // Blocks until the script has ended. The first callback gets the parts as they come, the
    // second tells the pool whether the client has left.
    TPhpResponse result = pool_.Run(
        EncodeRequest(request), body.Memory(), body.Fd(),
        [&](TPhpResponse& part) {
          // Comes before the output is passed on, so the part's log lines are reported even when
          // the client turns out to be gone.
          ReportLog(part);
          try {
            answer.Part(part);
          } catch (const EClientClosed&) {
            throw EClientGone();  // the script is told, and ends as PHP's own servers end it
          }
        },
        [&AContext] { return AContext.ClientGone(); }, ClientKey(AContext.PeerIP()));
    // The final result can carry log lines of its own, and they are reported before a failure is
    // thrown, whose message becomes the body of the 500 answer.
    ReportLog(result);
    if (result.Failed) throw std::runtime_error(result.Message);
    answer.Final(std::move(result));
  } catch (const EClientGone&) {
    AContext.Disconnect();  // nobody is left to read an answer
  } catch (const EInterimStatus&) {
    // This report doesn't go through the throttle; the exception then goes on to the caller.
    std::function<void(const char*, const std::string&)> log;
    {
      std::lock_guard lock(logMutex_);
      log = onLog_;
    }
    if (log) log(kLogPHPInterimStatus, ScriptPath);
    throw;
  }
}

}  // namespace tarvo::web::php
