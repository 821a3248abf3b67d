// The installed program run as a child in a process group of its own, so that a test can tell
// whether anything it started outlived it. Every wait is bounded.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::reliability {

class TProgram {
 public:
  // Starts argv[0] with the environment changes applied (an empty value removes the variable);
  // standard output and error are read together.
  TProgram(std::vector<std::string> argv, const std::map<std::string, std::string>& env);
  // Kills the whole process group if anything of it still runs.
  ~TProgram();
  TProgram(const TProgram&) = delete;
  TProgram& operator=(const TProgram&) = delete;

  pid_t Pid() const { return pid_; }
  // Reads output until it holds `text`; false when it never came within `wait`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds wait);
  const std::string& Output() const { return output_; }
  void Signal(int signal);
  // The exit status when the program ended within `wait` (-signal when a signal ended it).
  std::optional<int> Wait(std::chrono::milliseconds wait);
  // True while any process of the program's group is alive.
  bool GroupAlive() const;

 private:
  void Drain(std::chrono::milliseconds wait);

  pid_t pid_ = -1;
  int out_ = -1;
  std::string output_;
  std::optional<int> status_;
};

// Processes (other than zombies) whose executable is `exe`.
std::vector<pid_t> ProcessesOf(const std::filesystem::path& exe);

// A TCP port that was free on 127.0.0.1 a moment ago.
uint16_t FreePort();

}  // namespace tarvo::reliability
