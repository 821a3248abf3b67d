/*
 * Sends and receives on a non-blocking socket with bounded waits. Reads and writes try the system
 * call first and go to Wait, which polls, only when the call would block; after a successful wait
 * they try again. Errors are reported through the ec argument and not thrown. SendFile lets the
 * kernel copy the file and falls back to the base class's loop of pread and Write where that is
 * not supported. Writes after ShutdownFollows are held back by the kernel until ShutdownSend
 * releases them.
 */
#include "net/TimedSocket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <cerrno>
#include <memory>
#include <vector>

namespace tarvo::net {
namespace {

using boost::system::error_code;

// Has to be called right after the failing call, before another one changes errno.
error_code LastError() { return error_code(errno, boost::system::system_category()); }

}  // namespace

void IConnectionStream::SendFile(int fd, int64_t offset, int64_t length, error_code& ec) {
  constexpr std::size_t kBlock = 64 * 1024;
  // Uninitialised: every byte sent is read from the file first.
  const auto block = std::make_unique_for_overwrite<char[]>(
      static_cast<std::size_t>(std::clamp<int64_t>(length, 1, kBlock)));
  while (length > 0) {
    // pread takes its offset as an argument and leaves the descriptor's own file position
    // unchanged.
    const ssize_t n = ::pread(fd, block.get(), std::min<int64_t>(length, kBlock), offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = LastError();
      return;
    }
    if (n == 0) {  // the file shrank since its size was taken
      ec = boost::asio::error::eof;
      return;
    }
    const iovec part{block.get(), static_cast<std::size_t>(n)};
    // More is announced until the last block: 100000 bytes go out as 65536 with the flag and 34464
    // without it, if both reads are full.
    Write({&part, 1}, length > n, ec);
    if (ec) return;
    offset += n;
    length -= n;
  }
  ec = {};
}

TTimedSocket::TTimedSocket(int fd, bool nonBlocking) : fd_(fd) {
  if (nonBlocking) return;
  // F_SETFL replaces the whole set of status flags, so the present ones are read first and kept.
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TTimedSocket::~TTimedSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool TTimedSocket::Wait(short events, clock::time_point deadline, error_code& ec) {
  for (;;) {
    const auto now = clock::now();
    if (now >= deadline) {
      ec = boost::asio::error::timed_out;
      return false;
    }
    // Rounded up, since rounding down would make the last fraction of a millisecond a poll of 0
    // that spins. The cap of 60 s keeps the value within int; after a slice without events the
    // loop looks at the clock again.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    pollfd p{fd_, events, 0};
    const int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60'000)));
    if (r > 0) return true;  // readable, writable, or an error the next call reports
    if (r < 0 && errno != EINTR) {
      ec = LastError();
      return false;
    }
  }
}

std::size_t TTimedSocket::ReadSome(void* data, std::size_t size, error_code& ec) {
  for (;;) {
    const ssize_t n = ::recv(fd_, data, size, 0);
    // Zero with no error means that the peer has finished sending, when size is not 0.
    if (n >= 0) {
      ec = {};
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = LastError();
      return 0;
    }
    // The idle limit starts afresh at each wait while the overall deadline stands still; the
    // earlier one counts.
    const auto deadline = std::min(readDeadline_, clock::now() + readIdle_);
    if (!Wait(POLLIN, deadline, ec)) return 0;
  }
}

void TTimedSocket::Write(std::span<const iovec> buffers, bool more, error_code& ec) {
  // A copy, because partial sends move the entries forward and the caller's are const.
  std::vector<iovec> rest(buffers.begin(), buffers.end());
  std::size_t first = 0;
  while (first < rest.size()) {
    // With only empty entries left, sendmsg would return 0 and the loop would make no progress.
    if (rest[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = rest.data() + first;
    msg.msg_iovlen = rest.size() - first;
    // MSG_NOSIGNAL turns a write to a closed connection into an error code instead of a SIGPIPE,
    // which by default ends the process.
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | (more || lastWrites_ ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        ec = LastError();
        return;
      }
      // Each wait gets the full idle limit, so a slow peer that keeps taking data is not cut off.
      if (!Wait(POLLOUT, clock::now() + writeIdle_, ec)) return;
      continue;
    }
    // Spreads the count over the entries: with 100 and 500 bytes and n = 250, the first is used up
    // and the second moves on by 150, leaving 350.
    auto left = static_cast<std::size_t>(n);
    while (left > 0) {
      iovec& v = rest[first];
      const std::size_t used = std::min(left, v.iov_len);
      v.iov_base = static_cast<char*>(v.iov_base) + used;
      v.iov_len -= used;
      left -= used;
      if (v.iov_len == 0) ++first;
    }
  }
  heldBack_ = lastWrites_;
  ec = {};
}

void TTimedSocket::SendFile(int fd, int64_t offset, int64_t length, error_code& ec) {
  heldBack_ = false;  // sendfile sends at once
  // sendfile advances pos by what it sent, so the fallback below can go on from there with the
  // remaining length.
  off_t pos = offset;
  while (length > 0) {
    const ssize_t n =
        ::sendfile(fd_, fd, &pos, static_cast<std::size_t>(std::min<int64_t>(length, 1 << 30)));
    if (n > 0) {
      length -= n;
      continue;
    }
    if (n == 0) {  // the file shrank since its size was taken
      ec = boost::asio::error::eof;
      return;
    }
    if (errno == EINTR) continue;
    if (errno == EINVAL || errno == ENOSYS) {  // a file system without sendfile support
      IConnectionStream::SendFile(fd, pos, length, ec);
      return;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      ec = LastError();
      return;
    }
    if (!Wait(POLLOUT, clock::now() + writeIdle_, ec)) return;
  }
  ec = {};
}

void TTimedSocket::DrainBeforeClose(std::chrono::milliseconds limit, std::size_t maxBytes) {
  const auto deadline = clock::now() + limit;
  char sink[4096];
  error_code ec;
  // The time limit is looked at only when no data is waiting, so the byte count is what ends a
  // stream without pauses.
  while (maxBytes > 0) {
    const ssize_t n = ::recv(fd_, sink, sizeof sink, 0);
    if (n == 0) return;
    if (n > 0) {
      // The last read may bring more than is left; the min keeps the unsigned count from wrapping.
      maxBytes -= std::min(maxBytes, static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !Wait(POLLIN, deadline, ec)) return;
  }
}

// Unlike close, this keeps the descriptor valid: a thread in poll wakes up, and the number can't
// be reused while that thread still holds it.
void TTimedSocket::Shutdown() { ::shutdown(fd_, SHUT_RDWR); }

void TTimedSocket::ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

void TTimedSocket::ShutdownSend(error_code& ec) {
  ec = {};
  // Only held-back bytes gain from it; otherwise the close sends the FIN as well.
  if (heldBack_ && ::shutdown(fd_, SHUT_WR) != 0) ec = LastError();
}

}  // namespace tarvo::net
