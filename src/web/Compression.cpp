#include "web/Compression.h"

#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

namespace tarvo::web {
namespace {

constexpr std::size_t kBlock = 64 * 1024;  // input blocks and output growth, 64 KiB

// zlib's state for memory level 9 and a 32 KiB window is about 390 KB in five blocks.
// Allocated and freed for every response, blocks of that size make malloc map and unmap
// memory each time (page faults, and TLB shoot-downs across the connection threads), so
// each thread keeps the blocks of its last run for the next one.
class TBlockCache {
 public:
  ~TBlockCache() {
    for (const auto& block : blocks_) std::free(block.memory);
  }
  void* Take(std::size_t size) {
    for (auto it = blocks_.begin(); it != blocks_.end(); ++it)
      if (it->size == size) {
        void* memory = it->memory;
        blocks_.erase(it);
        return memory;
      }
    return std::malloc(size);
  }
  void Give(void* memory, std::size_t size) {
    if (blocks_.size() >= kMaxBlocks) {
      std::free(memory);
      return;
    }
    blocks_.push_back({memory, size});
  }

 private:
  static constexpr std::size_t kMaxBlocks = 8;
  struct TBlock {
    void* memory;
    std::size_t size;
  };
  std::vector<TBlock> blocks_;
};

thread_local TBlockCache blockCache;

// zlib's allocation hooks; the block size is stored in front of each block.
voidpf CachedAlloc(voidpf, uInt items, uInt size) noexcept {
  const std::size_t bytes = static_cast<std::size_t>(items) * size + sizeof(std::max_align_t);
  void* memory = nullptr;
  try {
    memory = blockCache.Take(bytes);
  } catch (...) {
    return Z_NULL;
  }
  if (!memory) return Z_NULL;
  *static_cast<std::size_t*>(memory) = bytes;
  return static_cast<char*>(memory) + sizeof(std::max_align_t);
}

void CachedFree(voidpf, voidpf address) noexcept {
  void* memory = static_cast<char*>(address) - sizeof(std::max_align_t);
  try {
    blockCache.Give(memory, *static_cast<std::size_t*>(memory));
  } catch (...) {
    std::free(memory);
  }
}

void Check(int result) {
  if (result < 0) throw ECompressionError(zError(result));
}

// Per-thread 64 KiB blocks: the output buffer of a deflate run and the input buffer of a
// file read. Kept per thread, like the zlib state, so that a response costs no large
// allocation.
struct TScratch {
  char output[kBlock];
  char input[kBlock];
};
TScratch& Scratch() {
  thread_local const auto scratch = std::make_unique<TScratch>();
  return *scratch;
}

// One deflate run appending to a sink (a string or a spool): zlib writes into a 64 KiB buffer
// that is appended to the sink whenever it is full, and once more at the end or at a flush.
template <typename TSink>
class TDeflater {
 public:
  TDeflater(TSink& dest, int level, int windowBits, int memLevel, int strategy, char* buffer)
      : dest_(dest), buffer_(buffer) {
    z_.zalloc = CachedAlloc;
    z_.zfree = CachedFree;
    Check(deflateInit2(&z_, level, Z_DEFLATED, windowBits, memLevel, strategy));
    initialised_ = true;
  }
  ~TDeflater() {
    if (initialised_) deflateEnd(&z_);
  }
  TDeflater(const TDeflater&) = delete;
  TDeflater& operator=(const TDeflater&) = delete;

  void Feed(const char* data, std::size_t size) { Run(data, size, Z_NO_FLUSH); }
  // Everything fed so far reaches the sink, decodable up to its last byte (Z_SYNC_FLUSH).
  void Flush(const char* data, std::size_t size) {
    Run(data, size, Z_SYNC_FLUSH);
    Drain();
  }
  void Finish() {
    Run(nullptr, 0, Z_FINISH);
    Drain();
  }

 private:
  // Calls deflate only while there is input (or, for a flush or the end, until zlib has no
  // more to give), with room in the buffer each time, so that zlib always can make progress.
  void Run(const char* data, std::size_t size, int flush) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z_.avail_in = static_cast<uInt>(size);
    if (flush == Z_NO_FLUSH && size == 0) return;  // deflate would report "no progress"
    for (;;) {
      if (z_.next_out == nullptr || z_.avail_out == 0) {
        if (z_.next_out != nullptr) dest_.append(buffer_, kBlock);
        z_.next_out = reinterpret_cast<Bytef*>(buffer_);
        z_.avail_out = static_cast<uInt>(kBlock);
      }
      const int result = deflate(&z_, flush);
      Check(result);
      if (result == Z_STREAM_END) return;
      // Z_SYNC_FLUSH is complete when deflate leaves room in the buffer (zlib's manual).
      if (z_.avail_in == 0 && (flush == Z_NO_FLUSH || (flush == Z_SYNC_FLUSH && z_.avail_out > 0)))
        return;
    }
  }
  void Drain() {
    if (z_.next_out == nullptr) return;
    dest_.append(buffer_, kBlock - z_.avail_out);
    z_.next_out = reinterpret_cast<Bytef*>(buffer_);
    z_.avail_out = static_cast<uInt>(kBlock);
  }

  TSink& dest_;
  char* buffer_;
  z_stream z_{};
  bool initialised_ = false;
};

template <typename TSink>
void CompressFromFd(int sourceFd, TSink& dest, int level, int windowBits, int memLevel,
                    int strategy) {
  TDeflater deflater(dest, level, windowBits, memLevel, strategy, Scratch().output);
  char* const block = Scratch().input;
  for (;;) {
    const ssize_t n = ::read(sourceFd, block, kBlock);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error(std::string("Cannot read the data to compress: ") +
                               std::strerror(errno));
    }
    deflater.Feed(block, static_cast<std::size_t>(n));
  }
  deflater.Finish();
}

}  // namespace

void CompressStream(std::string_view source, std::string& dest, int level, int windowBits,
                    int memLevel, int strategy) {
  TDeflater deflater(dest, level, windowBits, memLevel, strategy, Scratch().output);
  while (!source.empty()) {
    const std::size_t n = std::min(source.size(), kBlock);
    deflater.Feed(source.data(), n);
    source.remove_prefix(n);
  }
  deflater.Finish();
}

void CompressStream(std::istream& source, std::string& dest, int level, int windowBits,
                    int memLevel, int strategy) {
  TDeflater deflater(dest, level, windowBits, memLevel, strategy, Scratch().output);
  std::vector<char> block(kBlock);
  for (;;) {
    source.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto n = static_cast<std::size_t>(source.gcount());
    if (n > 0) deflater.Feed(block.data(), n);
    if (source.eof()) break;
    if (!source) throw std::runtime_error("Cannot read the data to compress");
  }
  deflater.Finish();
}

void CompressStream(int sourceFd, std::string& dest, int level, int windowBits, int memLevel,
                    int strategy) {
  CompressFromFd(sourceFd, dest, level, windowBits, memLevel, strategy);
}

void CompressStream(int sourceFd, TSpool& dest, int level, int windowBits, int memLevel,
                    int strategy) {
  CompressFromFd(sourceFd, dest, level, windowBits, memLevel, strategy);
}

struct TDeflateStream::TState {
  TState(int level, int windowBits, int memLevel, int strategy)
      : buffer(std::make_unique<char[]>(kBlock)),
        deflater(sink, level, windowBits, memLevel, strategy, buffer.get()) {}
  std::string sink;
  // A buffer of its own: the stream lives across calls, while the per-thread scratch
  // blocks are borrowed by every other compression on the thread.
  std::unique_ptr<char[]> buffer;
  TDeflater<std::string> deflater;
};

TDeflateStream::TDeflateStream(int level, int windowBits, int memLevel, int strategy)
    : state_(std::make_unique<TState>(level, windowBits, memLevel, strategy)) {}

TDeflateStream::~TDeflateStream() = default;

std::string_view TDeflateStream::Flush(std::string_view data) {
  state_->sink.clear();
  // A second flush without new data is an error to zlib (Z_BUF_ERROR); there is nothing to send.
  if (data.empty()) return state_->sink;
  state_->deflater.Flush(data.data(), data.size());
  return state_->sink;
}

std::string_view TDeflateStream::Finish() {
  state_->sink.clear();
  state_->deflater.Finish();
  return state_->sink;
}

TCompressionSlots::TCompressionSlots(int count, std::chrono::milliseconds wait)
    : free_(std::max(count, 1)), wait_(wait) {}

int TCompressionSlots::OnePerCore() {
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

TCompressionSlots::TSlot::~TSlot() {
  if (owner_) owner_->Give();
}

std::optional<TCompressionSlots::TSlot> TCompressionSlots::Take() {
  std::unique_lock lock(mutex_);
  if (!freed_.wait_for(lock, wait_, [this] { return free_ > 0; })) return std::nullopt;
  --free_;
  return std::optional<TSlot>(std::in_place, this);
}

void TCompressionSlots::Give() {
  {
    std::lock_guard lock(mutex_);
    ++free_;
  }
  freed_.notify_one();
}

}  // namespace tarvo::web
