// A child process with its standard input and output (or error) on pipes, for tests that run
// two copies of a program against each other. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::app::test {

class TChild {
 public:
  // Starts argv[0] with the environment changes applied (an empty value removes the variable).
  // The child's `readFd` (1 or 2) is read by ReadLine; the other stream is left alone.
  TChild(std::vector<std::string> argv, std::map<std::string, std::string> env, int readFd = 1);
  ~TChild();  // closes stdin, then kills what is still running after a grace period

  // The next line, or nullopt when the stream ended or nothing came within the time.
  std::optional<std::string> ReadLine(std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Reads lines until one contains `text`; false when it never came.
  bool WaitFor(const std::string& text, std::chrono::milliseconds wait = std::chrono::seconds(20));
  // Lines read so far.
  const std::vector<std::string>& Lines() const { return lines_; }
  void CloseStdin();
  void Signal(int signal);
  pid_t Pid() const { return pid_; }
  // The exit code, or -1 when the child did not end within the time (or died by a signal).
  int Wait(std::chrono::milliseconds wait = std::chrono::seconds(30));

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
  std::optional<int> status_;
};

// Runs a program to its end (bounded) and returns its exit code, or -1.
int RunToEnd(std::vector<std::string> argv, std::map<std::string, std::string> env,
             std::string* output = nullptr);

}  // namespace tarvo::app::test
