// Deflate compression of response bodies (zlib format, RFC 1950), on zlib.
#pragma once

#include <istream>
#include <stdexcept>
#include <string>
#include <string_view>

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

}  // namespace tarvo::web
