// Starting a child program: what the child receives (arguments, descriptors, input) and that
// none of the calling thread's blocked or ignored signals reach it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "config/ChildProcess.h"
#include "config/UniqueFd.h"

namespace tarvo::config {
namespace {

struct TFinished {
  int exitCode = -1;
  std::string output;
};

// Starts `start` with the write end of a pipe as each of `outputs` (standard output first),
// reads the pipe to its end and reaps the child.
TFinished RunToEnd(TChildStart start, const std::vector<int>& outputs = {1}) {
  int pipeFds[2];
  EXPECT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  TUniqueFd readEnd(pipeFds[0]);
  TUniqueFd writeEnd(pipeFds[1]);
  for (const int output : outputs) start.Descriptors.push_back({writeEnd.Get(), output});
  const pid_t pid = StartChild(start);
  writeEnd.Reset();
  TFinished finished;
  if (pid < 0) {
    ADD_FAILURE() << "not started: " << errno;
    return finished;
  }
  char buffer[4096];
  for (ssize_t n; (n = ::read(readEnd.Get(), buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    finished.output.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) finished.exitCode = WEXITSTATUS(status);
  return finished;
}

// The signals 1 to 31 in the hexadecimal set of one "Name:\tset" line of /proc/<pid>/status
// text (32 and 33 are the C library's own, which no program sets or resets); -1 when missing.
long long StandardSignals(const std::string& status, const std::string& name) {
  const std::size_t at = status.find("\n" + name + ":\t");
  if (at == std::string::npos) return -1;
  return static_cast<long long>(std::stoull(status.substr(at + name.size() + 3), nullptr, 16) &
                                0x7fffffffULL);
}

TEST(ChildProcessTest, TheChildStartsWithNoSignalBlockedOrIgnored) {
  // What a thread of the program may have: SIGTERM and SIGUSR1 blocked (a signal pipe),
  // SIGHUP and SIGUSR2 ignored.
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGTERM);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {};
  struct sigaction oldHup {};
  struct sigaction oldUsr2 {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGHUP, &ignore, &oldHup);
  ::sigaction(SIGUSR2, &ignore, &oldUsr2);

  TChildStart start;
  start.Argv = {"cat", "/proc/self/status"};
  start.SearchPath = true;
  const TFinished finished = RunToEnd(start);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
  ::sigaction(SIGHUP, &oldHup, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);

  EXPECT_EQ(finished.exitCode, 0) << finished.output;
  EXPECT_EQ(StandardSignals(finished.output, "SigBlk"), 0) << finished.output;
  EXPECT_EQ(StandardSignals(finished.output, "SigIgn"), 0) << finished.output;
}

TEST(ChildProcessTest, ArgumentsInputAndDescriptors) {
  const struct {
    const char* name;
    TChildStart start;
    std::vector<int> outputs;
    std::string output;
  } cases[] = {
      // Arguments pass unchanged, spaces and empty ones too; a path needs no PATH search.
      {"arguments",
       {{"/bin/echo", "one two", "", "three"}, false, false, {}, -1},
       {1},
       "one two  three\n"},
      // Standard input reads /dev/null: cat ends at once with nothing.
      {"null input", {{"cat"}, true, true, {}, -1}, {1}, ""},
      // A descriptor lands where it is asked for, and survives a CloseFrom above it...
      {"descriptor", {{"sh", "-c", "echo moved >&7"}, true, false, {}, 8}, {1, 7}, "moved\n"},
      // ...but not one at or below it.
      {"closed", {{"sh", "-c", "echo moved >&7"}, true, false, {}, 7}, {1, 7}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RunToEnd(c.start, c.outputs).output, c.output);
  }
}

TEST(ChildProcessTest, AProgramThatIsNotThereIsNotStarted) {
  TChildStart start;
  start.Argv = {"/nonexistent/tarvo-no-such-program"};
  errno = 0;
  EXPECT_EQ(StartChild(start), -1);
  EXPECT_EQ(errno, ENOENT);
  start.Argv = {"tarvo-no-such-program"};
  start.SearchPath = true;
  EXPECT_EQ(StartChild(start), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(StartChild(TChildStart{}), -1);
}

}  // namespace
}  // namespace tarvo::config
