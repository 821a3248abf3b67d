// Whether a process group still has a live member: what a test checks after stopping a program
// that started children of its own.
#pragma once

#include <sys/types.h>

namespace tarvo::test {

// True while a process of group `group` runs. A zombie whose parent has not reaped it yet still
// counts for kill(-group, 0), so each process's own state in /proc is read instead.
bool ProcessGroupAlive(pid_t group);

}  // namespace tarvo::test
