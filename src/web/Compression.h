// Deflate compression of response bodies (zlib format, RFC 1950), on zlib.
#pragma once

#include <chrono>
#include <condition_variable>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "web/Spool.h"

namespace tarvo::web {

// A zlib call failed; the message is zlib's text for the result code.
class ECompressionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Compresses everything from the source's current position to its end and appends the
// result to `dest`, with deflateInit2(level, Z_DEFLATED, windowBits, memLevel, strategy).
// With (-1, 15, 9, 0) the output is the "deflate" content coding of HTTP/1.1: the zlib
// header 0x78 0x9C, the deflate data and the Adler-32 of the input.
// Throws ECompressionError for any zlib result below 0, std::runtime_error when the
// source can't be read.
void CompressStream(std::istream& source, std::string& dest, int level, int windowBits,
                    int memLevel, int strategy);
void CompressStream(std::string_view source, std::string& dest, int level, int windowBits,
                    int memLevel, int strategy);
// Reads the source from an open file descriptor from its current offset to its end.
void CompressStream(int sourceFd, std::string& dest, int level, int windowBits, int memLevel,
                    int strategy);
// The same into a spool, which moves to a file when the result grows large.
void CompressStream(int sourceFd, TSpool& dest, int level, int windowBits, int memLevel,
                    int strategy);

// One deflate stream fed in parts, as a body that is sent while it is being made: each part
// is flushed (Z_SYNC_FLUSH) so that the receiver can decode everything fed so far at once.
// Throws ECompressionError like CompressStream.
class TDeflateStream {
 public:
  TDeflateStream(int level, int windowBits, int memLevel, int strategy);
  ~TDeflateStream();
  TDeflateStream(const TDeflateStream&) = delete;
  TDeflateStream& operator=(const TDeflateStream&) = delete;
  // The compressed bytes for `data`; valid until the next call.
  std::string_view Flush(std::string_view data);
  // The stream's end (the rest of the data and the Adler-32); valid until the next call.
  std::string_view Finish();

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// A bound on the compressions running at once. Compressing is the one CPU-bound step of
// serving a file, and every connection has a thread of its own: without a bound every busy
// connection would compress at once and crowd everything else on the machine (the clients
// too) off the processors. Shared by the connection threads.
class TCompressionSlots {
 public:
  // `count` slots (at least one); Take waits at most `wait` for one to come free.
  explicit TCompressionSlots(int count = OnePerCore(),
                             std::chrono::milliseconds wait = std::chrono::seconds(2));
  TCompressionSlots(const TCompressionSlots&) = delete;
  TCompressionSlots& operator=(const TCompressionSlots&) = delete;

  static int OnePerCore();

  // A slot taken; gives it back when destroyed. Must not outlive its TCompressionSlots.
  class TSlot {
   public:
    explicit TSlot(TCompressionSlots* owner) : owner_(owner) {}
    TSlot(TSlot&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    TSlot& operator=(TSlot&&) = delete;
    ~TSlot();

   private:
    TCompressionSlots* owner_;
  };

  // A slot, or none when all of them stay busy for the whole wait: the caller then sends its
  // data uncompressed rather than compress beyond the bound.
  std::optional<TSlot> Take();

 private:
  void Give();

  std::mutex mutex_;
  std::condition_variable freed_;
  int free_;
  const std::chrono::milliseconds wait_;
};

}  // namespace tarvo::web
