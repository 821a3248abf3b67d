// tarvo-php-host: starts the PHP engine once, then forks the workers that run scripts.
//
// Started by the server process (TidPHPRunner) with the control socket on descriptor 3:
//   tarvo-php-host <parent pid> <engine library> <php.ini path or ""> [<ini entries>]
// The ini entries ("key=value" lines) are read by the engine after php.ini and win over it.
// Run as `tarvo-php-host --check-ini <engine library> <php.ini>` it only checks the file
// (IniCheck.h).
// Forking happens here, in a process with one thread, never in the multi-threaded server.
// Every worker inherits the started engine and the opcode cache's shared memory.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "web/php/PhpWire.h"
#include "web/php/host/EngineBinding.h"
#include "web/php/host/IniCheck.h"
#include "web/php/host/PhpEngine.h"

namespace {

using namespace tarvo::web::php;
using namespace std::chrono_literals;

constexpr int kControlFd = 3;

// Ends this process when `parent` goes away (prctl's death signal, checked once against the
// race where the parent died before the call).
void DieWithParent(pid_t parent) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(1);
}

void Reply(TControlOp op, int32_t value = 0, const std::string& text = {}) {
  TControlMsg msg;
  msg.Op = op;
  msg.Value = value;
  std::strncpy(msg.Text, text.c_str(), sizeof msg.Text - 1);
  SendControl(kControlFd, msg);
}

// Children a script started and left behind (pcntl_fork without a wait) are reaped between
// requests, so that none stays a zombie for the worker's life.
void ReapLeftChildren() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// A worker's life: one request after the other on its socket until the server closes it.
[[noreturn]] void RunWorker(int fd) {
  const pid_t self = ::getpid();
  try {
    for (;;) {
      tarvo::config::TUniqueFd body;
      std::optional<std::string> frame = ReadRequestFrame(fd, 30s, &body);
      if (!frame) ::_exit(0);
      TPhpResponse response;
      response.Id = RequestIdOf(*frame);
      TPhpRequest request;
      tarvo::web::TSpool output;
      try {
        request = DecodeRequest(std::move(*frame), std::move(body));
      } catch (const TWireError& e) {
        response.Failed = true;
        response.Message = e.what();
      }
      if (!response.Failed) RunRequest(request, fd, response, output);
      // A process the script forked comes back here too when its copy of the script ends: it
      // must not answer (the worker does) nor read the next request, and it leaves without
      // running the worker's destructors or exit handlers.
      if (::getpid() != self) ::_exit(0);
      SendResponse(fd, response, output);
      ReapLeftChildren();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "tarvo-php-host: worker %d: %s\n", static_cast<int>(::getpid()), e.what());
  }
  ::_exit(1);
}

void Reap(std::set<pid_t>& workers) {
  for (;;) {
    const pid_t pid = ::waitpid(-1, nullptr, WNOHANG);
    if (pid <= 0) return;
    workers.erase(pid);
  }
}

// Idle workers leave when the server closes their sockets; give them a moment, then make sure.
void EndWorkers(std::set<pid_t>& workers) {
  const auto deadline = std::chrono::steady_clock::now() + 2s;
  Reap(workers);
  while (!workers.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
    Reap(workers);
  }
  for (pid_t pid : workers) ::kill(pid, SIGKILL);
  for (pid_t pid : workers) ::waitpid(pid, nullptr, 0);
  workers.clear();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--check-ini") == 0) return RunIniCheck(argv[2], argv[3]);
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr,
                 "usage: tarvo-php-host <parent pid> <library> <php.ini> [<ini entries>]\n");
    return 2;
  }
  DieWithParent(static_cast<pid_t>(std::atol(argv[1])));
  ::signal(SIGPIPE, SIG_IGN);

  const std::string loadError = BindEngine(argv[2]);
  if (!loadError.empty()) {
    Reply(TControlOp::kLoadError, 0, loadError);
    return 1;
  }
  if (!StartEngine(argv[3], argc == 5 ? argv[4] : "")) {
    Reply(TControlOp::kStartFailed);
    return 1;
  }
  // Before any worker runs a script on it. The engine tells its version only once started.
  const std::string buildError = CheckEngineBuild(argv[2]);
  if (!buildError.empty()) {
    Reply(TControlOp::kLoadError, 0, buildError);
    return 1;
  }
  Reply(TControlOp::kReady);

  const pid_t host = ::getpid();
  std::set<pid_t> workers;
  for (;;) {
    pollfd pfd{kControlFd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, 1000);
    Reap(workers);
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    int fd = -1;
    std::optional<TControlMsg> msg = ReceiveControl(kControlFd, 0ms, &fd);
    if (!msg || msg->Op == TControlOp::kStop) break;  // stop asked, or the server is gone
    if (msg->Op == TControlOp::kSpawn && fd >= 0) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(kControlFd);
        DieWithParent(host);
        RunWorker(fd);
      }
      ::close(fd);
      if (pid > 0) workers.insert(pid);
      Reply(TControlOp::kSpawned, pid > 0 ? pid : -1);
    } else if (msg->Op == TControlOp::kKill && workers.count(msg->Value)) {
      ::kill(msg->Value, SIGKILL);
    } else if (fd >= 0) {
      ::close(fd);
    }
  }
  EndWorkers(workers);
  StopEngine();
  return 0;
}
