#include "web/CompressedFileCache.h"

#include <ctime>

namespace tarvo::web {

bool TCompressedFileCache::TVersion::operator==(const TVersion& o) const {
  return device == o.device && inode == o.inode && size == o.size &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         changed.tv_sec == o.changed.tv_sec && changed.tv_nsec == o.changed.tv_nsec;
}

TCompressedFileCache::TVersion TCompressedFileCache::VersionOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
}

std::shared_ptr<const std::string> TCompressedFileCache::Find(const std::string& path,
                                                              const struct stat& st) {
  std::lock_guard lock(mutex_);
  const auto found = byPath_.find(path);
  if (found == byPath_.end() || !(found->second->version == VersionOf(st))) return nullptr;
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->compressed;
}

void TCompressedFileCache::Store(const std::string& path, const struct stat& st,
                                 std::shared_ptr<const std::string> compressed) {
  if (!compressed || compressed->size() > maxFile_) return;
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  if (st.st_ctim.tv_sec + kSettleSeconds >= now.tv_sec) return;
  std::lock_guard lock(mutex_);
  if (const auto found = byPath_.find(path); found != byPath_.end()) {
    total_ -= found->second->compressed->size();
    entries_.erase(found->second);
    byPath_.erase(found);
  }
  total_ += compressed->size();
  entries_.push_front({path, VersionOf(st), std::move(compressed)});
  byPath_[path] = entries_.begin();
  while (total_ > maxTotal_ && !entries_.empty()) {
    total_ -= entries_.back().compressed->size();
    byPath_.erase(entries_.back().path);
    entries_.pop_back();
  }
}

}  // namespace tarvo::web
