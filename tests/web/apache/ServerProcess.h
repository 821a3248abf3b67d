// A server program run as a child in a process group of its own, its output written to a file,
// so that a test can end it with everything it started and tell that nothing of it is left.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::web::test {

class TServerProcess {
 public:
  TServerProcess() = default;
  // Stops the program if it still runs.
  ~TServerProcess();
  TServerProcess(const TServerProcess&) = delete;
  TServerProcess& operator=(const TServerProcess&) = delete;

  // Starts argv[0] (a path) with `argv`, standard input from /dev/null, standard output and
  // error appended to `log`, and the variables named in `unset` taken out of its environment.
  // Throws std::runtime_error when the program cannot be started.
  void Start(const std::vector<std::string>& argv, const std::filesystem::path& log,
             const std::vector<std::string>& unset = {});
  // True while the program itself (the group's leader) has not ended.
  bool Running();
  // SIGTERM to the whole group, `grace` for it to end, then SIGKILL; waits for the leader.
  // True when no process of the group is left afterwards.
  bool Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // What the program wrote so far.
  std::string Output() const;
  pid_t Pid() const { return pid_; }

 private:
  // True while any process of the group other than a zombie exists.
  bool GroupAlive() const;

  pid_t pid_ = -1;
  bool reaped_ = true;
  std::filesystem::path log_;
};

}  // namespace tarvo::web::test
