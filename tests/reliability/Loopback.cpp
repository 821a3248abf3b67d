/*
 * Gives the fault tests loopback peers that misbehave in known ways, and counts a process's
 * threads and descriptors through /proc. Each server binds a port the kernel picks, so parallel
 * runs don't collide, and holds its socket until destroyed. The silent ones leave all traffic
 * unanswered; the DNS one answers from a thread of its own.
 */
#include "Loopback.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace tarvo::reliability {
namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return to;
}

// Binds a socket of `type` to an ephemeral loopback port; returns the port.
uint16_t BindEphemeral(int fd) {
  // Port 0 lets the kernel choose; getsockname then overwrites the address with the port really
  // bound.
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    throw std::runtime_error("cannot bind a loopback port");
  return ntohs(address.sin_port);
}

int CountEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

std::string ProcDir(int pid) { return pid == 0 ? "/proc/self" : "/proc/" + std::to_string(pid); }

}  // namespace

int CountThreads(int pid) { return CountEntries(ProcDir(pid) + "/task"); }
// For pid 0 the count includes the descriptor that reads the directory itself, so compare two
// counts rather than trust one.
int CountDescriptors(int pid) { return CountEntries(ProcDir(pid) + "/fd"); }

TSilentTcpServer::TSilentTcpServer() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  port_ = BindEphemeral(fd_);
  // The kernel completes handshakes for queued connections by itself, so clients connect although
  // nothing here has accepted them.
  if (::listen(fd_, 64) != 0) throw std::runtime_error("cannot listen");
  ::fcntl(fd_, F_SETFL, ::fcntl(fd_, F_GETFL) | O_NONBLOCK);  // for Accepted()
}

TSilentTcpServer::~TSilentTcpServer() { ::close(fd_); }

// Counts the connections queued since the last call and closes each; the non-blocking accept fails
// once the queue is empty, which ends the loop.
int TSilentTcpServer::Accepted() {
  int n = 0;
  for (int fd; (fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0; ++n)
    ::close(fd);
  return n;
}

bool TSilentTcpServer::AwaitConnection(std::chrono::milliseconds limit) {
  // A listening socket reads as readable while a completed connection waits in its queue.
  pollfd p{fd_, POLLIN, 0};
  int ready;
  do {
    ready = ::poll(&p, 1, static_cast<int>(limit.count()));
  } while (ready < 0 && errno == EINTR);
  return ready > 0;
}

TFixedDnsServer::TFixedDnsServer(std::string answers, int answerCount)
    : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)),
      answers_(std::move(answers)),
      count_(answerCount) {
  port_ = BindEphemeral(fd_);
  thread_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The 100 ms limit brings the thread back to check stopping_ even when no question comes.
      if (::poll(&p, 1, 100) <= 0) continue;
      char question[512];
      sockaddr_storage from{};
      socklen_t length = sizeof from;
      const ssize_t n = ::recvfrom(fd_, question, sizeof question, 0,
                                   reinterpret_cast<sockaddr*>(&from), &length);
      // A DNS header takes 12 bytes; anything shorter would put the writes below out of range.
      if (n < 12) continue;
      // Header: the question's id, QR + RD + RA, no error; one question, the answers.
      std::string reply(question, static_cast<std::size_t>(n));
      reply[2] = static_cast<char>(0x81);
      reply[3] = static_cast<char>(0x80);
      reply[6] = 0;
      // Only the low byte of the answer count is set, so it must stay below 256.
      reply[7] = static_cast<char>(count_);
      reply[8] = reply[9] = reply[10] = reply[11] = 0;
      reply += answers_;
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  });
}

TFixedDnsServer::~TFixedDnsServer() {
  stopping_ = true;
  // Join before closing, since the thread still uses fd_.
  thread_.join();
  ::close(fd_);
}

TSilentUdpServer::TSilentUdpServer() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
  // Bound but never read: datagrams queue up instead of being refused as they would be at a closed
  // port.
  port_ = BindEphemeral(fd_);
}

TSilentUdpServer::~TSilentUdpServer() { ::close(fd_); }

}  // namespace tarvo::reliability
