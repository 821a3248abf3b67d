// Small helpers of the configuration tests: whole-file access, and a
// child process in which writing files fails.
#pragma once

#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <string_view>

#include "TempDir.h"

namespace tarvo::config::test {

// A fresh folder removed with the object (shared by every test folder).
using tarvo::test::TTempDir;

inline void WriteBytes(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string ReadBytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// How a write is made to fail.
enum class TRefusal {
  ReadOnlyDirectory,  // no new file may be made in the directory
  FileSizeLimit,      // files can be made but not grow past a few bytes (a full disk)
  ReadOnlyFile,       // the file may not be written, though the directory would take a new one
};

// Runs write() in a child process in which writes into dir fail the given way, and returns
// the message of the exception it threw: "" when it threw none, "<child died>" when the child
// did not end normally (a destructor that threw, a crash). ReadOnlyFile makes file read-only.
inline std::string MessageOfRefusedWrite(const std::filesystem::path& dir, TRefusal how,
                                         const std::function<void()>& write,
                                         const std::filesystem::path& file = {}) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    if (how == TRefusal::ReadOnlyDirectory || how == TRefusal::ReadOnlyFile) {
      if (how == TRefusal::ReadOnlyFile) {
        chmod(file.c_str(), 0444);
        chmod(dir.c_str(), 0777);  // "nobody" below may make files here, only not write file
      } else {
        chmod(dir.c_str(), 0555);
      }
      // root writes anywhere: drop to "nobody", to whom the modes above apply.
      if (geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(3);
    } else {
      signal(SIGXFSZ, SIG_IGN);  // the write then fails with EFBIG
      rlimit limit{};
      getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = 10;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    std::string message;
    try {
      write();
    } catch (const std::exception& e) {
      message = e.what();
    }
    if (::write(fds[1], message.data(), message.size()) < 0) _exit(4);
    _exit(0);
  }
  close(fds[1]);
  std::string message;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  chmod(dir.c_str(), 0700);
  if (how == TRefusal::ReadOnlyFile) chmod(file.c_str(), 0600);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child died>";
  return message;
}

// Names of the entries in dir, sorted: shows that no temporary file was left behind.
inline std::string EntriesOf(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string joined;
  for (const auto& name : names) joined += name + " ";
  return joined;
}

}  // namespace tarvo::config::test
