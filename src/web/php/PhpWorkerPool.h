// The server side of the PHP worker processes: starts the host (tarvo-php-host), which
// starts the engine and forks the workers; hands one request at a time to an idle worker;
// replaces a worker that died or broke the protocol; ends everything at Stop.
//
// Each worker talks to us over a socketpair of its own and the host over another one: no
// name in the file system, so no other local user can reach a worker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "web/php/PhpWire.h"

namespace tarvo::web::php {

struct TPoolOptions {
  std::filesystem::path HostExecutable;
  std::string LibraryName;
  std::string IniPath;  // "" lets the engine search
  int Workers = 4;
  std::chrono::milliseconds WaitForWorker{60'000};   // all busy: how long a request waits
  std::chrono::milliseconds ScriptTimeout{120'000};  // wall-clock bound for one script
};

class TPhpWorkerPool {
 public:
  TPhpWorkerPool() = default;
  ~TPhpWorkerPool();
  TPhpWorkerPool(const TPhpWorkerPool&) = delete;
  TPhpWorkerPool& operator=(const TPhpWorkerPool&) = delete;

  // Starts the host and the workers. Returns false when the engine did not start (the host
  // has then ended). Throws std::runtime_error with "<library> not found", "Unable to link
  // <name> function" or "<host> not found".
  bool Start(const TPoolOptions& options);
  // Ends the workers and the host (bounded; what does not leave in time is killed).
  void Stop();
  bool Running() const;

  // Runs one encoded TPhpRequest on an idle worker. Throws std::runtime_error when no
  // worker became free in time, or the worker died, timed out or broke the protocol.
  TPhpResponse Run(const std::string& request);

  pid_t HostPid() const;
  std::vector<pid_t> WorkerPids() const;

 private:
  struct TWorker {
    int Fd = -1;
    pid_t Pid = -1;
    int Generation = 0;  // which Start made it; a worker of an earlier one is only closed
  };
  TWorker Acquire();
  void Release(TWorker worker);
  void Replace(TWorker worker);
  bool Spawn();  // control_ must be held by the caller
  void EndHost();

  TPoolOptions options_;
  mutable std::mutex mutex_;  // guards everything below but control_
  std::condition_variable idleChanged_;
  std::vector<TWorker> idle_;
  std::vector<pid_t> pids_;
  int live_ = 0;
  int generation_ = 0;
  std::atomic<bool> running_ = false;  // written under mutex_, read without it
  pid_t host_ = -1;
  std::mutex control_;  // one conversation with the host at a time
  int controlFd_ = -1;
};

}  // namespace tarvo::web::php
