// HTTP/1.1 on an accepted connection: read and check a request, hand it to the handler, write
// the answer; then close (every answer carries "Connection: close"), or, with persistent
// connections on, wait for the client's next request on the same connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "web/ConnectionContext.h"
#include "net/ConnectionStream.h"
#include "web/HttpTypes.h"

namespace tarvo::web {

// The transport connections are served over (src/net).
using net::IConnectionStream;

// Bounds of one request. Every read waits at most ReadTimeout for the next byte; the whole
// header must arrive within HeaderTimeout, extended by a second for every HeaderMinRate bytes
// received up to HeaderTimeoutMax (Apache's mod_reqtimeout default: 20-40 s at 500 bytes/s),
// and the whole request within RequestTimeout; a body
// must keep a minimum rate: at least MinBodyBytes (or what is still missing, when less) in
// every BodyRateWindow. Each failure is answered 408.
struct THttpLimits {
  std::size_t MaxRequestLine = 8 * 1024;        // request target beyond this: 414
  std::size_t MaxHeaderBytes = 32 * 1024;       // request line and fields beyond this: 431
  uint64_t MaxBodyBytes = 10ull * 1024 * 1024;  // body beyond this: 413
  // A body beyond this is held in a private temporary file instead of memory.
  std::size_t BodyMemoryBytes = TSpool::kDefaultThreshold;
  std::chrono::milliseconds ReadTimeout{30'000};
  std::chrono::milliseconds HeaderTimeout{20'000};
  uint32_t HeaderMinRate = 500;                        // bytes per second of extension
  std::chrono::milliseconds HeaderTimeoutMax{40'000};  // the extended head's bound
  std::chrono::milliseconds RequestTimeout{600'000};
  uint64_t MinBodyBytes = 1024;
  std::chrono::milliseconds BodyRateWindow{30'000};
  std::chrono::milliseconds WriteTimeout{60'000};
};

// Persistent connections (RFC 9112, section 9.3). Off: one request per connection. On: an
// HTTP/1.1 connection stays open after a complete answer unless the client asked to close it;
// HTTP/1.0 clients, error answers (a request that could not be read whole, a handler that
// threw) and answers whose length the client cannot tell close it as before.
struct TKeepAlive {
  bool Enabled = false;
  // The longest wait for the next request to begin; a client silent for longer is let go.
  std::chrono::milliseconds IdleTimeout{5'000};
  // Requests one connection carries; the answer to the last says "Connection: close".
  int MaxRequests = 100;
};

using TOnCommandGet = std::function<void(TIdContext&, TIdHTTPRequestInfo&, TIdHTTPResponseInfo&)>;

// Reads one request from `stream`, calls `handler` for it (whatever its method), writes the
// answer (or, when the handler wrote its header itself through the response's Connection, ends
// the body it streamed). The time-outs are set on the context's socket, which lies below
// `stream`. Errors of the request become their status (400, 408, 413, 414, 431); an exception
// from the handler becomes 500 with its message as the body. A peer that closes or stays silent
// before sending anything gets no answer. Never throws.
void ServeHttpExchange(IConnectionStream& stream, TConnectionContext& context,
                       const THttpLimits& limits, const TOnCommandGet& handler) noexcept;

// Serves requests on the connection as ServeHttpExchange does, one after another while
// `keepAlive` lets the connection stay open; a streamed answer on a kept connection is sent
// chunked. `stopping` (may be empty) is asked between requests: true ends the connection.
// Never throws.
void ServeHttpConnection(IConnectionStream& stream, TConnectionContext& context,
                         const THttpLimits& limits, const TKeepAlive& keepAlive,
                         const TOnCommandGet& handler,
                         const std::function<bool()>& stopping) noexcept;

// Decodes %XX escapes (RFC 3986, section 2.1); a '%' not followed by two hex digits stays as
// it is. "+" is not a space in a path.
std::string PercentDecode(std::string_view text);

// Splits a request target into its percent-decoded path and the raw query after '?'.
// An absolute-form target (RFC 9112, section 3.2.2) yields its path.
void SplitRequestTarget(std::string_view target, std::string& document, std::string& query);

// The header block of an answer: status line, "Connection: close" (or "keep-alive" when the
// response's CloseConnection is false), the set fields, the custom headers, one Set-Cookie per
// cookie, the blank line. `contentLength` is written as Content-Length unless it is negative
// (a streamed body: ended by the close, or chunked on a connection that stays open). Line breaks
// inside values are replaced by spaces so that no value can start a header line of its own.
std::string BuildResponseHeader(const TIdHTTPResponseInfo& response, int64_t contentLength);

}  // namespace tarvo::web
