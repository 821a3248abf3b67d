/*
 * Creates a uniquely named directory and deletes it with its owner; an empty path_ means nothing
 * is owned, which is the state a move leaves behind.
 */
#include "TempDir.h"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>
#include <utility>

namespace tarvo::test {

TTempDir::TTempDir(const std::string& prefix) {
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TTempDir::~TTempDir() { Remove(); }

TTempDir::TTempDir(TTempDir&& other) noexcept : path_(std::exchange(other.path_, {})) {}

TTempDir& TTempDir::operator=(TTempDir&& other) noexcept {
  // Without this check, self-assignment would delete the directory being kept.
  if (this != &other) {
    Remove();
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void TTempDir::Remove() noexcept {
  if (path_.empty()) return;
  // With an error code, remove_all reports a failed deletion without throwing.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace tarvo::test
