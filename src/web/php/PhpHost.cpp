#include "web/php/PhpHost.h"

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
#include "web/php/PhpWire.h"

namespace tarvo::web::php {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kHostControlFd = 3;  // where the host expects its end of the control channel

// How a host that keeps dying soon after its start is started again (a script that kills its
// host would otherwise have it started again and again without a break): at once the first
// time, then after a pause that doubles each time, while each dies within kQuickDeath of its
// start.
constexpr auto kQuickDeath = 10s;
constexpr std::chrono::milliseconds kFirstRestartPause = 1s;
constexpr int kMostPauseDoublings = 6;  // 64 s at the longest

// Waits (bounded) for a child to end and reaps it; its wait status, or nullopt when it is
// still there. A child that is not ours any more counts as reaped with status 0.
std::optional<int> WaitForExit(pid_t pid, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) return status;
    if (done < 0 && errno == ECHILD) return 0;
    if (Clock::now() >= deadline) return std::nullopt;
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

struct THostProcess {
  pid_t Pid = -1;
  config::TUniqueFd ControlFd;
};

// Starts tarvo-php-host and waits for its engine. Nullopt when the engine did not start (the
// host has then been reaped); throws the loading errors.
std::optional<THostProcess> Launch(const THostStart& start) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0)
    throw std::runtime_error(std::string("Cannot start the PHP host: ") + std::strerror(errno));
  config::TUniqueFd ours(pair[0]);
  config::TUniqueFd theirs(pair[1]);
  if (theirs.Get() == kHostControlFd)  // dup2 onto itself would keep close-on-exec set
    theirs.Reset(::fcntl(theirs.Get(), F_DUPFD_CLOEXEC, 10));

  const std::string host = start.Executable.string();
  config::TChildStart child;
  child.Argv = {host, std::to_string(::getpid()), start.LibraryName, start.IniPath};
  if (!start.IniEntries.empty()) child.Argv.push_back(start.IniEntries);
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
  return THostProcess{pid, std::move(ours)};
}

}  // namespace

TPhpHost::~TPhpHost() { Stop(); }

bool TPhpHost::Start(const THostStart& start) {
  std::optional<THostProcess> host = Launch(start);
  if (!host) return false;
  std::lock_guard lock(control_);
  start_ = start;
  controlFd_ = std::move(host->ControlFd);
  pid_ = host->Pid;
  started_ = Clock::now();
  quickDeaths_ = 0;
  return true;
}

bool TPhpHost::Watch(THostHooks hooks) {
  hooks_ = std::move(hooks);
  wakeFd_.Reset(::eventfd(0, EFD_CLOEXEC));
  if (!wakeFd_) return false;
  watcher_ = std::thread([this] { Supervise(); });
  return true;
}

void TPhpHost::Stop() {
  if (watcher_.joinable()) {
    const uint64_t one = 1;
    (void)!::write(wakeFd_.Get(), &one, sizeof one);
    watcher_.join();
  }
  wakeFd_.Reset();
  std::lock_guard lock(control_);
  End();
}

void TPhpHost::End() {
  if (controlFd_) {
    TControlMsg stop;
    stop.Op = TControlOp::kStop;
    SendControl(controlFd_.Get(), stop);
    controlFd_.Reset();
  }
  const pid_t host = pid_.exchange(-1);
  if (host <= 0) return;
  ++generation_;
  Reap(host);
}

std::optional<TSpawned> TPhpHost::Spawn() {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return std::nullopt;
  TSpawned worker;
  worker.Fd.Reset(pair[0]);
  config::TUniqueFd theirs(pair[1]);
  // Bounds every write of a request: a worker that stops reading cannot hold us.
  const timeval sendLimit{30, 0};
  ::setsockopt(worker.Fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
  TControlMsg ask;
  ask.Op = TControlOp::kSpawn;
  std::lock_guard lock(control_);
  const bool sent = SendControl(controlFd_.Get(), ask, theirs.Get());
  theirs.Reset(-1);
  std::optional<TControlMsg> answer;
  if (sent) answer = ReceiveControl(controlFd_.Get(), 10s);
  if (!answer || answer->Op != TControlOp::kSpawned || answer->Value <= 0) return std::nullopt;
  worker.Pid = answer->Value;
  worker.Generation = generation_;
  return worker;
}

void TPhpHost::Kill(pid_t pid) {
  TControlMsg kill;
  kill.Op = TControlOp::kKill;
  kill.Value = pid;
  std::lock_guard lock(control_);
  SendControl(controlFd_.Get(), kill);
}

// --- the watching thread ----------------------------------------------------------------------

void TPhpHost::Supervise() {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(hooks_.Tick() - Clock::now());
    const int timeout = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 60'000));
    // No events asked on the control channel: its end (the host is gone) shows as POLLHUP,
    // and the answers meant for a request that forks a worker stay unread here. Only this
    // thread replaces controlFd_, so reading it here without the lock is safe.
    pollfd fds[2] = {{wakeFd_.Get(), POLLIN, 0}, {controlFd_.Get(), 0, 0}};
    const int ready = ::poll(fds, 2, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents != 0) return;  // Stop
    if ((fds[1].revents & (POLLHUP | POLLERR)) != 0 && !Restart()) return;
  }
}

bool TPhpHost::Restart() {
  THostEnded ended;
  std::chrono::milliseconds pause{0};
  {
    std::lock_guard lock(control_);
    ++generation_;  // the old host's workers died with it: from now on they are only closed
    controlFd_.Reset();
    ended.Reason = Reap(pid_.exchange(-1));
  }
  if (!hooks_.Lost()) return false;
  quickDeaths_ = Clock::now() - started_ < kQuickDeath ? quickDeaths_ + 1 : 1;
  if (quickDeaths_ > 1)
    pause = kFirstRestartPause * (1 << std::min(quickDeaths_ - 2, kMostPauseDoublings));
  lastRestartPauseMs_ = pause.count();
  // Requests meanwhile find no worker and wait; Stop ends the pause.
  if (pause.count() > 0) {
    pollfd stop{wakeFd_.Get(), POLLIN, 0};
    if (::poll(&stop, 1, static_cast<int>(pause.count())) != 0) return false;
  }
  std::optional<THostProcess> host;
  try {
    host = Launch(start_);
  } catch (const std::exception&) {
    // The library or the helper went missing: the engine stays off (reported below).
  }
  if (host) {
    std::lock_guard lock(control_);
    controlFd_ = std::move(host->ControlFd);
    pid_ = host->Pid;
    started_ = Clock::now();
  }
  ended.Restarted = host && hooks_.Ready();
  hooks_.Ended(ended);
  return ended.Restarted;
}

}  // namespace tarvo::web::php
