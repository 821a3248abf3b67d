// The server side of the PHP worker processes, in three parts that this class joins:
// - the host (PhpHost.h), which forks the workers and is started again when it dies;
// - the scheduler (PhpScheduler.h), which decides which waiting request gets which worker,
//   when one more is forked and when an idle one leaves;
// - the exchange (PhpExchange.h), one request's conversation with its worker.
// The pool runs a request on a worker the scheduler grants, and carries out the scheduler's
// other decisions: it forks, wakes the request a worker was granted to, ends workers.
//
// Each worker talks to us over a socketpair of its own: no name in the file system, so no
// other local user can reach a worker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "web/php/PhpExchange.h"
#include "web/php/PhpHost.h"
#include "web/php/PhpScheduler.h"

namespace tarvo::web::php {

struct TPoolOptions {
  std::filesystem::path HostExecutable;
  std::string LibraryName;
  std::string IniPath;  // "" lets the engine search
  // "key=value" lines the engine reads after php.ini, winning over it; "" none.
  std::string IniEntries;
  int Workers = 4;      // forked at start and always kept
  int MaxWorkers = 32;  // while all are busy more are forked, up to this many in all
  std::chrono::milliseconds IdleRetire{30'000};     // an extra worker idle this long leaves
  std::chrono::milliseconds WaitForWorker{60'000};  // all busy at the maximum: how long to wait
  std::chrono::milliseconds RequestTimeout{0};      // wall-clock bound for one script; 0: none
};

class TPhpWorkerPool {
 public:
  TPhpWorkerPool() = default;
  ~TPhpWorkerPool();
  TPhpWorkerPool(const TPhpWorkerPool&) = delete;
  TPhpWorkerPool& operator=(const TPhpWorkerPool&) = delete;

  // Starts the host and the pre-forked workers. Returns false when the engine did not start
  // (the host has then ended). Throws std::runtime_error with "<library> not found", "Unable
  // to link <name> function" or "<host> not found".
  bool Start(const TPoolOptions& options);
  // Ends the workers and the host (bounded; what does not leave in time is killed). Requests
  // still running fail; requests waiting for a worker are told the engine is not running.
  void Stop();
  bool Running() const;

  // The maximum number of workers (never below the pre-forked count) and the wall-clock bound
  // of one script (0: none); may change while requests run.
  void SetLimits(int maxWorkers, std::chrono::milliseconds requestTimeout);
  // Called on a thread of the pool's own each time the host ended by itself.
  void SetOnHostEnded(std::function<void(const THostEnded&)> handler);

  using TPartHandler = php::TPartHandler;
  // Runs one request on a worker: `request` is its encoded fields (EncodeRequest; the pool
  // gives it an id of its own), sent with its body, the bytes `body` or the file `bodyFd` (as
  // the request's BodyInFile says); the parts of the answer go to `onPart` (optional, see
  // ExchangeRequest), the final answer is returned. `client` is the client's address key
  // (may be empty), which the scheduler shares the workers by. While the request waits for a
  // worker, `clientGone` (optional) is asked now and then; when it says yes the request is
  // dropped with EClientGone. Throws std::runtime_error when no worker became free in time,
  // or the worker died, timed out or broke the protocol; such a worker is replaced.
  TPhpResponse Run(std::string request, std::string_view body = {}, int bodyFd = -1,
                   const TPartHandler& onPart = {}, const std::function<bool()>& clientGone = {},
                   const std::string& client = {});

  pid_t HostPid() const { return host_.Pid(); }
  std::vector<pid_t> WorkerPids() const;
  int WaitingRequests() const;  // requests waiting for a worker now
  std::chrono::milliseconds LastRestartPause() const { return host_.LastRestartPause(); }

 private:
  using Clock = std::chrono::steady_clock;
  struct TWorker {
    TPhpScheduler::TWorkerId Id = 0;
    int Fd = -1;  // closed by whoever ends the worker: the pool while idle, its request while busy
    pid_t Pid = -1;
    int Generation = 0;  // which host forked it; a worker of an earlier one is only closed
  };
  // A request asleep until the scheduler grants it a worker.
  struct TWaiter;

  TWorker Acquire(TPhpScheduler::TTicket ticket, const std::string& client,
                  const std::function<bool()>& clientGone);
  // Forks the worker granted to `ticket`, with `lock` (on mutex_) let go meanwhile; nullopt
  // when that failed and the request waits again.
  std::optional<TWorker> Fork(std::unique_lock<std::mutex>& lock, TPhpScheduler::TTicket ticket);
  // Gives back a worker that answered its request, for the next.
  void Release(const TWorker& worker);
  // Ends a worker that failed its request, and forks its replacement when fewer than the
  // pre-forked number are left.
  void Replace(const TWorker& worker);
  // With mutex_ held: wakes each request granted a worker or a fork; returns how many spare
  // forks the caller is to make (ForkSpares, without the lock).
  int Hand(const TPhpScheduler::TGrants& grants);
  void ForkSpares(int count);
  // With mutex_ held: whether `spawned` may join the pool (the engine runs and its host is the
  // current one); it then does, as `*worker`.
  bool Adopt(TSpawned& spawned, TWorker* worker);
  void CloseIdle(const std::vector<TPhpScheduler::TWorkerId>& ids);  // with mutex_ held
  // The host's hooks.
  bool HostLost();
  bool HostReady();
  void HostEnded(const THostEnded& ended);
  Clock::time_point RetireIdle();

  TPoolOptions options_;
  TPhpHost host_;
  std::atomic<int64_t> requestTimeoutMs_ = 0;
  std::atomic<uint64_t> lastTicket_ = 0;  // a request's ticket is also its id on the wire
  std::atomic<bool> running_ = false;     // written under mutex_, read without it
  mutable std::mutex mutex_;              // guards what follows
  TPhpScheduler scheduler_{{}};
  TPhpScheduler::TWorkerId lastWorker_ = 0;
  std::unordered_map<TPhpScheduler::TWorkerId, TWorker> workers_;  // of the current host
  std::unordered_map<TPhpScheduler::TTicket, TWaiter*> waiters_;   // in Acquire
  std::function<void(const THostEnded&)> onHostEnded_;
};

}  // namespace tarvo::web::php
