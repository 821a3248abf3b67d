#include "web/php/PhpWorkerPool.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <stdexcept>
#include <utility>

namespace tarvo::web::php {
namespace {

using namespace std::chrono_literals;

// How often a request waiting for a worker looks whether its client is still there.
constexpr auto kClientCheck = 200ms;

void Close(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace

struct TPhpWorkerPool::TWaiter {
  std::condition_variable Wake;
  bool Granted = false;
  std::optional<TWorker> Worker;  // granted: an idle worker; none: a fork
};

TPhpWorkerPool::~TPhpWorkerPool() { Stop(); }

bool TPhpWorkerPool::Start(const TPoolOptions& options) {
  options_ = options;
  requestTimeoutMs_ = std::max<int64_t>(options.RequestTimeout.count(), 0);
  if (!host_.Start(
          {options.HostExecutable, options.LibraryName, options.IniPath, options.IniEntries}))
    return false;
  {
    std::lock_guard lock(mutex_);
    scheduler_ =
        TPhpScheduler({std::max(1, options.Workers), options.MaxWorkers, options.IdleRetire});
    running_ = true;
  }
  // An engine without a single worker is no engine.
  if (HostReady() &&
      host_.Watch({[this] { return HostLost(); }, [this] { return HostReady(); },
                   [this](const THostEnded& e) { HostEnded(e); }, [this] { return RetireIdle(); }}))
    return true;
  Stop();
  return false;
}

void TPhpWorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
    // Idle workers see the end of their stream and leave; busy ones are closed by Release.
    CloseIdle(scheduler_.HostLost());
    workers_.clear();
    for (const auto& [ticket, waiter] : waiters_) waiter->Wake.notify_one();
  }
  host_.Stop();
}

bool TPhpWorkerPool::Running() const { return running_; }

void TPhpWorkerPool::SetLimits(int maxWorkers, std::chrono::milliseconds requestTimeout) {
  requestTimeoutMs_ = std::max<int64_t>(requestTimeout.count(), 0);
  std::lock_guard lock(mutex_);
  Hand(scheduler_.SetMaxWorkers(maxWorkers));  // a raised maximum lets waiting requests fork
}

void TPhpWorkerPool::SetOnHostEnded(std::function<void(const THostEnded&)> handler) {
  std::lock_guard lock(mutex_);
  onHostEnded_ = std::move(handler);
}

std::vector<pid_t> TPhpWorkerPool::WorkerPids() const {
  std::lock_guard lock(mutex_);
  std::vector<pid_t> pids;
  for (const auto& [id, worker] : workers_) pids.push_back(worker.Pid);
  return pids;
}

int TPhpWorkerPool::WaitingRequests() const {
  std::lock_guard lock(mutex_);
  return scheduler_.Waiting();
}

// --- one request ------------------------------------------------------------------------------

TPhpResponse TPhpWorkerPool::Run(std::string request, std::string_view body, int bodyFd,
                                 const TPartHandler& onPart,
                                 const std::function<bool()>& clientGone,
                                 const std::string& client) {
  // A worker that died while idle (killed, out of memory) shows when the request cannot be
  // written; nothing ran yet, so the request goes to the next worker. Once it is written,
  // a failure is this request's.
  for (int attempt = 1;; ++attempt) {
    const uint64_t id = ++lastTicket_;
    SetRequestId(request, id);
    const TWorker worker = Acquire(id, client, clientGone);
    const int64_t limit = requestTimeoutMs_;
    try {
      TPhpResponse response = ExchangeRequest(
          worker.Fd, id, request, body, bodyFd,
          limit > 0 ? std::optional(std::chrono::milliseconds(limit)) : std::nullopt, onPart);
      Release(worker);
      return response;
    } catch (const TRequestNotTaken& e) {
      Replace(worker);
      if (attempt < 3) continue;
      throw std::runtime_error(e.what());
    } catch (const TWireTimeout& e) {
      Replace(worker);  // ends the script's worker
      if (limit <= 0) throw std::runtime_error(e.what());
      throw std::runtime_error("PHP script did not finish within " +
                               std::to_string((limit + 999) / 1000) + " seconds");
    } catch (const TWireError& e) {
      Replace(worker);
      throw std::runtime_error(e.what());
    } catch (...) {
      Replace(worker);
      throw;
    }
  }
}

TPhpWorkerPool::TWorker TPhpWorkerPool::Acquire(TPhpScheduler::TTicket ticket,
                                                const std::string& client,
                                                const std::function<bool()>& clientGone) {
  std::unique_lock lock(mutex_);
  if (!running_) throw std::runtime_error("PHP engine not running");
  const auto deadline = Clock::now() + options_.WaitForWorker;
  TWaiter me;
  waiters_.emplace(ticket, &me);
  struct TUnlist {  // every way out holds the lock
    std::unordered_map<TPhpScheduler::TTicket, TWaiter*>& Waiters;
    TPhpScheduler::TTicket Ticket;
    ~TUnlist() { Waiters.erase(Ticket); }
  } unlist{waiters_, ticket};
  Hand(scheduler_.Arrive(ticket, client));
  for (bool waited = false;; waited = true) {
    if (me.Worker) return *me.Worker;
    if (std::exchange(me.Granted, false)) {  // a worker is to be forked for it
      if (std::optional<TWorker> fresh = Fork(lock, ticket)) return *fresh;
      continue;  // it waits again, or had a worker granted meanwhile
    }
    const bool over = !running_ || Clock::now() >= deadline;
    if (over || (waited && clientGone && clientGone())) {
      scheduler_.Leave(ticket);
      if (!running_) throw std::runtime_error("PHP engine not running");
      if (over) throw std::runtime_error("All PHP workers are busy; try again later");
      throw EClientGone();
    }
    me.Wake.wait_until(lock, std::min(deadline, Clock::now() + kClientCheck));
    if (!me.Granted) Hand(scheduler_.Retry());  // a fork that failed may be asked again now
  }
}

std::optional<TPhpWorkerPool::TWorker> TPhpWorkerPool::Fork(std::unique_lock<std::mutex>& lock,
                                                            TPhpScheduler::TTicket ticket) {
  lock.unlock();
  std::optional<TSpawned> spawned = host_.Spawn();
  lock.lock();
  TWorker worker;
  if (spawned && Adopt(*spawned, &worker)) {
    Hand(scheduler_.Forked(ticket, worker.Id));
    return worker;
  }
  Hand(scheduler_.ForkFailed(ticket));
  return std::nullopt;
}

void TPhpWorkerPool::Release(const TWorker& worker) {
  std::lock_guard lock(mutex_);
  if (running_ && worker.Generation == host_.Generation()) {
    Hand(scheduler_.Release(worker.Id));
    return;
  }
  // Its host is gone or stopped; the scheduler forgot it with the host.
  workers_.erase(worker.Id);
  Close(worker.Fd);
}

void TPhpWorkerPool::Replace(const TWorker& worker) {
  Close(worker.Fd);
  int spares = 0;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || worker.Generation != host_.Generation()) {
      workers_.erase(worker.Id);
      return;
    }
    workers_.erase(worker.Id);
    spares = Hand(scheduler_.Lost(worker.Id));
  }
  host_.Kill(worker.Pid);
  ForkSpares(spares);
}

int TPhpWorkerPool::Hand(const TPhpScheduler::TGrants& grants) {
  int spares = 0;
  for (const TPhpScheduler::TGrant& grant : grants) {
    if (grant.Request == 0) {
      ++spares;
      continue;
    }
    TWaiter& waiter = *waiters_.at(grant.Request);
    waiter.Granted = true;
    if (grant.Worker) waiter.Worker = workers_.at(*grant.Worker);
    waiter.Wake.notify_one();
  }
  return spares;
}

void TPhpWorkerPool::ForkSpares(int count) {
  for (int i = 0; i < count; ++i) {
    std::optional<TSpawned> spawned = host_.Spawn();
    std::lock_guard lock(mutex_);
    TWorker worker;
    if (spawned && Adopt(*spawned, &worker))
      Hand(scheduler_.Forked(0, worker.Id));
    else
      Hand(scheduler_.ForkFailed(0));
  }
}

bool TPhpWorkerPool::Adopt(TSpawned& spawned, TWorker* worker) {
  if (!running_ || spawned.Generation != host_.Generation()) return false;
  *worker = {++lastWorker_, spawned.Fd.Release(), spawned.Pid, spawned.Generation};
  workers_.emplace(worker->Id, *worker);
  return true;
}

void TPhpWorkerPool::CloseIdle(const std::vector<TPhpScheduler::TWorkerId>& ids) {
  for (const TPhpScheduler::TWorkerId id : ids) {
    const auto it = workers_.find(id);
    if (it == workers_.end()) continue;
    Close(it->second.Fd);
    workers_.erase(it);
  }
}

// --- the host's hooks, on its watching thread -------------------------------------------------

bool TPhpWorkerPool::HostLost() {
  std::lock_guard lock(mutex_);
  if (!running_) return false;
  CloseIdle(scheduler_.HostLost());
  workers_.clear();  // the busy ones are closed by their requests
  return true;
}

bool TPhpWorkerPool::HostReady() {
  int spares = 0;
  {
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    spares = Hand(scheduler_.HostReady());
  }
  ForkSpares(spares);
  std::lock_guard lock(mutex_);
  return !workers_.empty();
}

void TPhpWorkerPool::HostEnded(const THostEnded& ended) {
  std::function<void(const THostEnded&)> handler;
  {
    std::lock_guard lock(mutex_);
    if (!ended.Restarted) {
      running_ = false;  // Stop ends a host left without workers
      for (const auto& [ticket, waiter] : waiters_) waiter->Wake.notify_one();
    }
    handler = onHostEnded_;
  }
  if (handler) handler(ended);
}

TPhpWorkerPool::Clock::time_point TPhpWorkerPool::RetireIdle() {
  std::lock_guard lock(mutex_);
  // A worker whose channel closes leaves by itself, and the host reaps it.
  CloseIdle(scheduler_.Retire());
  return scheduler_.NextRetirement().value_or(Clock::now() + options_.IdleRetire);
}

}  // namespace tarvo::web::php
