#include "web/php/PhpWorkerPool.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace tarvo::web::php {
namespace {

using namespace std::chrono_literals;

constexpr int kHostControlFd = 3;  // where the host expects its end of the control channel

// A wait for a child with a bound; true when it was reaped.
bool WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
    if (done == pid || (done < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
}

void CloseFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// A descriptor closed at the end of its scope unless released.
class TUniqueFd {
 public:
  explicit TUniqueFd(int fd = -1) : fd_(fd) {}
  ~TUniqueFd() { CloseFd(fd_); }
  TUniqueFd(const TUniqueFd&) = delete;
  TUniqueFd& operator=(const TUniqueFd&) = delete;
  int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd) {
    CloseFd(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

}  // namespace

TPhpWorkerPool::~TPhpWorkerPool() { Stop(); }

bool TPhpWorkerPool::Start(const TPoolOptions& options) {
  options_ = options;
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(std::string("Cannot start the PHP host: ") + std::strerror(errno));
  TUniqueFd ours(pair[0]);
  TUniqueFd theirs(pair[1]);
  if (theirs.Get() == kHostControlFd)  // dup2 onto itself would keep close-on-exec set
    theirs.Reset(::fcntl(theirs.Get(), F_DUPFD_CLOEXEC, 10));

  const std::string host = options.HostExecutable.string();
  const std::string parent = std::to_string(::getpid());
  std::vector<char*> argv{const_cast<char*>(host.c_str()), const_cast<char*>(parent.c_str()),
                          const_cast<char*>(options.LibraryName.c_str()),
                          const_cast<char*>(options.IniPath.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, theirs.Get(), kHostControlFd);
  // Nothing else of this process (listening sockets, files) leaks into the host.
  posix_spawn_file_actions_addclosefrom_np(&actions, kHostControlFd + 1);
  // Scripts rely on default signal behaviour (proc_close() reads its child's status, which an
  // inherited SIGCHLD ignore throws away): whatever this thread blocks or ignores must not
  // reach the host and its workers.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, host.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  theirs.Reset(-1);
  if (spawned != 0) throw std::runtime_error(host + " not found");

  std::optional<TControlMsg> hello = ReceiveControl(ours.Get(), 60s);
  if (!hello || hello->Op != TControlOp::kReady) {
    ours.Reset(-1);
    if (!WaitForExit(pid, 5s)) {
      ::kill(pid, SIGKILL);
      WaitForExit(pid, 5s);
    }
    if (hello && hello->Op == TControlOp::kLoadError) throw std::runtime_error(hello->Text);
    return false;
  }

  std::unique_lock controlLock(control_);
  {
    std::lock_guard lock(mutex_);
    host_ = pid;
    controlFd_ = ours.Release();
    ++generation_;
    running_ = true;
  }
  for (int i = 0; i < std::max(1, options.Workers); ++i) Spawn();
  {
    std::lock_guard lock(mutex_);
    if (live_ > 0) return true;
    running_ = false;  // an engine without a single worker is no engine
  }
  EndHost();
  return false;
}

bool TPhpWorkerPool::Spawn() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  TUniqueFd ours(pair[0]);
  TUniqueFd theirs(pair[1]);
  // Bounds every write of a request: a worker that stops reading cannot hold us.
  const timeval sendLimit{30, 0};
  ::setsockopt(ours.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  TControlMsg ask;
  ask.Op = TControlOp::kSpawn;
  const bool sent = SendControl(controlFd_, ask, theirs.Get());
  theirs.Reset(-1);
  std::optional<TControlMsg> answer;
  if (sent) answer = ReceiveControl(controlFd_, 10s);
  if (!answer || answer->Op != TControlOp::kSpawned || answer->Value <= 0) return false;
  std::lock_guard lock(mutex_);
  idle_.push_back({ours.Release(), answer->Value, generation_});
  pids_.push_back(answer->Value);
  ++live_;
  idleChanged_.notify_one();
  return true;
}

void TPhpWorkerPool::Stop() {
  std::lock_guard controlLock(control_);
  {
    std::lock_guard lock(mutex_);
    if (!running_ && host_ < 0) return;
    running_ = false;
    // Idle workers see the end of their stream and leave; busy ones are closed by Release.
    for (TWorker& w : idle_) CloseFd(w.Fd);
    idle_.clear();
    idleChanged_.notify_all();
  }
  EndHost();
}

void TPhpWorkerPool::EndHost() {
  if (controlFd_ >= 0) {
    TControlMsg stop;
    stop.Op = TControlOp::kStop;
    SendControl(controlFd_, stop);
    CloseFd(controlFd_);
  }
  if (host_ > 0 && !WaitForExit(host_, 5s)) {
    ::kill(host_, SIGKILL);  // its workers follow through their parent-death signal
    WaitForExit(host_, 5s);
  }
  std::lock_guard lock(mutex_);
  host_ = -1;
  live_ = 0;
  pids_.clear();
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

TPhpWorkerPool::TWorker TPhpWorkerPool::Acquire() {
  std::unique_lock lock(mutex_);
  const bool ready = idleChanged_.wait_for(
      lock, options_.WaitForWorker, [&] { return !idle_.empty() || !running_ || live_ == 0; });
  if (!running_ || live_ == 0) throw std::runtime_error("PHP engine not running");
  if (!ready) throw std::runtime_error("All PHP workers are busy; try again later");
  TWorker w = idle_.back();
  idle_.pop_back();
  return w;
}

void TPhpWorkerPool::Release(TWorker worker) {
  {
    std::lock_guard lock(mutex_);
    if (!running_ || worker.Generation != generation_) {
      CloseFd(worker.Fd);
      return;
    }
    idle_.push_back(worker);
  }
  idleChanged_.notify_one();  // after unlocking, so the woken request need not wait for us
}

void TPhpWorkerPool::Replace(TWorker worker) {
  CloseFd(worker.Fd);
  std::lock_guard controlLock(control_);
  {
    std::lock_guard lock(mutex_);
    if (!running_ || worker.Generation != generation_) return;
    std::erase(pids_, worker.Pid);
    --live_;
  }
  TControlMsg kill;
  kill.Op = TControlOp::kKill;
  kill.Value = worker.Pid;
  SendControl(controlFd_, kill);
  const bool replaced = Spawn();
  std::lock_guard lock(mutex_);
  // Without a host to fork new ones, the engine is gone once the last worker is.
  if (!replaced && live_ == 0) running_ = false;
  idleChanged_.notify_all();  // with no worker left, waiting requests must learn it
}

TPhpResponse TPhpWorkerPool::Run(const std::string& request) {
  // A worker that died while idle (killed, out of memory) shows when the request cannot be
  // written; nothing ran yet, so the request goes to the next worker. Once it is written,
  // a failure is this request's.
  for (int attempt = 1;; ++attempt) {
    TWorker worker = Acquire();
    try {
      WriteFrame(worker.Fd, request);
    } catch (const TWireError& e) {
      Replace(worker);
      if (attempt < 3) continue;
      throw std::runtime_error(e.what());
    }
    try {
      std::optional<std::string> frame = ReadFrame(worker.Fd, options_.ScriptTimeout, 30s);
      if (!frame) throw TWireError("PHP worker ended while running the script (crashed or killed)");
      TPhpResponse response = DecodeResponse(*frame);
      Release(worker);
      return response;
    } catch (const TWireTimeout&) {
      Replace(worker);  // ends the script's worker
      throw std::runtime_error(
          "PHP script did not finish within " +
          std::to_string(
              std::chrono::duration_cast<std::chrono::seconds>(options_.ScriptTimeout).count()) +
          " seconds");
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
