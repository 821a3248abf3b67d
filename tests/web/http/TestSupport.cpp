#include "TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace tarvo::web::test {

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << content;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

namespace {

// Inflates as much of a zlib stream as `compressed` holds into `out`; returns inflate's last
// result, and in `left` the bytes not taken (those after the stream's end).
int InflateWhatCame(const std::string& compressed, std::string& out, uInt& left) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return Z_STREAM_ERROR;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char block[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(block);
    z.avail_out = sizeof block;
    result = inflate(&z, Z_SYNC_FLUSH);
    out.append(block, sizeof block - z.avail_out);
    if (z.avail_in == 0 && z.avail_out > 0) break;  // all input taken, the stream goes on
  }
  left = z.avail_in;
  inflateEnd(&z);
  return result;
}

}  // namespace

std::string Inflate(const std::string& compressed) {
  std::string out;
  uInt left = 0;
  EXPECT_EQ(InflateWhatCame(compressed, out, left), Z_STREAM_END) << "broken zlib stream";
  EXPECT_EQ(left, 0u) << "bytes after the end of the zlib stream";
  return out;
}

std::string InflateSoFar(const std::string& compressed) {
  std::string out;
  uInt left = 0;
  InflateWhatCame(compressed, out, left);
  return out;
}

}  // namespace tarvo::web::test
