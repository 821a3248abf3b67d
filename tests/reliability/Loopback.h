// Plain client sockets on loopback for the fault tests: they behave as badly as a test asks
// (send nothing, send a byte at a time, stop half-way), which no real client library allows.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "LoopbackClient.h"  // tests/web/http
#include "TestSupport.h"     // tests/web/http

namespace tarvo::reliability {

// A temporary directory and whole-file writes, as the HTTP tests have them.
using web::test::TTempDir;
using web::test::WriteFile;

// A connected TCP client socket to 127.0.0.1:port, closed with the object.
using TClient = web::test::TRawClient;

// Number of entries in /proc/<pid>/task (threads) or /proc/<pid>/fd (open descriptors);
// pid 0 means this process.
int CountThreads(int pid = 0);
int CountDescriptors(int pid = 0);

// A TCP port on 127.0.0.1 that accepts connections (the kernel completes them) and never
// sends a byte: an SMTP server that stopped answering.
class TSilentTcpServer {
 public:
  TSilentTcpServer();
  ~TSilentTcpServer();
  uint16_t Port() const { return port_; }
  // Takes every connection that has come so far and returns how many there were.
  int Accepted();
  // Waits until a connection has come (and not yet been taken), at most `limit`; the
  // connection stays open and silent. False when none came.
  bool AwaitConnection(std::chrono::milliseconds limit);

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// A name server on a loopback UDP port that answers every question with the same answer
// section: `answers` is its resource records in wire form (RFC 1035, section 4.1.3), where the
// owner name may point at the question's name (0xC0 0x0C).
class TFixedDnsServer {
 public:
  TFixedDnsServer(std::string answers, int answerCount);
  ~TFixedDnsServer();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
  std::string answers_;
  int count_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A UDP port on 127.0.0.1 that takes datagrams and never answers: a dead name server.
class TSilentUdpServer {
 public:
  TSilentUdpServer();
  ~TSilentUdpServer();
  uint16_t Port() const { return port_; }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

}  // namespace tarvo::reliability
