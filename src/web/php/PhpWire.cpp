#include "web/php/PhpWire.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

namespace tarvo::web::php {
namespace {

using Clock = std::chrono::steady_clock;

// What a frame's buffer starts with; it doubles as more of the frame arrives.
constexpr uint64_t kFirstFrameBuffer = 64 * 1024;

class TWriter {
 public:
  explicit TWriter(size_t expected = 0) { out_.reserve(expected); }
  void Number(uint64_t value) { out_.append(reinterpret_cast<const char*>(&value), sizeof value); }
  void Text(const std::string& text) {
    const uint32_t size = static_cast<uint32_t>(text.size());
    out_.append(reinterpret_cast<const char*>(&size), sizeof size);
    out_.append(text);
  }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

class TReader {
 public:
  explicit TReader(const std::string& in) : in_(in) {}
  uint64_t Number() {
    uint64_t value = 0;
    Take(&value, sizeof value);
    return value;
  }
  std::string Text() {
    uint32_t size = 0;
    Take(&size, sizeof size);
    if (size > in_.size() - pos_) throw TWireError("PHP worker message is truncated");
    std::string text = in_.substr(pos_, size);
    pos_ += size;
    return text;
  }
  void End() const {
    if (pos_ != in_.size()) throw TWireError("PHP worker message has trailing bytes");
  }
  size_t Position() const { return pos_; }

 private:
  void Take(void* to, size_t size) {
    if (size > in_.size() - pos_) throw TWireError("PHP worker message is truncated");
    std::memcpy(to, in_.data() + pos_, size);
    pos_ += size;
  }
  const std::string& in_;
  size_t pos_ = 0;
};

// Puts `fd` into `msg` as SCM_RIGHTS, in `space` (CMSG_SPACE(sizeof(int)) bytes, aligned).
void AttachDescriptor(msghdr& msg, char* space, int fd) {
  msg.msg_control = space;
  msg.msg_controllen = CMSG_SPACE(sizeof(int));
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
}

[[noreturn]] void ThrowChannelError() {
  throw TWireError(std::string("PHP worker channel failed: ") + std::strerror(errno));
}

// Milliseconds left until `deadline`, for poll(); -1 means no deadline.
int PollTimeout(std::optional<Clock::time_point> deadline) {
  if (!deadline) return -1;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 60'000));
}

// Waits until `fd` is readable; false when the deadline passed first.
bool WaitReadable(int fd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, PollTimeout(deadline));
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) ThrowChannelError();
    if (ready == 0 && deadline && Clock::now() >= *deadline) return false;
  }
}

// One recvmsg into `parts` with `flags`: the byte count, or -1 with errno set. A descriptor
// that comes along goes to `*passed` when that is empty, and is closed otherwise: every read
// takes the ancillary data, since a plain recv over a passed descriptor would silently drop it.
ssize_t Receive(int fd, std::span<iovec> parts, int flags, config::TUniqueFd* passed) {
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = parts.data();
  msg.msg_iovlen = parts.size();
  msg.msg_control = space;
  msg.msg_controllen = sizeof space;
  const ssize_t got = ::recvmsg(fd, &msg, flags | MSG_CMSG_CLOEXEC);
  if (got < 0) return got;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    int received = -1;
    std::memcpy(&received, CMSG_DATA(c), sizeof(int));
    config::TUniqueFd owned(received);
    if (passed && !*passed) *passed = std::move(owned);
  }
  return got;
}

// Reads what is there, up to `size` bytes, waiting until `deadline` for the first of them.
// Returns 0 at the end of the stream; throws on time-out.
size_t ReadSome(int fd, char* to, size_t size, std::optional<Clock::time_point> deadline,
                config::TUniqueFd* passed) {
  for (;;) {
    iovec part{to, size};
    const ssize_t got = Receive(fd, {&part, 1}, MSG_DONTWAIT, passed);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowChannelError();
    if (!WaitReadable(fd, deadline)) throw TWireTimeout();
  }
}

// Reads into `parts`, waiting for the first byte without a time limit. On a blocking socket
// (the channels are) the read itself waits: one system call and one wake-up where a poll and a
// read take two calls. Returns 0 at the end of the stream.
size_t ReadWaiting(int fd, std::span<iovec> parts, config::TUniqueFd* passed) {
  for (;;) {
    const ssize_t got = Receive(fd, parts, 0, passed);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) ThrowChannelError();
    WaitReadable(fd, std::nullopt);  // a non-blocking socket after all
  }
}

// The rest of a frame of `size` payload bytes whose length has been read, and of whose payload
// the first `done` bytes are in `payload` already. The buffer grows with the bytes that come,
// at most doubling, rather than taking the whole announced length at once: a script can write
// a length of its own onto its channel.
std::string ReadPayload(int fd, uint64_t size, std::string payload, size_t done,
                        Clock::time_point deadline, config::TUniqueFd* passed) {
  if (size > kMaxFrameBytes) throw TWireError("PHP worker message is too large");
  while (done < size) {
    if (done == payload.size())
      payload.resize(std::min<uint64_t>(size, std::max<uint64_t>(2 * done, kFirstFrameBuffer)));
    const size_t got =
        ReadSome(fd, payload.data() + done, payload.size() - done, deadline, passed);
    if (got == 0) throw TWireError("PHP worker ended in the middle of a message");
    done += got;
  }
  return payload;
}

// Completes a frame length of which `have` bytes were read.
void ReadLength(int fd, uint64_t& size, size_t have, Clock::time_point deadline,
                config::TUniqueFd* passed) {
  char* const length = reinterpret_cast<char*>(&size);
  while (have < sizeof size) {
    const size_t got = ReadSome(fd, length + have, sizeof size - have, deadline, passed);
    if (got == 0) throw TWireError("PHP worker ended in the middle of a message");
    have += got;
  }
}

// A count, then as many name and value texts. Each pair takes at least 8 bytes of the
// payload, so a count beyond that is refused before anything is reserved for it.
void ReadPairs(TReader& in, size_t payloadSize,
               std::vector<std::pair<std::string, std::string>>& pairs) {
  const uint64_t count = in.Number();
  if (count > payloadSize / 8) throw TWireError("PHP worker message is truncated");
  pairs.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    std::string name = in.Text();
    pairs.emplace_back(std::move(name), in.Text());
  }
}

// The bytes after the fields: moved out of the payload (no second buffer), or the file.
void TakeTail(std::string&& payload, size_t fieldsEnd, uint64_t size, bool inFile,
              config::TUniqueFd&& passed, std::string& bytes, config::TUniqueFd& file) {
  if (inFile) {
    if (!passed) throw TWireError("PHP worker message lacks its file");
    if (fieldsEnd != payload.size()) throw TWireError("PHP worker message has trailing bytes");
    file = std::move(passed);
    return;
  }
  if (payload.size() - fieldsEnd != size) throw TWireError("PHP worker message is truncated");
  payload.erase(0, fieldsEnd);
  bytes = std::move(payload);
}

}  // namespace

std::string EncodeRequest(const TPhpRequest& r) {
  // The fields' size, so that the buffer is taken once: each text has a 4-byte length.
  size_t expected = 8 * 5 + 9 * 4 + r.Cookie.size();
  for (const std::string* text : {&r.ScriptFile, &r.Method, &r.Query, &r.PathTranslated,
                                  &r.RequestURI, &r.ContentType, &r.AuthUser, &r.AuthPassword})
    expected += text->size();
  for (const auto& [name, value] : r.Variables) expected += 8 + name.size() + value.size();
  expected += 4 + r.DocumentRoot.size() + 8;
  for (const auto& [name, value] : r.HtaccessSettings) expected += 8 + name.size() + value.size();
  TWriter w(expected);
  w.Number(r.Id);
  for (const std::string* text : {&r.ScriptFile, &r.Method, &r.Query, &r.PathTranslated,
                                  &r.RequestURI, &r.ContentType, &r.AuthUser, &r.AuthPassword})
    w.Text(*text);
  w.Number(static_cast<uint64_t>(r.ContentLength));
  w.Text(r.Cookie);
  w.Number(r.Variables.size());
  for (const auto& [name, value] : r.Variables) {
    w.Text(name);
    w.Text(value);
  }
  w.Text(r.DocumentRoot);
  w.Number(r.HtaccessSettings.size());
  for (const auto& [name, value] : r.HtaccessSettings) {
    w.Text(name);
    w.Text(value);
  }
  w.Number(r.BodySize);
  w.Number(r.BodyInFile ? 1 : 0);
  return w.Take();
}

TPhpRequest DecodeRequest(std::string&& payload, config::TUniqueFd passed) {
  TReader in(payload);
  TPhpRequest r;
  r.Id = in.Number();
  for (std::string* text : {&r.ScriptFile, &r.Method, &r.Query, &r.PathTranslated, &r.RequestURI,
                            &r.ContentType, &r.AuthUser, &r.AuthPassword})
    *text = in.Text();
  r.ContentLength = static_cast<int64_t>(in.Number());
  r.Cookie = in.Text();
  ReadPairs(in, payload.size(), r.Variables);
  r.DocumentRoot = in.Text();
  ReadPairs(in, payload.size(), r.HtaccessSettings);
  r.BodySize = in.Number();
  r.BodyInFile = in.Number() != 0;
  TakeTail(std::move(payload), in.Position(), r.BodySize, r.BodyInFile, std::move(passed), r.Body,
           r.BodyFile);
  return r;
}

std::string EncodeResponse(const TPhpResponse& r) {
  TWriter w;
  w.Number(r.Id);
  w.Number(r.Final ? 1 : 0);
  w.Number(r.Failed ? 1 : 0);
  w.Text(r.Message);
  w.Number(static_cast<uint64_t>(static_cast<int64_t>(r.ResponseCode)));
  w.Text(r.StatusLine);
  w.Number(r.HeaderLines.size());
  for (const auto& line : r.HeaderLines) w.Text(line);
  w.Number(r.LogLines.size());
  for (const auto& line : r.LogLines) w.Text(line);
  w.Number(r.LogLinesDropped);
  w.Number(r.RefusedSettings.size());
  for (const auto& name : r.RefusedSettings) w.Text(name);
  w.Number(r.OutputSize);
  w.Number(r.OutputInFile ? 1 : 0);
  return w.Take();
}

TPhpResponse DecodeResponse(std::string&& payload, config::TUniqueFd passed) {
  TReader in(payload);
  TPhpResponse r;
  r.Id = in.Number();
  r.Final = in.Number() != 0;
  r.Failed = in.Number() != 0;
  r.Message = in.Text();
  r.ResponseCode = static_cast<int>(static_cast<int64_t>(in.Number()));
  r.StatusLine = in.Text();
  const uint64_t count = in.Number();
  if (count > payload.size() / 4) throw TWireError("PHP worker message is truncated");
  for (uint64_t i = 0; i < count; ++i) r.HeaderLines.push_back(in.Text());
  const uint64_t logCount = in.Number();
  if (logCount > payload.size() / 4) throw TWireError("PHP worker message is truncated");
  for (uint64_t i = 0; i < logCount; ++i) r.LogLines.push_back(in.Text());
  r.LogLinesDropped = in.Number();
  const uint64_t refusedCount = in.Number();
  if (refusedCount > payload.size() / 4) throw TWireError("PHP worker message is truncated");
  for (uint64_t i = 0; i < refusedCount; ++i) r.RefusedSettings.push_back(in.Text());
  r.OutputSize = in.Number();
  r.OutputInFile = in.Number() != 0;
  TakeTail(std::move(payload), in.Position(), r.OutputSize, r.OutputInFile, std::move(passed),
           r.Output, r.OutputFile);
  return r;
}

void SetRequestId(std::string& encodedRequest, uint64_t id) {
  if (encodedRequest.size() < sizeof id) throw TWireError("PHP worker message is truncated");
  std::memcpy(encodedRequest.data(), &id, sizeof id);
}

uint64_t RequestIdOf(std::string_view payload) {
  uint64_t id = 0;
  if (payload.size() >= sizeof id) std::memcpy(&id, payload.data(), sizeof id);
  return id;
}

void CheckAnswerId(const TPhpResponse& answer, uint64_t requestId) {
  if (answer.Id != requestId) throw TWireError("PHP worker answered another request");
}

bool TellClientGone(int fd, uint64_t id) {
  try {
    WriteFrame(fd, {std::string_view(reinterpret_cast<const char*>(&id), sizeof id)});
    return true;
  } catch (const TWireError&) {
    return false;
  }
}

bool ChannelHasPending(int fd) {
  pollfd pfd{fd, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&pfd, 1, 0);
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

void SendResponse(int fd, TPhpResponse& response, const TSpool& output) {
  response.OutputSize = output.size();
  response.OutputInFile = output.InFile();
  WriteFrame(fd, {EncodeResponse(response), output.Memory()}, output.Fd());
}

void WriteFrame(int fd, std::initializer_list<std::string_view> parts, int passFd) {
  uint64_t size = 0;
  for (const std::string_view part : parts) size += part.size();
  std::vector<iovec> all;
  all.reserve(parts.size() + 1);
  all.push_back({&size, sizeof size});
  for (const std::string_view part : parts)
    if (!part.empty()) all.push_back({const_cast<char*>(part.data()), part.size()});
  size_t total = sizeof size + size;
  size_t sent = 0;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  while (sent < total) {
    // Skip what is already sent; sendmsg with MSG_NOSIGNAL so a dead peer is an error, not
    // a SIGPIPE for the whole process.
    std::vector<iovec> left;
    size_t skip = sent;
    for (const iovec& part : all) {
      if (skip >= part.iov_len) {
        skip -= part.iov_len;
        continue;
      }
      left.push_back({static_cast<char*>(part.iov_base) + skip, part.iov_len - skip});
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = left.data();
    msg.msg_iovlen = left.size();
    if (passFd >= 0 && sent == 0) {  // the descriptor rides on the frame's first byte
      AttachDescriptor(msg, space, passFd);
    }
    const ssize_t done = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (done < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        throw TWireError("PHP worker did not take the request in time");
      ThrowChannelError();
    }
    sent += static_cast<size_t>(done);
  }
}

std::optional<std::string> ReadFrame(int fd, std::optional<std::chrono::milliseconds> firstByte,
                                     std::chrono::milliseconds rest, config::TUniqueFd* passed) {
  // Never a byte beyond this frame: a worker may send the next one (a further part of its
  // output) right behind it.
  std::optional<Clock::time_point> first;
  if (firstByte) first = Clock::now() + *firstByte;
  // The answer (or the next request) is never there at once. With a time limit a poll bounds
  // the wait for it; without one the read itself waits.
  uint64_t size = 0;
  iovec length{&size, sizeof size};
  size_t have = 0;
  if (first) {
    if (!WaitReadable(fd, first)) throw TWireTimeout();
    have = ReadSome(fd, static_cast<char*>(length.iov_base), sizeof size, first, passed);
  } else {
    have = ReadWaiting(fd, {&length, 1}, passed);
  }
  if (have == 0) return std::nullopt;
  const auto deadline = Clock::now() + rest;
  ReadLength(fd, size, have, deadline, passed);
  return ReadPayload(fd, size, {}, 0, deadline, passed);
}

std::optional<std::string> ReadRequestFrame(int fd, std::chrono::milliseconds rest,
                                            config::TUniqueFd* passed) {
  // The server sends nothing behind a request until it has the answer, so the length and
  // whatever has come of the payload are taken in one read.
  thread_local const auto start = std::make_unique_for_overwrite<char[]>(kFirstFrameBuffer);
  uint64_t size = 0;
  iovec parts[2] = {{&size, sizeof size}, {start.get(), kFirstFrameBuffer}};
  const size_t have = ReadWaiting(fd, parts, passed);
  if (have == 0) return std::nullopt;
  const auto deadline = Clock::now() + rest;
  if (have < sizeof size) {
    ReadLength(fd, size, have, deadline, passed);
    return ReadPayload(fd, size, {}, 0, deadline, passed);
  }
  const size_t done = have - sizeof size;
  if (done > size) throw TWireError("PHP worker message has trailing bytes");
  return ReadPayload(fd, size, std::string(start.get(), done), done, deadline, passed);
}

bool SendControl(int fd, const TControlMsg& msg, int passFd) {
  iovec part{const_cast<TControlMsg*>(&msg), sizeof msg};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  if (passFd >= 0) {
    AttachDescriptor(header, space, passFd);
  }
  for (;;) {
    const ssize_t done = ::sendmsg(fd, &header, MSG_NOSIGNAL);
    if (done == static_cast<ssize_t>(sizeof msg)) return true;
    if (done < 0 && errno == EINTR) continue;
    return false;
  }
}

std::optional<TControlMsg> ReceiveControl(int fd, std::optional<std::chrono::milliseconds> timeout,
                                          int* receivedFd) {
  if (receivedFd) *receivedFd = -1;
  std::optional<Clock::time_point> deadline;
  if (timeout) deadline = Clock::now() + *timeout;
  for (;;) {
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, PollTimeout(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return std::nullopt;
    if (ready == 0) {
      if (deadline && Clock::now() >= *deadline) return std::nullopt;
      continue;
    }
    break;
  }
  TControlMsg msg;
  iovec part{&msg, sizeof msg};
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  msghdr header{};
  header.msg_iov = &part;
  header.msg_iovlen = 1;
  header.msg_control = space;
  header.msg_controllen = sizeof space;
  ssize_t got;
  do {
    got = ::recvmsg(fd, &header, MSG_CMSG_CLOEXEC);
  } while (got < 0 && errno == EINTR);
  for (cmsghdr* c = CMSG_FIRSTHDR(&header); c; c = CMSG_NXTHDR(&header, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS) {
      int passed = -1;
      std::memcpy(&passed, CMSG_DATA(c), sizeof(int));
      if (receivedFd && *receivedFd < 0)
        *receivedFd = passed;
      else
        ::close(passed);
    }
  }
  if (got != static_cast<ssize_t>(sizeof msg)) {
    if (receivedFd && *receivedFd >= 0) {
      ::close(*receivedFd);
      *receivedFd = -1;
    }
    return std::nullopt;
  }
  msg.Text[sizeof msg.Text - 1] = '\0';
  return msg;
}

}  // namespace tarvo::web::php
