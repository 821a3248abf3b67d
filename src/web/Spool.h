// Bytes held once: in memory up to a threshold, beyond it in a private temporary file.
//
// Request bodies and large script output pass through here, so that a 100 MB upload or page
// costs the server a file on disk instead of 100 MB of memory. The file is made with mode
// 0600 and no name in any folder (or its name removed at once), so no other user can open
// it, and it disappears with its last descriptor. The descriptor can be handed to another
// process (SCM_RIGHTS), which then reads the bytes without a copy passing through us.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/UniqueFd.h"

namespace tarvo::web {

// Opens a new, empty private temporary file in the system's folder for them ($TMPDIR or
// /tmp) for reading and writing. Throws std::system_error when none can be made.
config::TUniqueFd OpenPrivateTempFile();

class TSpool {
 public:
  static constexpr std::size_t kDefaultThreshold = 1 << 20;  // 1 MiB

  explicit TSpool(std::size_t threshold = kDefaultThreshold) : threshold_(threshold) {}
  // Holds `text` in memory, whatever its size (small bodies, tests).
  TSpool(std::string text) : memory_(std::move(text)), size_(memory_.size()) {}  // NOLINT
  TSpool& operator=(std::string text);
  TSpool(TSpool&&) noexcept = default;
  TSpool& operator=(TSpool&&) noexcept = default;
  // A copy holds the same file (a second descriptor of it): append to one of them only.
  TSpool(const TSpool& other);
  TSpool& operator=(const TSpool& other);

  // Appends; moves everything to the file once the total passes the threshold. Throws
  // std::system_error when the file can't be made or written.
  void append(const char* data, std::size_t size);
  void append(std::string_view data) { append(data.data(), data.size()); }
  // Moves what is held to the file now.
  void Spill();
  // Says that `total` bytes are coming: moves to the file at once when they won't fit in memory.
  void Expect(uint64_t total) {
    if (total > threshold_) Spill();
  }

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool InFile() const { return static_cast<bool>(file_); }
  // The bytes while they are in memory; empty once they are in the file.
  std::string_view Memory() const { return memory_; }
  // The file's descriptor, -1 while in memory. The bytes start at offset 0; read them with
  // pread (the file offset belongs to whoever writes).
  int Fd() const { return file_.Get(); }
  // Reads up to `size` bytes from `offset` wherever they are; returns the count (0 at the end).
  std::size_t ReadAt(uint64_t offset, char* to, std::size_t size) const;
  // The whole content as text (reads the file when there is one).
  std::string Text() const;
  // Gives up the file (for a new owner) or the memory; the spool is empty afterwards.
  config::TUniqueFd TakeFile();
  std::string TakeMemory();

 private:
  std::string memory_;
  config::TUniqueFd file_;
  uint64_t size_ = 0;
  std::size_t threshold_ = kDefaultThreshold;
};

}  // namespace tarvo::web
