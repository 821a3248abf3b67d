// The messages between the server process, the PHP host and its workers.
//
// Worker channel (one stream socketpair per worker, server end kept by the runner): the server
// writes one TPhpRequest frame, the worker answers with one TPhpResponse frame; then the next
// request. A frame is a 64-bit payload length followed by the payload; texts inside it are a
// 32-bit length and the bytes. Both ends are processes of the same user on the same machine,
// so numbers travel in host byte order.
//
// Control channel (one SOCK_SEQPACKET socketpair between the runner and the host): fixed-size
// TControlMsg packets; a worker's socket travels with kSpawn as SCM_RIGHTS.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::web::php {

// What a worker needs to run one script for one request.
struct TPhpRequest {
  std::string ScriptFile;  // the file the engine opens
  std::string Method;
  std::string Query;
  std::string PathTranslated;
  std::string RequestURI;
  std::string ContentType;
  int64_t ContentLength = -1;
  std::string Cookie;
  std::string Body;
  // Registered in this order into $_SERVER. Entry 0 is "PHP_SELF"; entries 1 to
  // kServerVariableCount are the fixed list that the information page shows.
  std::vector<std::pair<std::string, std::string>> Variables;
};

// What the engine made of it.
struct TPhpResponse {
  bool Failed = false;  // the worker could not run the request; Message says why
  std::string Message;
  int ResponseCode = 200;                // the engine's http_response_code after the script
  std::string StatusLine;                // the engine's status line, when it sent one
  std::vector<std::string> HeaderLines;  // "Name: value", in the order the engine sent them
  std::string Output;
};

inline constexpr size_t kServerVariableCount = 45;
// Largest frame either side accepts; a script's output is capped below it in the worker.
inline constexpr uint64_t kMaxFrameBytes = 1ull << 30;
inline constexpr uint64_t kMaxOutputBytes = 512ull << 20;

std::string EncodeRequest(const TPhpRequest& request);
std::string EncodeResponse(const TPhpResponse& response);
// Both throw TWireError on a malformed payload.
TPhpRequest DecodeRequest(const std::string& payload);
TPhpResponse DecodeResponse(const std::string& payload);

class TWireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer did not send or take a message in time.
class TWireTimeout : public TWireError {
 public:
  TWireTimeout() : TWireError("PHP worker did not answer in time") {}
};

// Writes the frame (length + payload). Throws TWireError when the peer is gone or the
// socket's send time-out passed.
void WriteFrame(int fd, const std::string& payload);

// Reads one frame. Waits for its first byte until `firstByte` passes (none: without limit),
// then for the rest until `rest` passes. Returns nullopt on a clean end of stream before
// the first byte. Throws TWireTimeout on time-out, TWireError on a broken stream or an
// oversize frame.
std::optional<std::string> ReadFrame(int fd, std::optional<std::chrono::milliseconds> firstByte,
                                     std::chrono::milliseconds rest);

// The control channel.
enum class TControlOp : uint32_t {
  kReady = 1,        // host -> runner: engine started
  kLoadError = 2,    // host -> runner: library or entry point missing; Text is the message
  kStartFailed = 3,  // host -> runner: the engine did not start
  kSpawn = 10,       // runner -> host, with a socket: fork a worker on it
  kSpawned = 11,     // host -> runner: Value is the worker's pid (-1: fork failed)
  kKill = 12,        // runner -> host: end worker Value
  kStop = 13,        // runner -> host: end the workers, shut the engine down, exit
};

struct TControlMsg {
  TControlOp Op{};
  int32_t Value = 0;
  char Text[1016] = {};
};

// Sends one packet, with `passFd` attached when >= 0. Returns false when the peer is gone.
bool SendControl(int fd, const TControlMsg& msg, int passFd = -1);
// Receives one packet within `timeout` (none: without limit). A received descriptor goes to
// `*receivedFd` (-1 when none). Returns nullopt on end of stream, time-out or error.
std::optional<TControlMsg> ReceiveControl(int fd, std::optional<std::chrono::milliseconds> timeout,
                                          int* receivedFd = nullptr);

}  // namespace tarvo::web::php
