// The program's HTTP client: one request and its answer over HTTP/1.1, plain or over TLS
// (Boost.Beast on Asio, OpenSSL), bounded in time and size, ended early by a stop request.
// The update check fetches the version file with HttpGet; the ACME client exchanges its
// requests with HttpExchange.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The server took the connection but sent no whole answer within the time limit; what() is
// "no answer within <n> s". A server that can't be reached at all fails with the system's
// "Connection timed out" instead.
class ENoAnswer : public ESocketError {
 public:
  explicit ENoAnswer(long long seconds)
      : ESocketError("no answer within " + std::to_string(seconds) + " s", false),
        seconds_(seconds) {}
  long long Seconds() const { return seconds_; }

 private:
  long long seconds_;
};

// A stop request ended the exchange; what() is "Operation canceled".
class EHttpStopped : public ESocketError {
 public:
  EHttpStopped();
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
  std::size_t MaxHeader = 16 * 1024;        // larger answer headers fail
};

struct THttpServer {
  std::string Host;  // a name or an address; an IPv6 address without brackets
  uint16_t Port = 80;
};

// "host", "host:port", "[v6-address]" or "[v6-address]:port"; without a port, `defaultPort`.
// Throws std::invalid_argument for an empty host or a port that is not 1 to 5 digits of
// 1..65535.
THttpServer ParseHttpServer(const std::string& text, uint16_t defaultPort = 80);

struct THttpUrl {
  bool Tls = false;  // https
  THttpServer Server;
  std::string Target = "/";
};

// http://host[:port][/path] or https://…, IPv6 addresses in brackets. Only a host name
// (letters, digits, '-' and '.'), an IPv4 address or a bracketed IPv6 address, a port as
// ParseHttpServer takes it and a path of visible characters pass: anything else (user
// information, spaces, control characters, a fragment, an empty or overlong name) throws
// std::invalid_argument, before any name is looked up.
THttpUrl ParseHttpUrl(const std::string& url);

struct THttpRequest {
  std::string Method = "GET";  // GET, HEAD or POST
  std::string Target = "/";
  std::string UserAgent;
  // Further header fields, sent in this order after Host and User-Agent.
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;
};

struct THttpAnswer {
  int Status = 0;
  unsigned Version = 11;  // 10 or 11
  std::string Reason;
  std::vector<std::pair<std::string, std::string>> Fields;
  std::string Body;  // empty for HEAD

  // The first field of that name (ASCII case ignored); empty when there is none.
  std::string Field(std::string_view name) const;
  // e.g. "HTTP/1.1 404 Not Found"
  std::string StatusLine() const;
};

struct THttpOptions {
  THttpLimits Limits;
  // Over TLS: the server's certificate must verify against the system's authorities and
  // TrustedCaFile (when not empty) and name the host (or its address).
  bool Tls = false;
  std::string TrustedCaFile;
  // True once the exchange is to end: asked before it starts and several times a second while
  // it is under way, which then ends with EHttpStopped. None: never.
  std::function<bool()> Stopping;
};

// Sends `request` to `server` and reads the answer, whatever its status. Name resolution is
// bounded by the system resolver's own time-outs; everything after it by limits. A name lookup
// under way when a stop is requested is finished before this returns. Throws EHttpStopped, or
// boost::system::system_error with the error that ended the transfer (name lookup, connection,
// TLS, time-out, an answer that is cut short, too large or not HTTP).
THttpAnswer HttpExchange(const THttpServer& server, const THttpRequest& request,
                         const THttpOptions& options);

// GETs target (an absolute path) from server over plain HTTP and returns the body of a 2xx
// answer. Throws ESocketError (ENoAnswer when a connected server keeps silent past
// limits.Total), EHttpError, or std::runtime_error for an answer that is not
// HTTP, is cut short or is too large. A stop requested through `stop` ends the transfer within
// a fraction of a second with EHttpStopped.
std::string HttpGet(const THttpServer& server, const std::string& target,
                    const THttpLimits& limits = {}, std::stop_token stop = {});

}  // namespace tarvo::net
