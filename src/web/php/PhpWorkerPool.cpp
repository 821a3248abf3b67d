#include "web/php/PhpWorkerPool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "config/ChildProcess.h"

namespace tarvo::web::php {
namespace {

using namespace std::chrono_literals;

constexpr int kHostControlFd = 3;  // where the host expects its end of the control channel
// How often a request waiting for a worker looks whether its client is still there.
constexpr auto kClientCheck = 200ms;
// The largest request a releasing request writes to its worker for the waiting one; it fits
// into the channel's buffer, so that the write never waits.
constexpr std::size_t kWrittenForWaiter = 32 * 1024;

// Runs `f` at the end of the scope.
template <typename F>
class TAtExit {
 public:
  explicit TAtExit(F f) : f_(std::move(f)) {}
  ~TAtExit() { f_(); }
  TAtExit(const TAtExit&) = delete;
  TAtExit& operator=(const TAtExit&) = delete;

 private:
  F f_;
};

// A worker that could not take the request: nothing ran, so another worker may take it.
class TRequestNotTaken : public TWireError {
 public:
  using TWireError::TWireError;
};

// Waits (bounded) for a child to end and reaps it; its wait status, or nullopt when it is
// still there. A child that is not ours any more counts as reaped with status 0.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno == ECHILD) return 0;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

// Reaps the child, killing it when it does not end in time; how it ended, in words.
std::string Reap(pid_t pid) {
  std::optional<int> status = WaitForExit(pid, 5s);
  if (!status) {
    ::kill(pid, SIGKILL);  // its workers follow through their parent-death signal
    status = WaitForExit(pid, 5s);
  }
  if (status && WIFSIGNALED(*status)) return "signal " + std::to_string(WTERMSIG(*status));
  if (status && WIFEXITED(*status)) return "exit code " + std::to_string(WEXITSTATUS(*status));
  return "unknown";
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

struct THostProcess {
  pid_t Pid = -1;
  int ControlFd = -1;
};

// Starts tarvo-php-host and waits for its engine. Nullopt when the engine did not start (the
// host has then been reaped); throws the loading errors.
std::optional<THostProcess> LaunchHost(const TPoolOptions& options) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(std::string("Cannot start the PHP host: ") + std::strerror(errno));
  config::TUniqueFd ours(pair[0]);
  config::TUniqueFd theirs(pair[1]);
  if (theirs.Get() == kHostControlFd)  // dup2 onto itself would keep close-on-exec set
    theirs.Reset(::fcntl(theirs.Get(), F_DUPFD_CLOEXEC, 10));

  const std::string host = options.HostExecutable.string();
  config::TChildStart child;
  child.Argv = {host, std::to_string(::getpid()), options.LibraryName, options.IniPath};
  if (!options.IniEntries.empty()) child.Argv.push_back(options.IniEntries);
  child.Descriptors = {{theirs.Get(), kHostControlFd}};
  // Nothing else of this process (listening sockets, files) leaks into the host.
  child.CloseFrom = kHostControlFd + 1;
  // Scripts rely on default signal behaviour (proc_close() reads its child's status, which an
  // inherited SIGCHLD ignore throws away): StartChild resets the mask and the dispositions.
  const pid_t pid = config::StartChild(child);
  theirs.Reset(-1);
  if (pid < 0) throw std::runtime_error(host + " not found");

  std::optional<TControlMsg> hello = ReceiveControl(ours.Get(), 60s);
  if (!hello || hello->Op != TControlOp::kReady) {
    ours.Reset(-1);
    Reap(pid);
    if (hello && hello->Op == TControlOp::kLoadError) throw std::runtime_error(hello->Text);
    return std::nullopt;
  }
  return THostProcess{pid, ours.Release()};
}

}  // namespace

TPhpWorkerPool::~TPhpWorkerPool() { Stop(); }

bool TPhpWorkerPool::Start(const TPoolOptions& options) {
  options_ = options;
  SetLimits(options.MaxWorkers, options.RequestTimeout);
  std::optional<THostProcess> host = LaunchHost(options_);
  if (!host) return false;

  std::lock_guard controlLock(control_);
  {
    std::lock_guard lock(mutex_);
    host_ = host->Pid;
    hostStarted_ = Clock::now();
    quickDeaths_ = 0;
    controlFd_ = host->ControlFd;
    ++generation_;
    running_ = true;
  }
  Prefork();
  bool started = false;
  {
    std::lock_guard lock(mutex_);
    started = live_ > 0;
    running_ = started;  // an engine without a single worker is no engine
  }
  if (started) wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (started && wakeFd_ >= 0) {
    supervisor_ = std::thread([this] { Supervise(); });
    return true;
  }
  running_ = false;
  EndHost();
  return false;
}

void TPhpWorkerPool::SetLimits(int maxWorkers, std::chrono::milliseconds requestTimeout) {
  maxWorkers_ = maxWorkers;
  requestTimeoutMs_ = std::max<int64_t>(requestTimeout.count(), 0);
  std::lock_guard lock(mutex_);
  WakeWaiters();  // a raised maximum lets waiting requests fork
}

void TPhpWorkerPool::SetOnHostEnded(std::function<void(const THostEnded&)> handler) {
  std::lock_guard lock(mutex_);
  onHostEnded_ = std::move(handler);
}

int TPhpWorkerPool::MaxWorkers() const {
  return std::max({options_.Workers, maxWorkers_.load(), 1});
}

std::optional<TPhpWorkerPool::TWorker> TPhpWorkerPool::Spawn() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  config::TUniqueFd ours(pair[0]);
  config::TUniqueFd theirs(pair[1]);
  // Bounds every write of a request: a worker that stops reading cannot hold us.
  const timeval sendLimit{30, 0};
  ::setsockopt(ours.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  TControlMsg ask;
  ask.Op = TControlOp::kSpawn;
  const bool sent = SendControl(controlFd_, ask, theirs.Get());
  theirs.Reset(-1);
  std::optional<TControlMsg> answer;
  if (sent) answer = ReceiveControl(controlFd_, 10s);
  if (!answer || answer->Op != TControlOp::kSpawned || answer->Value <= 0) return std::nullopt;
  std::lock_guard lock(mutex_);
  pids_.push_back(answer->Value);
  ++live_;
  return TWorker{ours.Release(), answer->Value, generation_, Clock::now()};
}

void TPhpWorkerPool::Prefork() {
  for (int i = 0; i < std::max(1, options_.Workers); ++i) {
    std::optional<TWorker> worker = Spawn();
    if (!worker) continue;
    std::lock_guard lock(mutex_);
    Offer(*worker);
  }
}

void TPhpWorkerPool::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (!running_ && host_ < 0 && !supervisor_.joinable()) return;
    running_ = false;
    // Idle workers see the end of their stream and leave; busy ones are closed by Release.
    for (TWorker& w : idle_) CloseFd(w.Fd);
    idle_.clear();
    WakeWaiters();
  }
  if (supervisor_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
    supervisor_.join();
  }
  CloseFd(wakeFd_);
  std::lock_guard controlLock(control_);
  EndHost();
}

void TPhpWorkerPool::EndHost() {
  if (controlFd_ >= 0) {
    TControlMsg stop;
    stop.Op = TControlOp::kStop;
    SendControl(controlFd_, stop);
    CloseFd(controlFd_);
  }
  pid_t host = -1;
  {
    std::lock_guard lock(mutex_);
    host = std::exchange(host_, -1);
    live_ = 0;
    pids_.clear();
  }
  if (host > 0) Reap(host);
}

bool TPhpWorkerPool::Running() const { return running_; }

pid_t TPhpWorkerPool::HostPid() const {
  std::lock_guard lock(mutex_);
  return host_;
}

std::vector<pid_t> TPhpWorkerPool::WorkerPids() const {
  std::lock_guard lock(mutex_);
  return pids_;
}

int TPhpWorkerPool::WaitingRequests() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// --- the host and the idle workers, watched on a thread of their own ------------------------

void TPhpWorkerPool::Supervise() {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(NextRetirement() - Clock::now());
    const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    // No events asked on the control channel: its end (the host is gone) shows as POLLHUP,
    // and answers meant for a request that forks a worker stay unread here.
    pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {controlFd_, 0, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;  // Stop
    if ((fds[1].revents & (POLLHUP | POLLERR)) != 0) {
      if (!RestartHost()) return;
      continue;
    }
    RetireIdle();
  }
}

TPhpWorkerPool::Clock::time_point TPhpWorkerPool::NextRetirement() const {
  std::lock_guard lock(mutex_);
  // Extra workers forked later, or busy now, are looked at again after a full idle period.
  if (live_ <= options_.Workers || idle_.empty()) return Clock::now() + options_.IdleRetire;
  return idle_.front().IdleSince + options_.IdleRetire;
}

void TPhpWorkerPool::RetireIdle() {
  std::lock_guard lock(mutex_);
  const auto now = Clock::now();
  // The front has been idle longest. A worker whose socket closes leaves by itself, and the
  // host reaps it.
  while (live_ > options_.Workers && !idle_.empty() &&
         now - idle_.front().IdleSince >= options_.IdleRetire) {
    std::erase(pids_, idle_.front().Pid);
    CloseFd(idle_.front().Fd);
    idle_.pop_front();
    --live_;
  }
}

// How a helper that keeps dying soon after its start is started again (a script that kills
// its helper would otherwise have it started again and again without a break): at once the
// first time, then after a pause that doubles each time, while each dies within
// kQuickDeath of its start.
constexpr auto kQuickDeath = 10s;
constexpr std::chrono::milliseconds kFirstRestartPause = 1s;
constexpr int kMostPauseDoublings = 6;  // 64 s at the longest

bool TPhpWorkerPool::RestartHost() {
  THostEnded ended;
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard controlLock(control_);
    pid_t old = -1;
    {
      std::lock_guard lock(mutex_);
      if (!running_) return false;
      old = std::exchange(host_, -1);
      // The old host's workers died with it: from now on they are only closed.
      ++generation_;
      for (TWorker& w : idle_) CloseFd(w.Fd);
      idle_.clear();
      pids_.clear();
      live_ = 0;
      quickDeaths_ = Clock::now() - hostStarted_ < kQuickDeath ? quickDeaths_ + 1 : 1;
      if (quickDeaths_ > 1)
        pause = kFirstRestartPause * (1 << std::min(quickDeaths_ - 2, kMostPauseDoublings));
      lastRestartPause_ = pause;
    }
    CloseFd(controlFd_);
    ended.Reason = Reap(old);
  }
  // Requests meanwhile find no worker and wait; Stop ends the pause.
  if (pause.count() > 0) {
    pollfd stop{wakeFd_, POLLIN, 0};
    if (::poll(&stop, 1, static_cast<int>(pause.count())) != 0) return false;
  }
  std::function<void(const THostEnded&)> handler;
  {
    std::lock_guard controlLock(control_);
    std::optional<THostProcess> host;
    try {
      host = LaunchHost(options_);
    } catch (const std::exception&) {
      // The library or the helper went missing: the engine stays off (reported below).
    }
    if (host) {
      {
        std::lock_guard lock(mutex_);
        host_ = host->Pid;
        hostStarted_ = Clock::now();
      }
      controlFd_ = host->ControlFd;
      Prefork();
    }
    std::lock_guard lock(mutex_);
    ended.Restarted = host && live_ > 0;
    if (!ended.Restarted) running_ = false;  // Stop ends a host left without workers
    handler = onHostEnded_;
    WakeWaiters();  // those the new workers did not go to may fork, or learn the end
  }
  if (handler) handler(ended);
  return ended.Restarted;
}

std::chrono::milliseconds TPhpWorkerPool::LastRestartPause() const {
  std::lock_guard lock(mutex_);
  return lastRestartPause_;
}

// --- one request ------------------------------------------------------------------------------

int TPhpWorkerPool::ClientShare() const { return std::max(2, MaxWorkers() / 4); }

TPhpWorkerPool::TWorker TPhpWorkerPool::Acquire(const std::function<bool()>& clientGone,
                                                const std::string& client,
                                                TOutgoing& outgoing) {
  std::unique_lock lock(mutex_);
  const auto deadline = Clock::now() + options_.WaitForWorker;
  ++waiting_;
  bool waited = false;
  bool forkFailed = false;
  bool held = false;  // counted in heldByShare_
  // The client's running count is taken while the lock is held, before it is let go for a fork,
  // so that two of its requests can never both take the last place of its share.
  const auto claim = [&] {
    if (!client.empty()) ++runningByClient_[client];
  };
  const auto leave = [&] {
    --waiting_;
    if (held) --heldByShare_;
  };
  TWaiter me{client, outgoing, {}, {}};
  for (;;) {
    if (me.Given && outgoing.Sent == TSent::kSending) {
      me.Wake.wait(lock);  // a releasing request is writing ours; it wakes us when done
      continue;
    }
    if (me.Given) {
      TWorker w = *std::exchange(me.Given, std::nullopt);
      if (outgoing.Sent == TSent::kNo && waited && clientGone && clientGone()) {
        Offer(w);  // to the next in line
        leave();
        throw EClientGone();
      }
      leave();
      claim();
      return w;
    }
    if (!running_) {
      leave();
      throw std::runtime_error("PHP engine not running");
    }
    if (waited && clientGone && clientGone()) {
      leave();
      throw EClientGone();
    }
    // A client that runs its share already waits while other clients' requests wait, and the
    // workers go to those; an idle worker that no other request waits for it takes all the same.
    const bool overShare = OverShare(client);
    if (overShare != held) {
      held = overShare;
      heldByShare_ += held ? 1 : -1;
    }
    const bool othersWait = waiting_ - heldByShare_ > 0;
    if ((!overShare || !othersWait) && !idle_.empty()) {
      TWorker w = idle_.back();  // the most recently used: its memory is still warm
      idle_.pop_back();
      // An idle worker has nothing to say: bytes on its channel are a stray answer (a forked
      // script's second process, a script writing onto its socket), or it died meanwhile.
      // Such a worker gets no request.
      if (ChannelHasPending(w.Fd)) {
        lock.unlock();
        Replace(w);
        lock.lock();
        continue;
      }
      leave();
      claim();
      return w;
    }
    // Every worker busy: one more, unless the maximum is reached or enough are on their way
    // for the requests that may run.
    if (!overShare && !forkFailed && waiting_ - heldByShare_ > spawning_ &&
        live_ + spawning_ < MaxWorkers()) {
      ++spawning_;
      claim();
      lock.unlock();
      std::optional<TWorker> fresh;
      {
        std::lock_guard controlLock(control_);
        fresh = Spawn();
      }
      lock.lock();
      --spawning_;
      if (fresh) {
        leave();
        return *fresh;
      }
      lock.unlock();
      EndClientRun(client);
      lock.lock();
      forkFailed = true;  // wait for a worker (or a new host) rather than ask again at once
      continue;
    }
    const auto now = Clock::now();
    if (now >= deadline) {
      leave();
      throw std::runtime_error("All PHP workers are busy; try again later");
    }
    const auto queued = waiters_.insert(waiters_.end(), &me);
    me.Wake.wait_until(lock, std::min(deadline, now + kClientCheck));
    if (!me.Given) waiters_.erase(queued);  // one that gives a worker takes the waiter out
    waited = true;
    forkFailed = false;
  }
}

void TPhpWorkerPool::EndClientRun(const std::string& client) {
  if (client.empty()) return;
  std::lock_guard lock(mutex_);
  DropRun(client);
  if (heldByShare_ > 0) WakeWaiters();  // a request held by its share may run or fork now
}

void TPhpWorkerPool::Release(TWorker worker, const std::string& client) {
  TWaiter* next = nullptr;
  {
    std::lock_guard lock(mutex_);
    DropRun(client);
    if (!running_ || worker.Generation != generation_) {
      CloseFd(worker.Fd);
      if (heldByShare_ > 0) WakeWaiters();
      return;
    }
    worker.IdleSince = Clock::now();
    next = Offer(worker, true);
  }
  if (!next) return;
  // The worker has just answered and waits for its next request: a small one goes into its
  // channel at once. The waiter stays in Acquire until it learns how this went.
  TSent sent = TSent::kYes;
  std::string error;
  try {
    WriteFrame(worker.Fd, {next->Outgoing.Request, next->Outgoing.Body});
  } catch (const TWireError& e) {
    sent = TSent::kFailed;
    error = e.what();
  }
  std::lock_guard lock(mutex_);
  next->Outgoing.Sent = sent;
  next->Outgoing.Error = std::move(error);
  next->Wake.notify_one();
}

void TPhpWorkerPool::DropRun(const std::string& client) {
  const auto it = runningByClient_.find(client);
  if (it != runningByClient_.end() && --it->second <= 0) runningByClient_.erase(it);
}

bool TPhpWorkerPool::OverShare(const std::string& client) const {
  if (client.empty()) return false;
  const auto it = runningByClient_.find(client);
  return it != runningByClient_.end() && it->second >= ClientShare();
}

TPhpWorkerPool::TWaiter* TPhpWorkerPool::Offer(TWorker worker, bool writeFor) {
  // The longest waiting request whose client is within its share; failing that, the longest
  // waiting of all, since nobody else waits.
  auto next = std::find_if(waiters_.begin(), waiters_.end(),
                           [&](const TWaiter* w) { return !OverShare(w->Client); });
  if (next == waiters_.end()) next = waiters_.begin();
  if (next == waiters_.end()) {
    idle_.push_back(worker);
    return nullptr;
  }
  TWaiter& waiter = **next;
  waiters_.erase(next);
  waiter.Given = worker;
  TOutgoing& out = waiter.Outgoing;
  if (writeFor && out.BodyFd < 0 && out.Request.size() + out.Body.size() <= kWrittenForWaiter) {
    out.Sent = TSent::kSending;
    return &waiter;
  }
  // Woken with the lock held: once it is let go, the waiter may leave and its state with it.
  waiter.Wake.notify_one();
  return nullptr;
}

void TPhpWorkerPool::WakeWaiters() {
  for (TWaiter* waiter : waiters_) waiter->Wake.notify_one();
}

void TPhpWorkerPool::Replace(TWorker worker) {
  CloseFd(worker.Fd);
  std::lock_guard controlLock(control_);
  bool refill = false;
  {
    std::lock_guard lock(mutex_);
    if (!running_ || worker.Generation != generation_) return;
    std::erase(pids_, worker.Pid);
    --live_;
    refill = live_ < options_.Workers;  // extra workers come back with demand
  }
  TControlMsg kill;
  kill.Op = TControlOp::kKill;
  kill.Value = worker.Pid;
  SendControl(controlFd_, kill);
  std::optional<TWorker> fresh;
  if (refill) fresh = Spawn();
  std::lock_guard lock(mutex_);
  if (fresh && running_ && fresh->Generation == generation_)
    Offer(*fresh);
  else if (fresh)
    CloseFd(fresh->Fd);
  WakeWaiters();  // fewer workers: a waiting request may fork one now
}

// The exchange with one worker for one request: the request out with its body, the parts
// of its answer to `onPart` as they come, the final answer back. The time limit bounds the
// whole answer, parts included.
TPhpResponse TPhpWorkerPool::Exchange(const TWorker& worker, uint64_t id, bool sent,
                                      const std::string& request, std::string_view body,
                                      int bodyFd, const TPartHandler& onPart) {
  try {
    if (!sent) WriteFrame(worker.Fd, {request, body}, bodyFd);
  } catch (const TWireError& e) {
    throw TRequestNotTaken(e.what());
  }
  const int64_t limit = requestTimeoutMs_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(limit);
  bool clientLeft = false;
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (limit > 0)
      left =
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    config::TUniqueFd passed;
    std::optional<std::string> frame = ReadFrame(worker.Fd, left, 30s, &passed);
    if (!frame) throw TWireError("PHP worker ended while running the script (crashed or killed)");
    TPhpResponse response = DecodeResponse(std::move(*frame), std::move(passed));
    CheckAnswerId(response, id);
    if (response.Final) {
      // Nothing may follow the final answer until the next request: what does is a second
      // answer from somewhere, and this one may be it as well.
      if (ChannelHasPending(worker.Fd))
        throw TWireError("PHP worker sent more than one answer to a request");
      if (clientLeft) throw EClientGone();  // the notice may still lie unread in the worker
      return response;
    }
    if (!onPart || clientLeft) continue;  // the rest of the output is read and dropped
    try {
      onPart(response);
    } catch (const EClientGone&) {
      // The script ends at its next output, as PHP ends a script whose connection was
      // aborted, or (ignore_user_abort) runs on with its output dropped.
      clientLeft = true;
      TellClientGone(worker.Fd, id);
    }
  }
}

TPhpResponse TPhpWorkerPool::Run(std::string request, std::string_view body, int bodyFd,
                                 const TPartHandler& onPart,
                                 const std::function<bool()>& clientGone,
                                 const std::string& client) {
  // A worker that died while idle (killed, out of memory) shows when the request cannot be
  // written; nothing ran yet, so the request goes to the next worker. Once it is written,
  // a failure is this request's.
  for (int attempt = 1;; ++attempt) {
    const uint64_t id = ++lastRequestId_;
    SetRequestId(request, id);
    TOutgoing outgoing{request, body, bodyFd, TSent::kNo, {}};
    TWorker worker = Acquire(clientGone, client, outgoing);
    // The client's share is given back however this attempt ends; Release gives it back with
    // the worker.
    bool released = false;
    const TAtExit giveBack([&] {
      if (!released) EndClientRun(client);
    });
    const int64_t limit = requestTimeoutMs_;
    try {
      if (outgoing.Sent == TSent::kFailed) throw TRequestNotTaken(outgoing.Error);
      TPhpResponse response =
          Exchange(worker, id, outgoing.Sent == TSent::kYes, request, body, bodyFd, onPart);
      Release(worker, client);
      released = true;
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

}  // namespace tarvo::web::php
