/*
 * Turns a TChildStart into one posix_spawn call: the argument list, file actions and signal
 * attributes are built first and released once the spawn has returned.
 */
#include "config/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace tarvo::config {

pid_t StartChild(const TChildStart& start) {
  if (start.Argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  // The pointers borrow the strings in start, which outlive the spawn call; the null entry ends
  // the list.
  std::vector<char*> argv;
  for (const std::string& arg : start.Argv) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (start.NullInput) posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  for (const auto& [ours, theirs] : start.Descriptors)
    posix_spawn_file_actions_adddup2(&actions, ours, theirs);
  // File actions run in the order they were added, so closing last keeps the source descriptors
  // open for the duplications.
  if (start.CloseFrom >= 0) posix_spawn_file_actions_addclosefrom_np(&actions, start.CloseFrom);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  const int spawned =
      start.SearchPath ? ::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ)
                       : ::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    // posix_spawn returns its error number instead of setting errno; copying it after the destroy
    // calls keeps them from overwriting it.
    errno = spawned;
    return -1;
  }
  return pid;
}

}  // namespace tarvo::config
