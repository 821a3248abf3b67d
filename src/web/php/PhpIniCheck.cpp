/*
 * Runs the helper executable as a child process and turns the one line it prints into a result.
 * CheckPhpIni connects the child's standard output to a pipe, ReadAnswer collects what arrives
 * until a deadline, and ParseIniCheckAnswer splits the text at its tabs. Failures to start the
 * child, a timeout and exceptions caught on the way end as NotChecked with a reason, so they stay
 * distinct from a verdict on the file itself.
 */
#include "web/php/PhpIniCheck.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/ChildProcess.h"
#include "config/UniqueFd.h"

namespace tarvo::web::php {
namespace {

// The answer is one short line; anything longer is cut here.
constexpr size_t kMaxAnswerBytes = 8192;

TPhpIniCheck NotChecked(std::string why) {
  TPhpIniCheck check;
  check.Kind = TPhpIniCheck::TKind::NotChecked;
  check.Message = std::move(why);
  return check;
}

// Reads the child's output until it closes it, the limit is reached or the time is up.
std::string ReadAnswer(int fd, std::chrono::steady_clock::time_point deadline, bool& timedOut) {
  std::string answer;
  char buffer[1024];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Less than a whole millisecond counts as 0 here and ends the wait. A negative timeout must
    // not reach poll, which would then wait without limit.
    if (left.count() <= 0) {
      timedOut = true;
      return answer;
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;  // the deadline is checked above
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // 0 is the end of the output, the normal way out. A read error also ends here, and what came
    // before it is still parsed.
    if (got <= 0) return answer;
    answer.append(buffer, static_cast<size_t>(got));
    // Tested after the append, so the answer can exceed the limit by up to 1023 bytes.
    if (answer.size() >= kMaxAnswerBytes) return answer;
  }
}

}  // namespace

TPhpIniCheck ParseIniCheckAnswer(const std::string& answer) {
  const std::string line = answer.substr(0, answer.find('\n'));
  const size_t tab = line.find('\t');
  const std::string kind = line.substr(0, tab);
  const std::string rest = tab == std::string::npos ? std::string() : line.substr(tab + 1);
  TPhpIniCheck check;
  if (kind == kIniCheckGood) return check;
  if (kind == kIniCheckUnreadable) {
    check.Kind = TPhpIniCheck::TKind::Unreadable;
    check.Message = rest;
    return check;
  }
  if (kind == kIniCheckSyntax) {
    const size_t second = rest.find('\t');
    int lineNumber = 0;
    try {
      // stoi throws on text without a leading number and on one too large for int; both become
      // NotChecked.
      lineNumber = std::stoi(rest.substr(0, second));
    } catch (const std::exception&) {
      return NotChecked("unreadable answer of the php.ini check");
    }
    check.Kind = TPhpIniCheck::TKind::SyntaxError;
    check.Line = lineNumber;
    check.Message = second == std::string::npos ? std::string() : rest.substr(second + 1);
    return check;
  }
  if (kind == kIniCheckFailed) return NotChecked(rest);
  return NotChecked("unreadable answer of the php.ini check");
}

TPhpIniCheck CheckPhpIni(const std::filesystem::path& hostExecutable, const std::string& library,
                         const std::string& iniPath, std::chrono::milliseconds wait) noexcept {
  try {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return NotChecked(std::strerror(errno));
    config::TUniqueFd ours(fds[0]), theirs(fds[1]);
    if (theirs.Get() == 1)  // dup2 onto itself would keep close-on-exec set
      theirs.Reset(::fcntl(theirs.Get(), F_DUPFD_CLOEXEC, 3));
    config::TChildStart start;
    start.Argv = {hostExecutable.string(), "--check-ini", library, iniPath};
    start.NullInput = true;
    start.Descriptors = {{theirs.Get(), 1}};
    start.CloseFrom = 3;
    const pid_t child = config::StartChild(start);
    if (child < 0) return NotChecked(hostExecutable.string() + ": " + std::strerror(errno));
    // The parent's copy of the write end must go before reading: while it is open, the pipe never
    // reports its end and ReadAnswer would run until the deadline.
    theirs.Reset();
    bool timedOut = false;
    const std::string answer =
        ReadAnswer(ours.Get(), std::chrono::steady_clock::now() + wait, timedOut);
    if (timedOut) ::kill(child, SIGKILL);
    ours.Reset();  // a child still writing gets EPIPE instead of waiting for a reader
    int status = 0;
    // Reaps the child so that no zombie stays behind; a signal that interrupts the wait only
    // repeats it.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (timedOut) return NotChecked("the php.ini check did not end in time");
    return ParseIniCheckAnswer(answer);
  } catch (const std::exception& error) {
    return NotChecked(error.what());
  }
}

}  // namespace tarvo::web::php
