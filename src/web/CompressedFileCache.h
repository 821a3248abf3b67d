// Deflate-compressed copies of recently served static files, so that a page's style sheets
// and scripts are not compressed again for every request while they stay unchanged.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvo::web {

class TCompressedFileCache {
 public:
  // Bounds: the total size of the compressed copies kept, and the largest copy kept.
  TCompressedFileCache(std::size_t maxTotalBytes, std::size_t maxFileBytes)
      : maxTotal_(maxTotalBytes), maxFile_(maxFileBytes) {}

  // The compressed copy of the file at `path` whose fstat(2) gave `st`, or null. A copy
  // counts only while device, inode, size, modification and change time are all the same:
  // any write to the file changes its change time (nanoseconds on current file systems).
  std::shared_ptr<const std::string> Find(const std::string& path, const struct stat& st);
  // Keeps `compressed` for the file, dropping the least recently used copies beyond the bound.
  // A file changed in the last kSettleTime is not kept: file times advance in clock ticks of
  // a few milliseconds, so two writes within one tick could leave the same times behind.
  void Store(const std::string& path, const struct stat& st,
             std::shared_ptr<const std::string> compressed);

 private:
  struct TVersion {
    dev_t device;
    ino_t inode;
    off_t size;
    timespec modified;
    timespec changed;
    bool operator==(const TVersion& o) const;
  };
  struct TEntry {
    std::string path;
    TVersion version;
    std::shared_ptr<const std::string> compressed;
  };
  static TVersion VersionOf(const struct stat& st);
  static constexpr int kSettleSeconds = 2;

  std::mutex mutex_;
  std::list<TEntry> entries_;  // most recently used first
  std::unordered_map<std::string, std::list<TEntry>::iterator> byPath_;
  std::size_t total_ = 0;
  const std::size_t maxTotal_;
  const std::size_t maxFile_;
};

}  // namespace tarvo::web
