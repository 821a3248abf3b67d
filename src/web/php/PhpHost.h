// The PHP host process (tarvo-php-host), which starts the engine and forks the workers, and
// the control channel to it: started, asked to fork and to end workers, watched on a thread of
// its own and started again when it dies, ended at Stop. It knows nothing of requests: what
// the workers' owner does when the host dies or comes back goes through THostHooks.
//
// The control channel is a socketpair: no name in the file system, so no other local user can
// reach the host.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "config/UniqueFd.h"

namespace tarvo::web::php {

struct THostStart {
  std::filesystem::path Executable;
  std::string LibraryName;
  std::string IniPath;  // "" lets the engine search
  // "key=value" lines the engine reads after php.ini, winning over it; "" none.
  std::string IniEntries;
};

// The host process ended on its own (killed, crashed): why, and whether a new one took over.
struct THostEnded {
  std::string Reason;  // "signal 9", "exit code 1"
  bool Restarted = false;
};

// What the owner of the workers does when the host changes; each is called on the watching
// thread.
struct THostHooks {
  // The host died, and its workers with it. Returns whether a new host is wanted.
  std::function<bool()> Lost;
  // A new host runs (after Lost). Returns whether workers run on it.
  std::function<bool()> Ready;
  // After Ready, or when no new host could start: what happened.
  std::function<void(const THostEnded&)> Ended;
  // Whatever the owner does now and then (letting idle workers go); returns when it wants to
  // be called next.
  std::function<std::chrono::steady_clock::time_point()> Tick;
};

// A worker just forked: the server's end of its channel, its pid, and the host generation
// that forked it.
struct TSpawned {
  config::TUniqueFd Fd;
  pid_t Pid = -1;
  int Generation = 0;
};

class TPhpHost {
 public:
  TPhpHost() = default;
  ~TPhpHost();
  TPhpHost(const TPhpHost&) = delete;
  TPhpHost& operator=(const TPhpHost&) = delete;

  // Starts the host and waits for its engine. False when the engine did not start (the host
  // has then ended). Throws std::runtime_error with "<library> not found", "Unable to link
  // <name> function" or "<host> not found".
  bool Start(const THostStart& start);
  // Watches the started host on a thread of its own: when it dies, a new one is started (at
  // once the first time; after a doubling pause while each dies soon after its start), with
  // `hooks` told. False when the thread could not be set up.
  bool Watch(THostHooks hooks);
  // Ends the watching thread and the host (bounded; a host that does not leave is killed, and
  // its workers follow it).
  void Stop();

  // Asks the host to fork a worker: nullopt when it could not (the host is gone, fork failed).
  std::optional<TSpawned> Spawn();
  // Tells the host to end worker `pid`.
  void Kill(pid_t pid);

  pid_t Pid() const { return pid_; }
  // Bumped each time the workers forked so far died with their host (it died, or was
  // stopped): a worker of an earlier generation is only closed.
  int Generation() const { return generation_; }
  // The pause before the host was last started again: none after a first death, doubling from
  // 1 s while each new host dies within seconds of its start.
  std::chrono::milliseconds LastRestartPause() const {
    return std::chrono::milliseconds(lastRestartPauseMs_);
  }

 private:
  void Supervise();
  bool Restart();
  void End();  // with control_ held

  THostStart start_;
  THostHooks hooks_;
  std::mutex control_;  // one conversation with the host at a time; guards controlFd_ and start_
  config::TUniqueFd controlFd_;
  std::atomic<pid_t> pid_ = -1;
  std::atomic<int> generation_ = 0;
  std::atomic<int64_t> lastRestartPauseMs_ = 0;
  std::chrono::steady_clock::time_point started_;  // watching thread only, once it runs
  int quickDeaths_ = 0;  // watching thread only: hosts in a row that died soon after their start
  config::TUniqueFd wakeFd_;  // eventfd: Stop wakes the watching thread with it
  std::thread watcher_;
};

}  // namespace tarvo::web::php
