// Deflate-compressed copies of recently served static files, so that a page's style sheets
// and scripts are not compressed again for every request while they stay unchanged.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvo::web {

class TCompressedFileCache {
 public:
  static constexpr std::chrono::milliseconds kSettle{2000};

  // Bounds: everything the cache holds (the copies, their keys and its own bookkeeping), and
  // the largest copy kept. A file changed less than `settle` ago is not kept: file times
  // advance in clock ticks of a few milliseconds, so two writes within one tick could leave
  // the same times behind.
  TCompressedFileCache(std::size_t maxTotalBytes, std::size_t maxFileBytes,
                       std::chrono::milliseconds settle = kSettle)
      : maxTotal_(maxTotalBytes), maxFile_(maxFileBytes), settle_(settle) {}

  // The compressed copy of the file whose fstat(2) gave `st`, or null. Copies are kept per
  // file (device and inode), however the request spelled its path, and count only while size,
  // modification and change time are all the same: any write to the file changes its change
  // time (nanoseconds on current file systems).
  std::shared_ptr<const std::string> Find(const struct stat& st);
  // Keeps `compressed` for the file, dropping the least recently used copies beyond the bound.
  void Store(const struct stat& st, std::shared_ptr<const std::string> compressed);

  std::size_t Count() const;
  // What the cache holds now, in bytes, as counted against maxTotalBytes.
  std::size_t Bytes() const;

 private:
  struct TKey {
    dev_t device;
    ino_t inode;
    bool operator==(const TKey& o) const { return device == o.device && inode == o.inode; }
  };
  struct TKeyHash {
    std::size_t operator()(const TKey& key) const noexcept {
      return std::hash<ino_t>()(key.inode) * 31 + std::hash<dev_t>()(key.device);
    }
  };
  struct TVersion {
    off_t size;
    timespec modified;
    timespec changed;
    bool operator==(const TVersion& o) const;
  };
  struct TEntry {
    TKey key;
    TVersion version;
    std::shared_ptr<const std::string> compressed;
  };
  static TKey KeyOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }
  static TVersion VersionOf(const struct stat& st);
  // An entry's share of the bound: the copy, and an estimate of the list and map nodes, the
  // key and the shared string's control block around it.
  static std::size_t Cost(const TEntry& entry);
  void Erase(std::list<TEntry>::iterator entry);

  mutable std::mutex mutex_;
  std::list<TEntry> entries_;  // most recently used first
  std::unordered_map<TKey, std::list<TEntry>::iterator, TKeyHash> byFile_;
  std::size_t total_ = 0;
  const std::size_t maxTotal_;
  const std::size_t maxFile_;
  const std::chrono::milliseconds settle_;
};

}  // namespace tarvo::web
