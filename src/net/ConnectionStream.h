// The byte stream one HTTP connection is served over, and the slot through which a
// transport such as TLS wraps an accepted socket.
//
// The HTTP session only ever talks to an IConnectionStream: plain connections use the
// accepted TTimedSocket itself; a TLS handler returns a stream of its own that reads and
// writes through the socket (the socket's time-outs then bound the handshake and every
// record read as well).
#pragma once

#include <sys/uio.h>

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace tarvo::net {

class TTimedSocket;

class IConnectionStream {
 public:
  virtual ~IConnectionStream() = default;
  // Reads at least one byte into [data, data + size) and returns the count; returns 0 at
  // the end of the stream. Fails with a time-out when the socket's read time-out expires.
  virtual std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) = 0;
  // Writes every byte of `buffers`, or fails. `more` says that further data follows at once
  // (the stream may hold back a small packet, as MSG_MORE does).
  virtual void Write(std::span<const iovec> buffers, bool more, boost::system::error_code& ec) = 0;
  // Writes `length` bytes of the open file `fd` from `offset`. This default reads the file in
  // 64 KiB blocks and passes them to Write; a plain socket uses sendfile(2).
  virtual void SendFile(int fd, int64_t offset, int64_t length, boost::system::error_code& ec);
  // Ends the sending side cleanly (a TLS close_notify; a plain socket needs nothing).
  virtual void ShutdownSend(boost::system::error_code& ec) { ec = {}; }
  // Says that the writes from here on are the last ones and ShutdownSend follows them at once:
  // the stream may then hold them back until ShutdownSend (a TLS answer and its close_notify
  // leave in one segment). A plain socket sends as before.
  virtual void ShutdownFollows() {}
};

// Installed as TIdHTTPServer::IOHandler to put a transport between the socket and HTTP.
class IServerIOHandler {
 public:
  virtual ~IServerIOHandler() = default;
  // Called by TIdHTTPServer::SetActive(true) on the calling thread before the port is bound
  // (for TLS: loads certificate and key and builds the context all connections share).
  // Throws to keep the server from starting.
  virtual void Init() {}
  // Called on the connection's thread right after accept, before OnConnect. Performs the
  // handshake over `socket` (reads are bounded by the socket's time-outs) and returns the
  // stream the HTTP session uses; the stream may keep a reference to `socket`, which
  // outlives it. Throws to refuse the connection: it is then closed without an answer.
  virtual std::unique_ptr<IConnectionStream> Open(TTimedSocket& socket) = 0;
  // True when the streams made here are encrypted (TIdContext::IsTLS).
  virtual bool IsTLS() const { return true; }
};

}  // namespace tarvo::net
