/*
 * Scans /proc and reads each process's stat line for its state and group, stopping at the first
 * live member.
 */
#include "ProcessGroup.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace tarvo::test {

bool ProcessGroupAlive(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int parent = 0, member = 0;
    // After "12 (sh)", the rest " S 1 12" gives state S, parent 1 and group 12.
    if (std::sscanf(line.c_str() + close + 1, " %c %d %d", &state, &parent, &member) != 3) continue;
    if (member == group && state != 'Z') return true;
  }
  return false;
}

}  // namespace tarvo::test
