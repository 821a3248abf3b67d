/*
 * Fetches one resource over plain HTTP as a blocking call made of asynchronous steps. HttpGet
 * resolves the name synchronously, then starts the connect, the write and the read one after
 * another. Each step's handler stores its result in one shared error code, and Finish runs the
 * io_context until that step is over, then checks the code. Fail turns an error code into the
 * exception type callers expect. ParseHttpServer works apart from this and only turns text into a
 * host and a port.
 */
#include "net/HttpGet.h"

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <charconv>

#include "net/Version.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kMaxHeader = 16 * 1024;
// How often a transfer under way looks whether it was asked to stop.
constexpr std::chrono::milliseconds kStopPoll{50};

bool IsHostNotFound(const boost::system::error_code& ec) {
  // getaddrinfo's EAI_NONAME (and EAI_NODATA) become host_not_found; EAI_AGAIN, the
  // answer of a machine with no name service reachable, becomes host_not_found_try_again.
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
}

[[noreturn]] void Fail(const boost::system::error_code& ec) {
  // Reached both when the connect limit runs out and when the overall deadline passes; the two get
  // the same text.
  if (ec == beast::error::timeout) {
    throw ESocketError(std::make_error_code(std::errc::timed_out).message(), false);
  }
  // The server closed the connection before a whole answer: not a socket failure.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    throw std::runtime_error("Connection closed gracefully.");
  }
  // Takes the parser errors left over from the test above, whose two codes belong to the same
  // category.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    throw std::runtime_error(ec == http::error::body_limit
                                 ? "Answer too large"
                                 : "Invalid HTTP answer: " + ec.message());
  }
  throw ESocketError(ec.message(), IsHostNotFound(ec));
}

// Runs the queued operation to completion and fails with its error. A stop request
// abandons it: the caller's stream and context are destroyed on the way out, which
// closes the socket and drops the pending handler.
void Finish(asio::io_context& ioc, const boost::system::error_code& ec, std::stop_token stop) {
  // The context stops once it has no work left, which is after the step's handler has run, so
  // stopped() serves as the completion flag.
  while (!ioc.stopped()) {
    ioc.run_for(kStopPoll);
    // The second test lets a step that completed in this slice count, even if a stop was requested
    // meanwhile.
    if (stop.stop_requested() && !ioc.stopped())
      throw ESocketError(std::make_error_code(std::errc::operation_canceled).message(), false);
  }
  // Without this the next Finish would find the context still stopped and return at once, with the
  // previous step's success in ec and its own step not yet run.
  ioc.restart();
  if (ec) Fail(ec);
}

// Port 80 is left out: "::1" becomes "[::1]" on port 80 and "[::1]:8080" on port 8080.
std::string HostField(const THttpServer& server) {
  std::string host =
      server.Host.find(':') != std::string::npos ? "[" + server.Host + "]" : server.Host;
  return server.Port == 80 ? host : host + ":" + std::to_string(server.Port);
}

}  // namespace

THttpServer ParseHttpServer(const std::string& text) {
  THttpServer server;
  std::string portText;
  // Brackets keep the colons of an IPv6 address apart from the one before the port, so the search
  // for the port begins after the closing bracket.
  if (!text.empty() && text.front() == '[') {
    const auto close = text.find(']');
    if (close == std::string::npos) throw std::invalid_argument("Invalid server address: " + text);
    server.Host = text.substr(1, close - 1);
    const std::string rest = text.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') {
      throw std::invalid_argument("Invalid server address: " + text);
    }
    if (!rest.empty()) portText = rest.substr(1);
  } else {
    // With no colon, substr takes the whole text as the host and the port keeps its default of 80.
    const auto colon = text.find(':');
    server.Host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (server.Host.empty()) throw std::invalid_argument("Invalid server address: " + text);
  // The second test catches a colon with nothing after it, which is refused as a port instead of
  // meaning the default.
  if (!portText.empty() || text.ends_with(':')) {
    unsigned port = 0;
    // The number is parsed as unsigned and checked before it is narrowed to 16 bits. Leading zeros
    // pass, so "00080" is port 80.
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 ||
        port > 65535) {
      throw std::invalid_argument("Invalid server port: " + text);
    }
    server.Port = static_cast<uint16_t>(port);
  }
  return server;
}

std::string HttpGet(const THttpServer& server, const std::string& target, const THttpLimits& limits,
                    std::stop_token stop) {
  asio::io_context ioc;
  boost::system::error_code ec;

  tcp::resolver resolver(ioc);
  // This blocks until the resolver is done; stop is first looked at in the Finish after the
  // connect. Passing ec keeps the call from throwing, so that Fail chooses the exception type.
  const auto endpoints = resolver.resolve(server.Host, std::to_string(server.Port), ec);
  if (ec) Fail(ec);

  const auto deadline = std::chrono::steady_clock::now() + limits.Total;
  beast::tcp_stream stream(ioc);
  // The smaller limit applies: with Total at 3 s, a Connect of 5 s is cut to 3 s.
  stream.expires_after(std::min(limits.Connect, limits.Total));
  stream.async_connect(endpoints, [&](const auto& e, const auto&) { ec = e; });
  Finish(ioc, ec, stop);

  http::request<http::empty_body> request{http::verb::get, target, 11};
  request.set(http::field::host, HostField(server));
  request.set(http::field::user_agent, std::string("TarvoPondrel/") + kPondrelVersion);
  request.set(http::field::connection, "close");
  // Replaces the connect limit. The write and the read share this one deadline, so time spent on
  // one is lost to the other.
  stream.expires_at(deadline);
  http::async_write(stream, request, [&](const auto& e, std::size_t) { ec = e; });
  Finish(ioc, ec, stop);

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // Both limits must be in place before the read, which fails as soon as the answer exceeds one of
  // them.
  parser.header_limit(kMaxHeader);
  parser.body_limit(limits.MaxBody);
  http::async_read(stream, buffer, parser, [&](const auto& e, std::size_t) { ec = e; });
  Finish(ioc, ec, stop);

  auto response = parser.release();
  const unsigned status = response.result_int();
  if (status < 200 || status > 299) {
    const unsigned version = response.version();
    throw EHttpError(static_cast<int>(status),
                     "HTTP/" + std::to_string(version / 10) + "." + std::to_string(version % 10) +
                         " " + std::to_string(status) + " " + std::string(response.reason()));
  }
  // body() refers to a string inside the local response, so it would be copied without the move.
  return std::move(response.body());
}

}  // namespace tarvo::net
