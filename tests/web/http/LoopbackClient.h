// Outside programs, loopback ports and a raw client for the listener's tests (plain and TLS):
// for what no real client does (silence, half a request, plain text to TLS).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::web::test {

// Output (stdout and stderr) and exit status of a shell command, killed after `seconds`.
struct TCommandResult {
  int status = -1;
  std::string output;
};
TCommandResult RunCommand(const std::string& command, int seconds = 30);

// What curl received: the status line, the header lines after it, and the body.
struct TCurlAnswer {
  int Status = 0;  // 0 when no answer came
  std::string StatusLine;
  std::vector<std::string> HeaderLines;
  std::string Body;
  // Number of header fields called `name` (any case).
  std::size_t Count(const std::string& name) const;
  // Value of the first header field called `name`, or "(absent)".
  std::string Value(const std::string& name) const;
};
// Runs curl (no redirects followed, paths as given, 20 s at most) with extra arguments against
// `url`; its header and body files are kept in `folder`.
TCurlAnswer Curl(const std::filesystem::path& folder, const std::string& url,
                 const std::string& args = "");

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t FreeLoopbackPort();

// A plain TCP client to the loopback address `to`, from the loopback address `from` (any of
// 127.0.0.0/8, so that one test can be several clients).
class TRawClient {
 public:
  explicit TRawClient(uint16_t port, const std::string& from = "127.0.0.1",
                      const std::string& to = "127.0.0.1");
  ~TRawClient();
  TRawClient(const TRawClient&) = delete;
  TRawClient& operator=(const TRawClient&) = delete;
  bool Connected() const { return fd_ >= 0; }
  // Sends every byte; false when the peer is gone.
  bool Send(const std::string& text);
  // Reads until `marker` has arrived, the peer closes, or `limit` passes; returns what came.
  std::string ReadUntil(const std::string& marker, std::chrono::milliseconds limit);
  // Everything received until the server closes or `limit` passes; *closedByPeer tells which.
  std::string ReadToEnd(std::chrono::milliseconds limit, bool* closedByPeer = nullptr);
  std::string ReadUntilClosed(int seconds, bool* closedByPeer) {
    return ReadToEnd(std::chrono::seconds(seconds), closedByPeer);
  }
  void Close();

 private:
  // Reads until the marker (when not empty), the peer's close, or the deadline.
  std::string Read(const std::string& marker, std::chrono::milliseconds limit, bool* closedByPeer);
  int fd_;
};

// Connects to 127.0.0.1:port, sends `text`, and returns all bytes received until the server
// closes (or `seconds` pass); *closedByPeer tells which. Empty when the connection was refused.
std::string RawExchange(uint16_t port, const std::string& text, int seconds = 10,
                        bool* closedByPeer = nullptr);

// True when something accepts connections on 127.0.0.1:port.
bool IsListening(uint16_t port);

}  // namespace tarvo::web::test
