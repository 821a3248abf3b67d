// Helpers shared by the TLS tests: a temporary directory and a certificate pair in it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarvo::web::test {

// A fresh directory under the system's temp dir, removed with everything in it.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& text);

}  // namespace tarvo::web::test

namespace tarvo::web::test {

// Output (stdout and stderr) and exit status of a shell command, killed after `seconds`.
struct TCommandResult {
  int status = -1;
  std::string output;
};
TCommandResult RunCommand(const std::string& command, int seconds = 30);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

// A plain TCP client on 127.0.0.1, for what no real client does (silence, plain text to TLS).
class TRawClient {
 public:
  explicit TRawClient(uint16_t port);
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  bool Connected() const { return fd_ >= 0; }
  void Send(const std::string& text);
  // Everything received until the server closes or `seconds` pass; *closedByPeer tells which.
  std::string ReadUntilClosed(int seconds, bool* closedByPeer);

 private:
  int fd_;
};

// Connects to 127.0.0.1:port, sends `text`, and returns all bytes received until the server
// closes (or `seconds` pass); *closedByPeer tells which. Empty when the connection was refused.
std::string RawExchange(uint16_t port, const std::string& text, int seconds = 10,
                        bool* closedByPeer = nullptr);

// True when something accepts connections on 127.0.0.1:port.
bool IsListening(uint16_t port);

}  // namespace tarvo::web::test
