/*
 * Forks a program with pipes on its standard input and one output stream, and turns what it writes
 * into lines. Bytes from the pipe gather in buffer_; ReadLine cuts them at each newline and keeps
 * a copy in lines_. status_ stays empty until Wait has reaped the child, and Signal, Wait and the
 * destructor go by it.
 */
#include "ProcessSupport.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

namespace tarvo::app::test {

TChild::TChild(std::vector<std::string> argv, std::map<std::string, std::string> env, int readFd) {
  int inPipe[2], outPipe[2];
  // O_CLOEXEC drops the original ends at execv while the dup2 copies stay open. Otherwise the
  // child would hold the write end of its own input and never see it end.
  if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(inPipe[0], 0);
    ::dup2(outPipe[1], readFd);
    // Runs after the fork, so the test's own environment is unchanged.
    for (const auto& [name, value] : env) {
      if (value.empty())
        ::unsetenv(name.c_str());
      else
        ::setenv(name.c_str(), value.c_str(), 1);
    }
    std::vector<char*> args;
    for (auto& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    ::execv(args[0], args.data());
    ::_exit(127);
  }
  ::close(inPipe[0]);
  ::close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
}

TChild::~TChild() {
  CloseStdin();
  // -1 also means death by a signal, so status_ is asked again: a child already reaped is not
  // killed.
  if (!status_ && Wait(std::chrono::seconds(10)) == -1 && !status_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(10));
  }
  if (out_ >= 0) ::close(out_);
}

std::optional<std::string> TChild::ReadLine(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    const auto end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      lines_.push_back(line);
      return line;
    }
    // Counted from one deadline, so output arriving in pieces can't stretch the wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t got = ::read(out_, chunk, sizeof(chunk));
    if (got <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<size_t>(got));
  }
}

bool TChild::WaitFor(const std::string& text, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const auto line = ReadLine(left);
    if (!line) return false;
    if (line->find(text) != std::string::npos) return true;
  }
  return false;
}

void TChild::CloseStdin() {
  if (in_ >= 0) ::close(in_);
  in_ = -1;
}

void TChild::Signal(int signal) {
  // Once reaped, the pid may belong to another process.
  if (!status_) ::kill(pid_, signal);
}

int TChild::Wait(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!status_) {
    int status = 0;
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // Kept because a child can be reaped only once: exit code 3 gives 3, a signal -1, and later
      // calls return it at once.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return *status_;
}

int RunToEnd(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::string* output) {
  TChild child(std::move(argv), std::move(env));
  child.CloseStdin();
  // Emptying the pipe before Wait keeps a child with much output from blocking on a full one.
  while (child.ReadLine(std::chrono::seconds(30))) {
  }
  if (output)
    for (const auto& line : child.Lines()) *output += line + "\n";
  return child.Wait();
}

}  // namespace tarvo::app::test
