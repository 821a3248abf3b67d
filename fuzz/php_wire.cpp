// The server's end of a PHP worker's channel: the frames a worker sends (and whatever a script
// writes onto its worker's socket) read off a real socket, decoded, and carried onto the HTTP
// answer the server writes, part by part as a flushing script's answer is.
//
// Input: one byte of settings (bit 0: a 64-byte file travels with the first byte, as a
// worker's spooled output does; bit 1: the server offers a connection, so parts are sent at
// once; bit 2: the request is HEAD), then the bytes on the channel. Properties: an answer the
// decoder takes decodes to the same answer after encoding it again; the answer the server
// writes has a head of whole lines, a three-digit status and fields "Name: value" with a token
// for a name; an answer sent whole from memory has a Content-Length that matches its body.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "FuzzSupport.h"
#include "web/ResponseWriter.h"
#include "web/php/PhpHeaderMapping.h"
#include "web/php/PhpText.h"
#include "web/php/PhpWire.h"

namespace {

using namespace tarvo::web;
using namespace tarvo::web::php;
using tarvo::fuzz::Violated;

// The id of the request whose answer the channel is read as.
constexpr uint64_t kRequestId = 1;

// What the server writes to the client, kept.
class TCaptureStream final : public IConnectionStream {
 public:
  std::size_t ReadSome(void*, std::size_t, boost::system::error_code& ec) override {
    ec = {};
    return 0;
  }
  void Write(std::span<const iovec> buffers, bool, boost::system::error_code& ec) override {
    ec = {};
    for (const iovec& part : buffers)
      written.append(static_cast<const char*>(part.iov_base), part.iov_len);
  }
  std::string written;
};

// The channel's server end: the bytes sent raw, as a script writing to its socket sends them,
// with a file attached to the first byte when asked for; the worker's end is closed.
tarvo::config::TUniqueFd Channel(std::string_view bytes, bool withFile) {
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
  tarvo::config::TUniqueFd reader(pair[0]), writer(pair[1]);
  const int buffer = 1 << 20;  // the whole input fits: sending never waits for the reader
  ::setsockopt(writer.Get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (bytes.empty()) return reader;
  tarvo::config::TUniqueFd file;
  if (withFile) {
    file = tarvo::config::TUniqueFd(::memfd_create("output", MFD_CLOEXEC));
    const std::string content(64, 'f');
    if (!file || ::write(file.Get(), content.data(), content.size()) != 64) std::abort();
  }
  iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char space[CMSG_SPACE(sizeof(int))] = {};
  if (file) {
    msg.msg_control = space;
    msg.msg_controllen = sizeof space;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    const int fd = file.Get();
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  }
  if (::sendmsg(writer.Get(), &msg, MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
    std::abort();
  return reader;
}

// Encodes `answer` again (its output inside the frame, or a copy of its file) and decodes that.
TPhpResponse Again(const TPhpResponse& answer) {
  if (answer.OutputInFile) {
    tarvo::config::TUniqueFd copy(::dup(answer.OutputFile.Get()));
    return DecodeResponse(EncodeResponse(answer), std::move(copy));
  }
  return DecodeResponse(EncodeResponse(answer) + answer.Output);
}

void CheckRoundTrip(const TPhpResponse& a) {
  std::optional<TPhpResponse> again;
  try {
    again = Again(a);
  } catch (const TWireError& e) {
    Violated("an answer the decoder took is refused after encoding it again", e.what());
  }
  const TPhpResponse& b = *again;
  if (a.Id != b.Id || a.Final != b.Final || a.Failed != b.Failed || a.Message != b.Message ||
      a.ResponseCode != b.ResponseCode || a.StatusLine != b.StatusLine ||
      a.HeaderLines != b.HeaderLines || a.LogLines != b.LogLines ||
      a.LogLinesDropped != b.LogLinesDropped || a.RefusedSettings != b.RefusedSettings ||
      a.OutputSize != b.OutputSize || a.OutputInFile != b.OutputInFile || a.Output != b.Output)
    Violated("an answer decodes differently after encoding it again");
}

// The head the server wrote: whole CR LF lines up to an empty one; returns the body after it.
std::string_view CheckHead(std::string_view written) {
  const std::size_t end = written.find("\r\n\r\n");
  if (end == std::string_view::npos) Violated("the answer's head never ends", written);
  std::string_view head = written.substr(0, end + 2);
  const std::size_t first = head.find("\r\n");
  const std::string_view status = head.substr(0, first);
  if (status.size() < 13 || status.substr(0, 9) != "HTTP/1.1 " || status[12] != ' ' ||
      status.find_first_not_of("0123456789", 9) != 12)
    Violated("a status line without a three-digit status", status);
  for (head.remove_prefix(first + 2); !head.empty();) {
    const std::size_t lineEnd = head.find("\r\n");
    const std::string_view line = head.substr(0, lineEnd);
    const std::size_t colon = line.find(": ");
    if (line.find_first_of("\r\n") != std::string_view::npos || colon == std::string_view::npos ||
        !IsToken(line.substr(0, colon)))
      Violated("a header line that is not \"Name: value\"", line);
    head.remove_prefix(lineEnd + 2);
  }
  return written.substr(end + 4);
}

void CheckLength(std::string_view written, std::string_view body) {
  const std::string_view field = "\r\nContent-Length: ";
  const std::size_t at = written.find(field);
  if (at == std::string_view::npos || at > written.size() - body.size()) return;
  const std::size_t start = at + field.size();
  const std::string_view value = written.substr(start, written.find("\r\n", start) - start);
  if (value != std::to_string(body.size()))
    Violated("a Content-Length that does not match the body", value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  const bool headOnly = (flags & 4) != 0;
  const tarvo::config::TUniqueFd channel =
      Channel(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), flags & 1);

  TCaptureStream client;
  TStreamedAnswer streamed(client, headOnly);
  TIdHTTPResponseInfo response;
  if (flags & 2) response.Connection = &streamed;
  TScriptAnswer answer(response);
  bool complete = false;
  try {
    // The worker's end is closed: reading never waits, and the stream ends after the input.
    using std::chrono::milliseconds;
    for (;;) {
      tarvo::config::TUniqueFd passed;
      std::optional<std::string> frame =
          ReadFrame(channel.Get(), milliseconds(1000), milliseconds(1000), &passed);
      if (!frame) break;
      TPhpResponse part = DecodeResponse(std::move(*frame), std::move(passed));
      CheckRoundTrip(part);
      CheckAnswerId(part, kRequestId);
      if (part.Final) {
        answer.Final(std::move(part));
        complete = true;
        break;
      }
      answer.Part(part);
    }
  } catch (const std::runtime_error&) {
    // A broken frame or an output file shorter than announced: the server answers 500.
  }
  if (!response.HeaderHasBeenWritten()) {
    if (!complete) return 0;
    boost::system::error_code ec;
    WriteResponse(client, response, headOnly, ec);
    const std::string_view body = CheckHead(client.written);
    if (!ec && !headOnly && !response.ServedFileHandle) CheckLength(client.written, body);
    return 0;
  }
  CheckHead(client.written);
  return 0;
}
