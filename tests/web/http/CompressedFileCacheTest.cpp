// The cache of compressed static files: kept per file, not per spelling of its path, and
// bounded by everything it holds.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "TestSupport.h"
#include "web/CompressedFileCache.h"

namespace tarvo::web {
namespace {

struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Thousands of spellings of one small file ("//", "./" runs, a hard link) once grew the
// server by tens of megabytes and compressed the file again for each.
TEST(CompressedFileCache, OneCopyPerFileHoweverItsPathIsSpelled) {
  test::TTempDir dir;
  const std::string folder = dir.Path().string();
  test::WriteFile(folder + "/style.css", "p { color: red; }");
  ASSERT_EQ(::link((folder + "/style.css").c_str(), (folder + "/linked.css").c_str()), 0);
  TCompressedFileCache cache(1 << 20, 1 << 20, std::chrono::milliseconds(0));

  const auto copy = std::make_shared<const std::string>("compressed");
  cache.Store(StatOf(folder + "/style.css"), copy);
  for (const char* spelling :
       {"/style.css", "//style.css", "/./style.css", "/.//./style.css", "/linked.css"}) {
    EXPECT_EQ(cache.Find(StatOf(folder + spelling)), copy) << spelling;
  }
  // Stored again through another name: it replaces the copy rather than adding one.
  const auto again = std::make_shared<const std::string>("compressed again");
  cache.Store(StatOf(folder + "/linked.css"), again);
  EXPECT_EQ(cache.Count(), 1u);
  EXPECT_EQ(cache.Find(StatOf(folder + "/style.css")), again);

  // A write to the file (same size) is a new version: the old copy no longer counts.
  test::WriteFile(folder + "/style.css", "p { color: RED; }");
  EXPECT_EQ(cache.Find(StatOf(folder + "//style.css")), nullptr);
}

// Tiny copies of many files: the keys and the bookkeeping count against the bound too, not
// only the compressed bytes.
TEST(CompressedFileCache, TheBoundCountsKeysAndBookkeeping) {
  constexpr std::size_t kBound = 64 * 1024;
  TCompressedFileCache cache(kBound, kBound);
  struct stat st {};  // changed long ago (at the epoch): settled
  st.st_dev = 7;
  const auto tiny = std::make_shared<const std::string>("x");
  for (int i = 1; i <= 5000; ++i) {
    st.st_ino = static_cast<ino_t>(i);
    cache.Store(st, tiny);
  }
  EXPECT_LE(cache.Bytes(), kBound);
  // Each entry holds at least its key (device and inode) and its copy.
  EXPECT_LE(cache.Count() * (sizeof(dev_t) + sizeof(ino_t) + tiny->size()), kBound)
      << cache.Count() << " entries";
  EXPECT_NE(cache.Find(st), nullptr) << "the most recent copy is kept";
  st.st_ino = 1;
  EXPECT_EQ(cache.Find(st), nullptr) << "the oldest copy went first";

  // A copy above the largest kept is not kept at all.
  st.st_ino = 9999;
  cache.Store(st, std::make_shared<const std::string>(kBound + 1, 'z'));
  EXPECT_EQ(cache.Find(st), nullptr);
}

}  // namespace
}  // namespace tarvo::web
