// The server side of the PHP worker processes: starts the host (tarvo-php-host), which
// starts the engine and forks the workers; hands one request at a time to an idle worker;
// forks more workers while all are busy, up to a maximum, and lets the extra ones go again
// after they have been idle a while; replaces a worker that died or broke the protocol;
// starts a new host when the host dies; ends everything at Stop.
//
// Each worker talks to us over a socketpair of its own and the host over another one: no
// name in the file system, so no other local user can reach a worker.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "web/php/PhpWire.h"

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

// The host process ended on its own (killed, crashed): why, and whether a new one took over.
struct THostEnded {
  std::string Reason;  // "signal 9", "exit code 1"
  bool Restarted = false;
};

// A request that waited for a worker was dropped because its client had left; also what a
// part handler throws when the client can no longer be written to.
class EClientGone : public std::runtime_error {
 public:
  EClientGone() : std::runtime_error("The client closed the connection") {}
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

  // Called with every part of the answer that the script flushed, in order. EClientGone from it
  // means the client is gone: the worker is told (the script then ends as PHP ends a script
  // whose connection was aborted, unless it asked to ignore that), the rest of the answer is
  // read and dropped, and Run throws EClientGone. Any other exception ends the request and the
  // worker running it.
  using TPartHandler = std::function<void(TPhpResponse& part)>;
  // Runs one request on an idle worker: `request` is its encoded fields (EncodeRequest; the pool
  // gives it an id of its own), sent with its body, the bytes `body` or the file `bodyFd` (as the request's BodyInFile says);
  // the parts of the answer go to `onPart` (optional), the final answer is returned. While it
  // waits for a worker, `clientGone` (optional) is asked now and then; when it says yes the
  // request is dropped with EClientGone. `client` (the client's address; may be empty) runs
  // ClientShare() scripts at once and more only on idle workers that no other client's request
  // waits for: its further requests wait while other clients' requests take the workers, and
  // never fork a worker. Throws std::runtime_error when no worker became free
  // in time, or the worker died, timed out or broke the protocol. A worker whose answer carries
  // another request's id, or that leaves bytes behind its final answer, is replaced, and the
  // request fails.
  TPhpResponse Run(std::string request, std::string_view body = {}, int bodyFd = -1,
                   const TPartHandler& onPart = {}, const std::function<bool()>& clientGone = {},
                   const std::string& client = {});

  // Scripts one client address may run at once while other clients wait: a quarter of the
  // maximum, at least 2, so that one client (many tabs, a script fetching itself, a flood)
  // leaves workers for the others.
  int ClientShare() const;

  pid_t HostPid() const;
  std::vector<pid_t> WorkerPids() const;
  int WaitingRequests() const;  // requests waiting for a worker now
  // The pause before the host was last started again: none after a first death, doubling from
  // 1 s while each new host dies within seconds of its start.
  std::chrono::milliseconds LastRestartPause() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct TWorker {
    int Fd = -1;
    pid_t Pid = -1;
    int Generation = 0;  // which host forked it; a worker of an earlier one is only closed
    Clock::time_point IdleSince;
  };
  // Whether a request went out with the worker Acquire returned.
  enum class TSent { kNo, kSending, kYes, kFailed };
  // A request's frame as it goes to a worker: whether a releasing request wrote it, and why
  // that failed.
  struct TOutgoing {
    const std::string& Request;
    std::string_view Body;
    int BodyFd = -1;
    TSent Sent = TSent::kNo;
    std::string Error;
  };
  // A request asleep until a worker is free. A released worker goes straight to the waiter
  // whose turn it is, and only that one is woken; a small request is written to the worker
  // first, so that the worker starts on it at once, not after the waiting thread has run.
  struct TWaiter {
    const std::string& Client;
    TOutgoing& Outgoing;
    std::condition_variable Wake;
    std::optional<TWorker> Given;  // handed over while it slept
  };
  TWorker Acquire(const std::function<bool()>& clientGone, const std::string& client,
                  TOutgoing& outgoing);
  void EndClientRun(const std::string& client);
  // Gives a worker that finished its client's script back, and that client's place in its share.
  void Release(TWorker worker, const std::string& client);
  // With mutex_ held: hands `worker` to the waiter whose turn it is, else makes it idle.
  // With `writeFor`, a waiter whose request the caller is to write to the worker is returned
  // instead of woken (see TWaiter).
  TWaiter* Offer(TWorker worker, bool writeFor = false);
  void DropRun(const std::string& client);           // with mutex_ held
  bool OverShare(const std::string& client) const;  // with mutex_ held
  void WakeWaiters();                                // with mutex_ held
  void Replace(TWorker worker);
  TPhpResponse Exchange(const TWorker& worker, uint64_t id, bool sent, const std::string& request,
                        std::string_view body, int bodyFd, const TPartHandler& onPart);
  std::optional<TWorker> Spawn();  // control_ must be held by the caller
  void Prefork();                  // control_ must be held by the caller
  int MaxWorkers() const;
  void Supervise();
  bool RestartHost();
  void RetireIdle();
  Clock::time_point NextRetirement() const;
  void EndHost();

  TPoolOptions options_;
  std::atomic<int> maxWorkers_ = 32;
  std::atomic<int64_t> requestTimeoutMs_ = 0;
  std::atomic<uint64_t> lastRequestId_ = 0;
  mutable std::mutex mutex_;  // guards everything below but control_ and what it guards
  std::list<TWaiter*> waiters_;  // asleep, the longest waiting first
  std::deque<TWorker> idle_;     // the most recently released at the back
  std::vector<pid_t> pids_;
  int live_ = 0;      // workers of the current host, idle or busy
  int spawning_ = 0;  // forks asked of the host by waiting requests, not answered yet
  int waiting_ = 0;   // requests waiting for a worker
  int heldByShare_ = 0;  // of those, requests whose client runs its share already
  std::unordered_map<std::string, int> runningByClient_;  // scripts running per client address
  int generation_ = 0;
  std::atomic<bool> running_ = false;  // written under mutex_, read without it
  pid_t host_ = -1;
  Clock::time_point hostStarted_;
  int quickDeaths_ = 0;  // hosts in a row that died soon after their start
  std::chrono::milliseconds lastRestartPause_{0};
  std::function<void(const THostEnded&)> onHostEnded_;
  std::mutex control_;  // one conversation with the host at a time; guards controlFd_
  int controlFd_ = -1;
  int wakeFd_ = -1;         // eventfd: Stop wakes the supervisor with it
  std::thread supervisor_;  // watches the host and retires idle extra workers
};

}  // namespace tarvo::web::php
