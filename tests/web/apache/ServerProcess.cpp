/*
 * Runs a server as a child process in a process group of its own, with its output appended to a
 * log file, and takes the whole group down again. Start forks and records the child in pid_ and
 * reaped_; Running polls it and collects its exit status; Stop signals the group, waits and then
 * forces it. pid_ serves as process id and group id at once and stays set after the child has
 * exited, because workers in the group may outlive it. Only a Stop that found everything gone
 * resets it.
 */
#include "ServerProcess.h"
#include "ProcessGroup.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace tarvo::web::test {

using Clock = std::chrono::steady_clock;

// May block for about seven seconds: the two given here and five more after SIGKILL. After a
// successful Stop it returns at once.
TServerProcess::~TServerProcess() { Stop(std::chrono::seconds(2)); }

// argv must not be empty, and its first entry must be a path, since execve does not search PATH. A
// program that cannot be executed is not reported here: the child exits with 127 and Running turns
// false.
void TServerProcess::Start(const std::vector<std::string>& argv, const std::filesystem::path& log,
                           const std::vector<std::string>& unset) {
  // reaped_ changes only when Running or Stop polls, so a child that has exited unnoticed still
  // counts as running here.
  if (!reaped_) throw std::runtime_error("TServerProcess: " + argv.at(0) + " is running already");
  log_ = log;
  // Everything the child needs is prepared here: between fork and exec it may only make
  // async-signal-safe calls.
  std::vector<char*> args;
  // execve's signature wants char* but it doesn't write through it. The pointers borrow from argv,
  // which outlives the fork.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // The '=' has to follow the name directly: unsetting "PATH" drops "PATH=/bin" but keeps
    // "PATHS=x". The size test comes first so that the index stays inside the text.
    const bool dropped = std::any_of(unset.begin(), unset.end(), [&](const std::string& name) {
      return text.size() > name.size() && text.substr(0, name.size()) == name &&
             text[name.size()] == '=';
    });
    if (!dropped) env.push_back(*entry);
  }
  env.push_back(nullptr);
  // O_APPEND keeps the output of earlier runs and lets both output streams share the file without
  // overwriting each other. O_CLOEXEC closes these descriptors at exec, while the copies made by
  // dup2 on 0, 1 and 2 stay open.
  const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || in < 0) {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    throw std::runtime_error("TServerProcess: cannot open " + log.string());
  }
  // The child never leaves the branch below: it either becomes the program or ends with _exit,
  // which skips the parent's exit handlers and buffered output. The empty signal mask matters
  // because a blocked SIGTERM would stay blocked across exec.
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execve(args[0], args.data(), env.data());
    ::_exit(127);
  }
  ::close(out);
  ::close(in);
  // Checked only after both descriptors are closed, so a failed fork leaks neither; pid_ and
  // reaped_ are still untouched.
  if (pid < 0) throw std::runtime_error("TServerProcess: fork failed");
  ::setpgid(pid, pid);  // also here, so that the group exists before either side goes on
  pid_ = pid;
  reaped_ = false;
}

// With WNOHANG, waitpid returns 0 while the child lives and its pid once it has ended. That second
// answer comes only once, so reaped_ remembers it and the pid is not waited for again.
bool TServerProcess::Running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Returns true if neither the child nor its group is left, also when there was nothing to stop.
bool TServerProcess::Stop(std::chrono::milliseconds grace) {
  // Without this test a pid_ of -1 would be negated to 1, and the signal would go to process 1.
  if (pid_ < 0) return true;
  ::kill(-pid_, SIGTERM);
  const auto killAt = Clock::now() + grace;
  // Calling Running here also reaps the child. The group is asked about separately, as its other
  // members can still be shutting down after the child has ended.
  while ((Running() || GroupAlive()) && Clock::now() < killAt)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (Running() || GroupAlive()) {
    ::kill(-pid_, SIGKILL);
    // Even SIGKILL takes effect only after a moment, and a process stuck in the kernel may not go
    // at all, so this wait is bounded too.
    const auto giveUpAt = Clock::now() + std::chrono::seconds(5);
    while ((Running() || GroupAlive()) && Clock::now() < giveUpAt)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool gone = !Running() && !GroupAlive();
  // If something is left, pid_ is kept so that a later Stop can signal the same group again.
  if (gone) pid_ = -1;
  return gone;
}

// Reads the log from its beginning, including what earlier runs appended to the same file. A log
// that cannot be opened gives an empty string.
std::string TServerProcess::Output() const {
  std::ifstream in(log_, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool TServerProcess::GroupAlive() const { return tarvo::test::ProcessGroupAlive(pid_); }

}  // namespace tarvo::web::test
