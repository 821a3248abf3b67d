// The messages between the server process, the PHP host and its workers.
//
// Worker channel (one stream socketpair per worker, server end kept by the runner): the server
// writes one TPhpRequest frame; the worker answers with TPhpResponse frames: a part for every
// flush of the script's output, then the final one; then the next request. Every request
// carries an id of its own and every frame of its answer repeats it, so that an answer left
// over from an earlier request (a forked script's second process, bytes a script wrote onto
// its socket) is told from the answer to this one. While a request runs, the server writes
// nothing more unless its client is gone (TellClientGone); that worker is let go afterwards. A frame is a 64-bit
// payload length followed by the payload; texts inside it are a 32-bit length and the bytes.
// A body or an output too large for memory stays in its private file: the frame carries the
// file's descriptor (SCM_RIGHTS on the frame's first byte) instead of the bytes. Both ends are
// processes of the same user on the same machine, so numbers travel in host byte order.
//
// Control channel (one SOCK_SEQPACKET socketpair between the runner and the host): fixed-size
// TControlMsg packets; a worker's socket travels with kSpawn as SCM_RIGHTS.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/Spool.h"
#include "config/UniqueFd.h"

namespace tarvo::web::php {

// What a worker needs to run one script for one request.
struct TPhpRequest {
  uint64_t Id = 0;         // the first field of the frame; the answer's frames repeat it
  std::string ScriptFile;  // the file the engine opens
  std::string Method;
  std::string Query;
  std::string PathTranslated;
  std::string RequestURI;
  std::string ContentType;
  // Basic credentials, for PHP_AUTH_USER and PHP_AUTH_PW; both empty when none came.
  std::string AuthUser;
  std::string AuthPassword;
  int64_t ContentLength = -1;
  std::string Cookie;
  // Registered in this order into $_SERVER; the information page shows those of
  // ServerVariableNames.
  std::vector<std::pair<std::string, std::string>> Variables;
  // The document root (no trailing slash but for "/"): the worker reads the .user.ini files
  // from here down to the script's folder.
  std::string DocumentRoot;
  // The php_value and php_flag settings of the .htaccess files on the way to the script, from
  // the root down (later ones win), as name and the text ini_set would be given.
  std::vector<std::pair<std::string, std::string>> HtaccessSettings;
  // The body: BodySize bytes, after the fields inside the frame, or (BodyInFile) in the file
  // that travels with the frame, from its offset 0.
  uint64_t BodySize = 0;
  bool BodyInFile = false;
  // Filled by DecodeRequest: the bytes, or the file.
  std::string Body;
  config::TUniqueFd BodyFile;
};

// What the engine made of it: a part the script flushed (Final false; its headers are the
// answer's, its output goes to the client at once), or the end of the answer.
struct TPhpResponse {
  uint64_t Id = 0;  // the request's
  bool Final = true;
  bool Failed = false;  // the worker could not run the request; Message says why
  std::string Message;
  int ResponseCode = 200;                // the engine's http_response_code
  std::string StatusLine;                // the engine's status line, when it sent one
  std::vector<std::string> HeaderLines;  // "Name: value", in the order the engine sent them
  // What the engine wrote to its error log since the last part (file and line included), up
  // to kMaxLogLines a request; LogLinesDropped counts the rest.
  std::vector<std::string> LogLines;
  uint64_t LogLinesDropped = 0;
  // Settings of the request's folders (.user.ini, .htaccess) that the engine did not apply:
  // unknown names, settings not changeable per folder, values it refused. At most
  // kMaxRefusedSettings names a request, each cut to kMaxSettingNameBytes.
  std::vector<std::string> RefusedSettings;
  // The output (of this part): OutputSize bytes, after the fields inside the frame, or
  // (OutputInFile) in the file that travels with it, from its offset 0.
  uint64_t OutputSize = 0;
  bool OutputInFile = false;
  // Filled by DecodeResponse: the bytes, or the file.
  std::string Output;
  config::TUniqueFd OutputFile;
};

// Largest frame either side accepts; a script's output is capped below it in the worker.
inline constexpr uint64_t kMaxFrameBytes = 1ull << 30;
inline constexpr uint64_t kMaxOutputBytes = 512ull << 20;
// A script's error log lines that travel to the server, and the longest one kept.
inline constexpr size_t kMaxLogLines = 20;
inline constexpr size_t kMaxLogLineBytes = 2000;
// Refused folder settings that travel to the server, and the longest name kept.
inline constexpr size_t kMaxRefusedSettings = 20;
inline constexpr size_t kMaxSettingNameBytes = 200;

// The fields of a frame; the body or the output bytes follow them in the frame (WriteFrame's
// second part) unless they are in a file.
std::string EncodeRequest(const TPhpRequest& request);
std::string EncodeResponse(const TPhpResponse& response);
// Both take the frame's payload and the descriptor that came with it, and throw TWireError on
// a malformed payload. The bytes after the fields become Body or Output without a copy.
TPhpRequest DecodeRequest(std::string&& payload, config::TUniqueFd passed = config::TUniqueFd());
TPhpResponse DecodeResponse(std::string&& payload, config::TUniqueFd passed = config::TUniqueFd());

// Puts `id` into an encoded request (EncodeRequest's result), in place of the one it had.
void SetRequestId(std::string& encodedRequest, uint64_t id);
// The id at the start of a request's payload; 0 when the payload is too short to hold one.
uint64_t RequestIdOf(std::string_view payload);

class TWireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The peer did not send or take a message in time.
class TWireTimeout : public TWireError {
 public:
  TWireTimeout() : TWireError("PHP worker did not answer in time") {}
};

// Throws TWireError when `answer` belongs to another request than `requestId`.
void CheckAnswerId(const TPhpResponse& answer, uint64_t requestId);

// Tells the worker running request `id` that its client is gone: a frame of the id alone,
// written while the request runs. The worker only looks whether something came (see
// ChannelHasPending); it never reads the notice, so the server lets that worker go after the
// answer. False when it could not be written.
bool TellClientGone(int fd, uint64_t id);

// Whether something waits to be read on `fd` now (bytes, or the end of the stream), without
// reading it. On a worker's channel between requests, or right after a final answer, there
// must be nothing.
bool ChannelHasPending(int fd);

// Writes `response` (a part or the final answer) with `output` as its output: the bytes inside
// the frame, or the spool's file passed along. Sets OutputSize and OutputInFile.
void SendResponse(int fd, TPhpResponse& response, const TSpool& output);

// Writes one frame whose payload is `parts` one after the other, with `passFd` attached when
// >= 0. Throws TWireError when the peer is gone or the socket's send time-out passed.
void WriteFrame(int fd, std::initializer_list<std::string_view> parts, int passFd = -1);

// Reads one frame. Waits for its first byte until `firstByte` passes (none: without limit),
// then for the rest until `rest` passes. A descriptor that came with it goes to `*passed`
// (closed when `passed` is null). Returns nullopt on a clean end of stream before the first
// byte. Throws TWireTimeout on time-out, TWireError on a broken stream or an oversize frame.
std::optional<std::string> ReadFrame(int fd, std::optional<std::chrono::milliseconds> firstByte,
                                     std::chrono::milliseconds rest, config::TUniqueFd* passed = nullptr);

// Reads one request on a worker's channel, the first byte without a time limit, the rest
// within `rest`; otherwise as ReadFrame. The server sends nothing behind a request until it has
// the answer, so bytes beyond the frame are an error (TWireError).
std::optional<std::string> ReadRequestFrame(int fd, std::chrono::milliseconds rest,
                                            config::TUniqueFd* passed = nullptr);

// The control channel.
enum class TControlOp : uint32_t {
  kReady = 1,        // host -> runner: engine started
  kLoadError = 2,    // host -> runner: library or entry point missing, or the library is not
                     // the engine build the host needs; Text is the message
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
