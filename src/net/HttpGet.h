// One plain HTTP/1.1 GET with time limits, for the update check.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <stop_token>
#include <string>

namespace tarvo::net {

// A failure below HTTP: name resolution, connection, transfer. what() is the system's text.
class ESocketError : public std::runtime_error {
 public:
  ESocketError(const std::string& message, bool hostNotFound)
      : std::runtime_error(message), hostNotFound_(hostNotFound) {}
  // The server's name does not resolve (no such name, or no name service answering).
  bool HostNotFound() const { return hostNotFound_; }

 private:
  bool hostNotFound_;
};

// The server answered with a status outside 2xx (redirects are not followed).
// what() is the status line, e.g. "HTTP/1.1 404 Not Found".
class EHttpError : public std::runtime_error {
 public:
  EHttpError(int status, const std::string& statusLine)
      : std::runtime_error(statusLine), status_(status) {}
  int Status() const { return status_; }

 private:
  int status_;
};

struct THttpLimits {
  std::chrono::milliseconds Connect{5000};  // to establish the TCP connection
  std::chrono::milliseconds Total{10000};   // from the start of connecting to the last byte
  std::size_t MaxBody = 4096;               // larger answers fail
};

struct THttpServer {
  std::string Host;
  uint16_t Port = 80;
};

// "host", "host:port", "[v6-address]" or "[v6-address]:port". Throws
// std::invalid_argument for an empty host or a port outside 1..65535.
THttpServer ParseHttpServer(const std::string& text);

// GETs target (an absolute path) from server and returns the body of a 2xx answer.
// Throws ESocketError, EHttpError, or std::runtime_error for an answer that is not
// HTTP, is cut short or is too large. Name resolution is bounded by the system
// resolver's own time-outs; everything after it by limits. A stop requested through
// `stop` ends the transfer within a fraction of a second with ESocketError
// ("Operation canceled"); a name lookup under way is finished first.
std::string HttpGet(const THttpServer& server, const std::string& target,
                    const THttpLimits& limits = {}, std::stop_token stop = {});

}  // namespace tarvo::net
