/*
 * Forks a child whose standard output and error share one pipe, then watches that pipe and the
 * child's exit in short steps. WaitForOutput and Wait both read through Drain into output_, so
 * text that arrives while waiting for the exit is kept for a later search. The exit status is
 * stored in status_ once waitpid has reaped the child, because it can be fetched only once. The
 * free functions find processes through /proc and pick a port.
 */
#include "Program.h"
#include "ProcessGroup.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace tarvo::reliability {

using Clock = std::chrono::steady_clock;

TProgram::TProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env) {
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    for (const auto& [name, value] : env) {
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::setpgid(pid_, pid_);  // also here, so that the group exists before fork returns in both
  ::close(pipeFds[1]);
  out_ = pipeFds[0];
}

TProgram::~TProgram() {
  // The negative pid addresses the whole group, so children that outlived the program are killed
  // too.
  if (GroupAlive()) ::kill(-pid_, SIGKILL);
  if (!status_) Wait(std::chrono::seconds(10));
  ::close(out_);
}

void TProgram::Drain(std::chrono::milliseconds wait) {
  pollfd p{out_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return;
  char block[4096];
  const ssize_t n = ::read(out_, block, sizeof block);
  if (n > 0) output_.append(block, static_cast<std::size_t>(n));
}

bool TProgram::WaitForOutput(const std::string& text, std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  // Text collected earlier counts, so a match succeeds even with a wait of zero.
  while (output_.find(text) == std::string::npos) {
    if (Clock::now() >= until) return false;
    Drain(std::chrono::milliseconds(50));
  }
  return true;
}

void TProgram::Signal(int signal) { ::kill(pid_, signal); }

std::optional<int> TProgram::Wait(std::chrono::milliseconds wait) {
  const auto until = Clock::now() + wait;
  while (!status_) {
    int status = 0;
    const pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 is stored as 3, death by SIGKILL as -9.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
      break;
    }
    // waitpid gives 0 while the child runs; an error or the deadline leaves status_ empty.
    if (r < 0 || Clock::now() >= until) break;
    Drain(std::chrono::milliseconds(20));  // keep the pipe from filling
  }
  return status_;
}

bool TProgram::GroupAlive() const { return tarvo::test::ProcessGroupAlive(pid_); }

std::vector<pid_t> ProcessesOf(const std::filesystem::path& exe) {
  std::vector<pid_t> found;
  const auto wanted = std::filesystem::weakly_canonical(exe);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(entry.path() / "exe", ec);
    // The link cannot be read when the process has just ended or access is denied; such entries
    // are skipped.
    if (ec || target != wanted) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    // The command name may itself hold ")", so the last one counts: in "7 (a) b) Z 1" the state is
    // two characters after it.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') continue;
    found.push_back(std::stoi(name));
  }
  return found;
}

uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays 0, which makes bind choose a free port; getsockname then reads it back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace tarvo::reliability
