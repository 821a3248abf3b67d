/*
 * Talks to a server on the loopback interface in two ways: through the curl command, whose header
 * and body are read back from files, and through plain sockets that send exact bytes and collect
 * the reply. Commands run under a time limit and socket reads under a deadline, so a silent server
 * ends a wait instead of hanging it. A raw client owns one descriptor, with -1 for no connection,
 * and its operations check for that first. Failures come back as values such as false, -1 or empty
 * text.
 */
#include "LoopbackClient.h"

#include "config/AsciiCase.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>

namespace tarvo::web::test {

TCommandResult RunCommand(const std::string& command, int seconds) {
  TCommandResult result;
  std::string quoted;
  // A single quote cannot be escaped inside single quotes, so each one closes the string, adds an
  // escaped quote and reopens it: it's becomes it'\''s.
  for (const char c : command) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  const std::string line =
      "timeout -k 5 " + std::to_string(seconds) + " sh -c '" + quoted + "' 2>&1 </dev/null";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  // The exit code means something only after a normal exit; a death by signal gives -1.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

namespace {

// The colon must follow the name directly, so "Content" does not match "Content-Length: 5". The
// size check comes first and keeps the index in range.
bool IsField(const std::string& line, const std::string& name) {
  return line.size() > name.size() && line[name.size()] == ':' &&
         tarvo::config::StartsWithIgnoringCase(line, name);
}

}  // namespace

std::size_t TCurlAnswer::Count(const std::string& name) const {
  std::size_t n = 0;
  for (const auto& line : HeaderLines) n += IsField(line, name) ? 1 : 0;
  return n;
}

// The first matching field wins. A field with nothing after its colon gives an empty string, which
// stays distinct from "(absent)".
std::string TCurlAnswer::Value(const std::string& name) const {
  for (const auto& line : HeaderLines) {
    if (!IsField(line, name)) continue;
    const std::size_t start = line.find_first_not_of(' ', name.size() + 1);
    return start == std::string::npos ? std::string() : line.substr(start);
  }
  return "(absent)";
}

// The file names are fixed, so calls sharing a folder must not overlap. `args` reaches the shell
// unquoted and may hold several options.
TCurlAnswer Curl(const std::filesystem::path& folder, const std::string& url,
                 const std::string& args) {
  const auto headerFile = folder / "curl-headers";
  const auto bodyFile = folder / "curl-body";
  // Without this, a transfer that fails before writing would return the previous call's answer.
  std::filesystem::remove(headerFile);
  std::filesystem::remove(bodyFile);
  RunCommand("curl -sS --path-as-is --max-time 20 -D '" + headerFile.string() + "' -o '" +
             bodyFile.string() + "' " + args + " '" + url + "'");
  TCurlAnswer answer;
  std::ifstream headers(headerFile);
  for (std::string line; std::getline(headers, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // A status line starts the next answer: an interim "100 Continue" is followed by the real one.
    if (answer.StatusLine.empty() || line.rfind("HTTP/", 0) == 0) {
      answer.HeaderLines.clear();
      answer.StatusLine = line;
      const std::size_t space = line.find(' ');
      // For "HTTP/1.1 404 Not Found" the space is at 8, and atoi reads 404 and stops at the next
      // space.
      answer.Status = space == std::string::npos ? 0 : std::atoi(line.c_str() + space + 1);
    } else {
      answer.HeaderLines.push_back(line);
    }
  }
  std::ifstream body(bodyFile, std::ios::binary);
  answer.Body.assign(std::istreambuf_iterator<char>(body), {});
  return answer;
}

namespace {

sockaddr_in Loopback(uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A socket connected from `from` to `to` (local IPv4 addresses), or -1.
int Connect(uint16_t port, const std::string& from = "127.0.0.1",
            const std::string& to = "127.0.0.1") {
  // The source port stays 0, so the system picks one. Different 127.x.x.x sources let one machine
  // appear as several clients.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  sockaddr_in address = Loopback(port);
  if (fd >= 0 && ::inet_pton(AF_INET, from.c_str(), &source.sin_addr) == 1 &&
      ::inet_pton(AF_INET, to.c_str(), &address.sin_addr) == 1 &&
      ::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) == 0 &&
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

}  // namespace

// Binding to port 0 makes the system choose a port, which getsockname then reads back.
uint16_t FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = Loopback(0);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

TRawClient::TRawClient(uint16_t port, const std::string& from, const std::string& to)
    : fd_(Connect(port, from, to)) {}

TRawClient::~TRawClient() { Close(); }

void TRawClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  // Resetting to -1 keeps the destructor from closing a number that may since belong to another
  // descriptor.
  fd_ = -1;
}

bool TRawClient::Send(const std::string& text) {
  std::size_t sent = 0;
  while (fd_ >= 0 && sent < text.size()) {
    // One call may take only part of the text, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error instead of a SIGPIPE that would end the process.
    const ssize_t n = ::send(fd_, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return fd_ >= 0;
}

std::string TRawClient::ReadUntil(const std::string& marker, std::chrono::milliseconds limit) {
  return Read(marker, limit, nullptr);
}

std::string TRawClient::ReadToEnd(std::chrono::milliseconds limit, bool* closedByPeer) {
  return Read("", limit, closedByPeer);
}

// An empty marker means reading until the close or the limit. The marker is sought in everything
// received, so it is found even when split between two reads; bytes that arrive behind it are
// returned too.
std::string TRawClient::Read(const std::string& marker, std::chrono::milliseconds limit,
                             bool* closedByPeer) {
  if (closedByPeer) *closedByPeer = false;
  std::string received;
  // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (fd_ >= 0 && (marker.empty() || received.find(marker) == std::string::npos)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    pollfd p{fd_, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Both an orderly end (0) and an error such as a reset count as closed; running out of time
    // leaves the flag false.
    if (n <= 0) {
      if (closedByPeer) *closedByPeer = true;
      break;
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
  return received;
}

std::string RawExchange(uint16_t port, const std::string& text, int seconds, bool* closedByPeer) {
  TRawClient client(port);
  client.Send(text);
  return client.ReadUntilClosed(seconds, closedByPeer);
}

bool IsListening(uint16_t port) {
  const int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

}  // namespace tarvo::web::test
