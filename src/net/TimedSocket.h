// An accepted TCP socket whose every read and write is bounded in time.
//
// The descriptor is non-blocking; a call that would block waits in poll(2) for at most
// the time left. Reads have an idle time-out (the longest wait for any byte) and an
// overall deadline (e.g. for the whole request header); writes have an idle time-out.
// Another thread may call Shutdown() to end every wait at once (used when the server stops).
#pragma once

#include <chrono>
#include <cstdint>

#include "net/ConnectionStream.h"

namespace tarvo::net {

class TTimedSocket final : public IConnectionStream {
 public:
  using clock = std::chrono::steady_clock;

  // Takes ownership of `fd` and makes it non-blocking unless `nonBlocking` says it is
  // already (accept4 with SOCK_NONBLOCK).
  explicit TTimedSocket(int fd, bool nonBlocking = false);
  ~TTimedSocket() override;
  TTimedSocket(const TTimedSocket&) = delete;
  TTimedSocket& operator=(const TTimedSocket&) = delete;

  int NativeHandle() const { return fd_; }

  void SetReadIdleTimeout(std::chrono::milliseconds timeout) { readIdle_ = timeout; }
  void SetReadDeadline(clock::time_point deadline) { readDeadline_ = deadline; }
  void SetWriteIdleTimeout(std::chrono::milliseconds timeout) { writeIdle_ = timeout; }

  std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) override;
  void Write(std::span<const iovec> buffers, bool more, boost::system::error_code& ec) override;
  void SendFile(int fd, int64_t offset, int64_t length, boost::system::error_code& ec) override;
  // The last writes are held back (MSG_MORE) and ShutdownSend sends them with the FIN, in one
  // segment where they fit, instead of the answer's segment and a FIN of its own.
  void ShutdownFollows() override { lastWrites_ = true; }
  void ShutdownSend(boost::system::error_code& ec) override;

  // Reads and drops whatever the peer still sends, for at most `limit` and `maxBytes`, after
  // the sending side was shut: closing a socket with unread data would reset the connection
  // and could destroy the answer before the client read it (RFC 9112, section 9.6).
  void DrainBeforeClose(std::chrono::milliseconds limit, std::size_t maxBytes);
  // Shuts both directions; safe from any thread while the descriptor is open.
  void Shutdown();
  // Sends FIN after the answer.
  void ShutdownWrite();

 private:
  // Waits for `events` for at most the time left; false with ec set on time-out or failure.
  bool Wait(short events, clock::time_point deadline, boost::system::error_code& ec);

  int fd_;
  std::chrono::milliseconds readIdle_{30000};
  clock::time_point readDeadline_ = clock::time_point::max();
  std::chrono::milliseconds writeIdle_{30000};
  bool lastWrites_ = false;  // ShutdownFollows was called
  bool heldBack_ = false;    // the last write went out with MSG_MORE for that reason
};

}  // namespace tarvo::net
