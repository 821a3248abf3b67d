// The relay's handling of a DNS reply: a name server on a loopback UDP port answers the MX
// question with the fuzzer's bytes (the first two replaced by the question's identifier, so
// that the reply is taken for the answer it claims to be), and the look-up reads it through
// ldns into the records the relay follows.
// What is looked for: crashes, leaks and undefined behaviour in reading the reply, and a full
// reply taken for none. A reply with the TC bit set is asked again over TCP, where nothing
// listens here: it rightly counts as no reply.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <condition_variable>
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

// Answers each question with the reply set for it; one question at a time.
class TNameServer {
 public:
  TNameServer() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      std::abort();
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();  // lives as long as the process
  }
  int Port() const { return port_; }
  void SetReply(const uint8_t* data, std::size_t size) {
    std::lock_guard lock(mutex_);
    reply_.assign(data, data + size);
  }

 private:
  void Serve() {
    uint8_t question[512];
    for (;;) {
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, question, sizeof question, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      if (n < 2) continue;
      std::vector<uint8_t> reply;
      {
        std::lock_guard lock(mutex_);
        reply = reply_;
      }
      if (reply.size() >= 2) std::memcpy(reply.data(), question, 2);
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::vector<uint8_t> reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static TNameServer* server = new TNameServer;  // never destroyed: its thread runs on
  if (size > 8192) return 0;
  server->SetReply(data, size);
  try {
    const TDnsAnswer answer =
        LookupMX("127.0.0.1", server->Port(), "example.org", std::chrono::seconds(5), nullptr);
    // Byte 2 of the header holds QR, the opcode, AA, TC (0x02) and RD.
    if (!answer.Answered && size >= 12 && (data[2] & 0x02) == 0)
      tarvo::fuzz::Violated("a full reply was taken for no reply");
  } catch (const EIdDnsResolverError&) {
    // A reply the relay refuses: short, for another question, unparsable or an error code.
  }
  return 0;
}
