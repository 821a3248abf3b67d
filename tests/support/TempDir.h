// A fresh folder under the system's temporary folder, removed with the object that made it.
#pragma once

#include <filesystem>
#include <string>

namespace tarvo::test {

// Owns one folder: made empty on construction, removed (with all it holds) on destruction.
// Moving hands the folder on; copies are not allowed, so only one object ever removes it.
class TTempDir {
 public:
  explicit TTempDir(const std::string& prefix = "tarvo-test");
  ~TTempDir();
  TTempDir(TTempDir&& other) noexcept;
  TTempDir& operator=(TTempDir&& other) noexcept;
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;

  const std::filesystem::path& Path() const { return path_; }

 private:
  void Remove() noexcept;
  std::filesystem::path path_;
};

}  // namespace tarvo::test
