/*
 * Holds compressed copies in a list ordered by last use, with a hash map from file to list node.
 * Store adds at the front and evicts from the back until the estimated total fits; Find moves a
 * hit to the front. One mutex guards list, map and total, which must change together; Erase relies
 * on its caller holding it.
 */
#include "web/CompressedFileCache.h"

#include <ctime>

namespace tarvo::web {
namespace {

std::chrono::nanoseconds Since(const timespec& time) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  // The nanosecond part may be negative and the sum still holds: from 10.9 s to 12.1 s is 2 s
  // minus 0.8 s, so 1.2 s.
  return std::chrono::seconds(now.tv_sec - time.tv_sec) +
         std::chrono::nanoseconds(now.tv_nsec - time.tv_nsec);
}

}  // namespace

bool TCompressedFileCache::TVersion::operator==(const TVersion& o) const {
  return size == o.size && modified.tv_sec == o.modified.tv_sec &&
         modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
         changed.tv_nsec == o.changed.tv_nsec;
}

TCompressedFileCache::TVersion TCompressedFileCache::VersionOf(const struct stat& st) {
  return {st.st_size, st.st_mtim, st.st_ctim};
}

std::size_t TCompressedFileCache::Cost(const TEntry& entry) {
  // List node: two links and the entry. Map node: a link, the key, the iterator and the
  // cached hash, plus its bucket. Shared string: the string and its control block.
  constexpr std::size_t kNodes = 2 * sizeof(void*) + sizeof(TEntry) + 2 * sizeof(void*) +
                                 sizeof(TKey) + sizeof(std::list<TEntry>::iterator) +
                                 sizeof(std::size_t);
  constexpr std::size_t kString = sizeof(std::string) + 2 * sizeof(long) + sizeof(void*);
  return kNodes + kString + entry.compressed->capacity();
}

std::shared_ptr<const std::string> TCompressedFileCache::Find(const struct stat& st) {
  std::lock_guard lock(mutex_);
  const auto found = byFile_.find(KeyOf(st));
  // An outdated entry stays, still counted, until Store replaces it or it is evicted.
  if (found == byFile_.end() || !(found->second->version == VersionOf(st))) return nullptr;
  // Splicing relinks the node without copying, so the iterator in the map stays valid.
  entries_.splice(entries_.begin(), entries_, found->second);
  return found->second->compressed;
}

void TCompressedFileCache::Erase(std::list<TEntry>::iterator entry) {
  // The list node goes last, because the cost and the map key are read from it.
  total_ -= Cost(*entry);
  byFile_.erase(entry->key);
  entries_.erase(entry);
}

void TCompressedFileCache::Store(const struct stat& st,
                                 std::shared_ptr<const std::string> compressed) {
  if (!compressed || compressed->size() > maxFile_) return;
  if (Since(st.st_ctim) < settle_) return;
  std::lock_guard lock(mutex_);
  if (const auto found = byFile_.find(KeyOf(st)); found != byFile_.end()) Erase(found->second);
  entries_.push_front({KeyOf(st), VersionOf(st), std::move(compressed)});
  byFile_[entries_.front().key] = entries_.begin();
  // A copy that alone exceeds the bound evicts everything, itself included.
  total_ += Cost(entries_.front());
  while (total_ > maxTotal_ && !entries_.empty()) Erase(std::prev(entries_.end()));
}

std::size_t TCompressedFileCache::Count() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::size_t TCompressedFileCache::Bytes() const {
  std::lock_guard lock(mutex_);
  return total_;
}

}  // namespace tarvo::web
