// Starting another program: the one way this program starts a child process.
//
// The child starts with no signal blocked and every signal at its default action, whatever the
// calling thread blocks or ignores (a thread that blocks SIGTERM for a signal pipe, or a SIGCHLD
// ignored somewhere, must not reach the child: programs that wait for their own children or
// react to signals rely on the defaults).
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace tarvo::config {

struct TChildStart {
  // The program and its arguments; Argv[0] names the program.
  std::vector<std::string> Argv;
  // Looks a program name without '/' up in PATH (posix_spawnp) instead of taking it as a path.
  bool SearchPath = false;
  // Standard input reads /dev/null.
  bool NullInput = false;
  // {descriptor of this process, descriptor in the child}, duplicated in this order after
  // standard input was set.
  std::vector<std::pair<int, int>> Descriptors;
  // Closes every descriptor from this one up in the child, after the duplications; -1: none
  // (descriptors without close-on-exec are then inherited).
  int CloseFrom = -1;
};

// Starts the child and returns its process id, which the caller waits for; -1 with errno set
// when it could not be started (no such program, no permission, no resources).
pid_t StartChild(const TChildStart& start);

}  // namespace tarvo::config
