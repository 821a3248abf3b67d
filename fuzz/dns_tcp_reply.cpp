// The relay's second question over TCP: a name server on loopback answers the MX question
// over UDP with a reply marked as truncated (TC), and the same port over TCP with the
// fuzzer's bytes. The first byte chooses the framing: bit 0 clear sends the rest behind its
// true two-byte length (identifier bytes replaced by the question's, so that the reply is
// taken for the answer it claims to be); set sends the rest as it stands, length included.
// The server then closes the connection, so a short or overlong length ends in end of file.
// What is looked for: crashes, leaks and undefined behaviour in reading the stream, and a
// whole framed reply taken for none.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "FuzzSupport.h"
#include "mail/MailErrors.h"
#include "mail/MxLookup.h"

namespace {

using namespace tarvo::mail;

bool ReadAll(int fd, uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void WriteAll(int fd, const uint8_t* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// UDP and TCP on one loopback port; answers one question at a time.
class TNameServer {
 public:
  TNameServer() {
    for (int attempt = 0; attempt < 100 && !Bind(); ++attempt) {
    }
    if (port_ == 0) std::abort();
    std::thread([this] { ServeUdp(); }).detach();  // both live as long as the process
    std::thread([this] { ServeTcp(); }).detach();
  }
  int Port() const { return port_; }
  void SetStream(std::vector<uint8_t> stream, bool raw) {
    std::lock_guard lock(mutex_);
    stream_ = std::move(stream);
    raw_ = raw;
  }

 private:
  // A UDP port the kernel picks, then TCP on the same number; false when that one is taken.
  bool Bind() {
    if (udp_ >= 0) ::close(udp_);
    if (tcp_ >= 0) ::close(tcp_);
    udp_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    tcp_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const int one = 1;
    ::setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (udp_ < 0 || tcp_ < 0 || ::bind(udp_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(udp_, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        ::bind(tcp_, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(tcp_, 16) != 0)
      return false;
    port_ = ntohs(address.sin_port);
    return true;
  }

  // Every question gets a bare header for it: a reply (QR, RD, RA) marked as truncated.
  void ServeUdp() {
    uint8_t question[512];
    for (;;) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(udp_, question, sizeof question, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 2) continue;
      std::array<uint8_t, 12> reply = {question[0], question[1], 0x83, 0x80};
      ::sendto(udp_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  void ServeTcp() {
    for (;;) {
      const int client = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      uint8_t head[2];
      std::vector<uint8_t> question;
      if (ReadAll(client, head, 2)) {
        question.resize(static_cast<std::size_t>(head[0]) << 8 | head[1]);
        if (!ReadAll(client, question.data(), question.size())) question.clear();
      }
      std::vector<uint8_t> stream;
      bool raw = false;
      {
        std::lock_guard lock(mutex_);
        stream = stream_;
        raw = raw_;
      }
      if (!raw) {
        if (stream.size() >= 2 && question.size() >= 2)
          std::memcpy(stream.data(), question.data(), 2);
        const uint8_t length[2] = {static_cast<uint8_t>(stream.size() >> 8),
                                   static_cast<uint8_t>(stream.size())};
        stream.insert(stream.begin(), length, length + 2);
      }
      WriteAll(client, stream.data(), stream.size());
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  int udp_ = -1, tcp_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<uint8_t> stream_;
  bool raw_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static TNameServer* server = new TNameServer;  // never destroyed: its threads run on
  if (size < 1 || size > 8192) return 0;
  const bool raw = (data[0] & 1) != 0;
  server->SetStream(std::vector<uint8_t>(data + 1, data + size), raw);
  try {
    const TDnsAnswer answer =
        LookupMX("127.0.0.1", server->Port(), "example.org", std::chrono::seconds(5), nullptr);
    // A framed reply of more than a DNS header is read whole, or refused by a throw.
    if (!answer.Answered && !raw && size - 1 >= 12)
      tarvo::fuzz::Violated("a whole reply over TCP was taken for no reply");
  } catch (const EIdDnsResolverError&) {
    // A reply the relay refuses: short, for another question, unparsable or an error code.
  }
  return 0;
}
