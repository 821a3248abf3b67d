/*
 * Carries out one HTTP/1.1 exchange on an io_context of its own, finishing each asynchronous step
 * before starting the next, so the caller sees a blocking call. HttpExchange resolves the name,
 * connects and, over TLS, shakes hands; Transfer then writes the request and reads the answer on
 * either kind of stream. Each step runs through Await, which throws the step's error, or
 * EHttpStopped on a stop request. HttpGet sits on top: it turns those errors into the header's
 * exception types and accepts only a 2xx answer. The two parsers turn text into a server or a URL
 * without using the network.
 */
#include "net/HttpClient.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <charconv>
#include <system_error>

#include "net/Version.h"

namespace tarvo::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// How often an exchange under way looks whether it is to stop.
constexpr std::chrono::milliseconds kStopCheck{50};

using TStopping = std::function<bool()>;

// Runs one asynchronous operation to its end; the stream's time-out bounds it. Throws when a
// stop is requested meanwhile: the operation is then abandoned with the io_context, which is
// never run again.
template <class Start>
void Await(asio::io_context& ioc, const TStopping& stopping, Start start) {
  // Only a placeholder: the loop is left without a throw only after the handler has overwritten
  // it.
  boost::system::error_code result = asio::error::would_block;
  bool done = false;
  // Takes any arguments after the error code, so the same handler fits connecting, the handshake,
  // writing and reading. It refers to locals of this call, so after a throw from here the
  // io_context must not run again.
  start([&result, &done](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  // A context that ran out of work in the previous step stays stopped and would run nothing until
  // restarted.
  ioc.restart();
  while (!done) {
    ioc.run_for(kStopCheck);
    // Tested before the stop request, so an operation that finished in this slice counts as
    // finished.
    if (done) break;
    if (stopping && stopping()) throw EHttpStopped();
    // No work is left and the handler was not called; without this check the loop would spin, as a
    // stopped context returns from run_for at once.
    if (ioc.stopped()) throw std::runtime_error("The HTTP exchange ended without an answer.");
  }
  if (result) throw boost::system::system_error(result);
}

// Puts back the brackets an IPv6 address is stored without: "::1" with port 8080 gives
// "[::1]:8080", while a name on the default port stands alone.
std::string HostField(const THttpServer& server, uint16_t defaultPort) {
  const std::string host =
      server.Host.find(':') != std::string::npos ? "[" + server.Host + "]" : server.Host;
  return server.Port == defaultPort ? host : host + ":" + std::to_string(server.Port);
}

// Writes the request and reads the answer over a connected stream.
template <class Stream>
THttpAnswer Transfer(Stream& stream, asio::io_context& ioc, const THttpServer& server,
                     const THttpRequest& request, const THttpOptions& options) {
  // The match is case-sensitive: "get" maps to the unknown verb and is refused below.
  const http::verb method = http::string_to_verb(request.Method);
  if (method != http::verb::get && method != http::verb::head && method != http::verb::post)
    throw std::invalid_argument("Unsupported HTTP method: " + request.Method);
  http::request<http::string_body> message(method, request.Target, 11);
  // The server builds its addresses from this, so it carries the port (RFC 9110 7.2).
  message.set(http::field::host, HostField(server, options.Tls ? 443 : 80));
  message.set(http::field::user_agent, request.UserAgent);
  // set replaces a field of the same name, so an entry here overrides Host or User-Agent from
  // above, and of two entries with one name the later one is sent.
  for (const auto& [name, value] : request.Fields) message.set(name, value);
  message.body() = request.Body;
  // Derives Content-Length from the body, so it has to come after the body is set. A POST with an
  // empty body still states a length of 0.
  message.prepare_payload();
  Await(ioc, options.Stopping, [&](auto handler) { http::async_write(stream, message, handler); });

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // The parser checks the limits while reading, so they must be set before the read starts;
  // exceeding one ends the read with an error.
  parser.header_limit(static_cast<std::uint32_t>(options.Limits.MaxHeader));
  parser.body_limit(options.Limits.MaxBody);
  // An answer to HEAD may state a Content-Length with no body behind it; without the skip the read
  // would wait for those bytes until the time-out.
  if (method == http::verb::head) parser.skip(true);
  Await(ioc, options.Stopping,
        [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
  auto response = parser.release();
  THttpAnswer answer;
  answer.Status = static_cast<int>(response.result_int());
  answer.Version = response.version();
  answer.Reason = std::string(response.reason());
  for (const auto& field : response)
    answer.Fields.emplace_back(std::string(field.name_string()), std::string(field.value()));
  answer.Body = std::move(response.body());
  // A TLS connection is dropped without close_notify: nothing more is read from it.
  return answer;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

bool IsHostNotFound(const boost::system::error_code& ec) {
  // getaddrinfo's EAI_NONAME (and EAI_NODATA) become host_not_found; EAI_AGAIN, the
  // answer of a machine with no name service reachable, becomes host_not_found_try_again.
  return ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again;
}

// The update check's texts for what ended a transfer. A time-out here came after the connection
// was made (HttpExchange reports a connection that timed out as the system does).
[[noreturn]] void FailGet(const boost::system::error_code& ec, const THttpLimits& limits) {
  // Reports the configured limit, not the time measured, rounded up to whole seconds: 10000 ms
  // gives 10 and 1500 ms gives 2.
  if (ec == beast::error::timeout) {
    throw ENoAnswer(std::chrono::ceil<std::chrono::seconds>(limits.Total).count());
  }
  // The server closed the connection before a whole answer: not a socket failure.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
    throw std::runtime_error("Connection closed gracefully.");
  }
  // Comparing categories catches the remaining HTTP parser errors, a header over its limit among
  // them. The two codes tested above share this category, so they must come first.
  if (ec.category() == http::make_error_code(http::error::end_of_stream).category()) {
    throw std::runtime_error(ec == http::error::body_limit
                                 ? "Answer too large"
                                 : "Invalid HTTP answer: " + ec.message());
  }
  throw ESocketError(ec.message(), IsHostNotFound(ec));
}

}  // namespace

EHttpStopped::EHttpStopped()
    : ESocketError(std::make_error_code(std::errc::operation_canceled).message(), false) {}

std::string THttpAnswer::Field(std::string_view name) const {
  for (const auto& [fieldName, value] : Fields)
    if (beast::iequals(fieldName, beast::string_view(name.data(), name.size()))) return value;
  return {};
}

// Version holds both digits in one number: 11 gives 11 / 10 = 1 and 11 % 10 = 1, hence "HTTP/1.1".
std::string THttpAnswer::StatusLine() const {
  return "HTTP/" + std::to_string(Version / 10) + "." + std::to_string(Version % 10) + " " +
         std::to_string(Status) + " " + Reason;
}

THttpServer ParseHttpServer(const std::string& text, uint16_t defaultPort) {
  THttpServer server;
  server.Port = defaultPort;
  std::string portText;
  // For "[::1]:8080" the bracket closes at index 4, so Host is "::1", rest is ":8080" and the port
  // text "8080".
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
    // Splits at the first colon, so an IPv6 address without brackets fails: "::1" leaves an empty
    // host, and "fe80::1" leaves ":1" as its port text.
    const auto colon = text.find(':');
    server.Host = text.substr(0, colon);
    if (colon != std::string::npos) portText = text.substr(colon + 1);
  }
  if (server.Host.empty()) throw std::invalid_argument("Invalid server address: " + text);
  // "host:" leaves an empty port text too; the second test sends it to the refusal below instead
  // of letting it take the default port.
  if (!portText.empty() || text.ends_with(':')) {
    unsigned port = 0;
    // from_chars stops at the first non-digit, so "80x" is caught by comparing end. The length
    // test refuses "000080", and the range is checked before the cast, which would turn 65616 into
    // 80.
    const auto [end, ec] =
        std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || portText.size() > 5 ||
        port == 0 || port > 65535) {
      throw std::invalid_argument("Invalid server port: " + text);
    }
    server.Port = static_cast<uint16_t>(port);
  }
  return server;
}

THttpUrl ParseHttpUrl(const std::string& url) {
  const auto refuse = [&url]() { return std::invalid_argument("Invalid address: " + url); };
  THttpUrl parsed;
  std::string rest;
  // rfind from position 0 can match only at the very start, so this is a prefix test, and a
  // case-sensitive one.
  if (url.rfind("https://", 0) == 0) {
    parsed.Tls = true;
    rest = url.substr(8);
  } else if (url.rfind("http://", 0) == 0) {
    rest = url.substr(7);
  } else {
    throw refuse();
  }
  if (url.size() > 2048) throw refuse();
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    parsed.Target = rest.substr(slash);
    rest.resize(slash);
  }
  // The target is written into the request line as it is, where a space or line break would end it
  // early. A fragment is not part of a request.
  for (const char c : parsed.Target)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f || c == '#')
      throw refuse();
  try {
    parsed.Server = ParseHttpServer(rest, parsed.Tls ? 443 : 80);
  } catch (const std::invalid_argument&) {
    throw refuse();
  }
  const std::string& host = parsed.Server.Host;
  // ParseHttpServer has refused an empty host, so rest and host both have a first character here.
  if (rest.front() == '[') {
    boost::system::error_code ec;
    asio::ip::make_address_v6(host, ec);
    if (ec) throw refuse();
  } else if (host.size() > 253 || host.front() == '.' || host.front() == '-' ||
             host.find("..") != std::string::npos ||
             !std::all_of(host.begin(), host.end(), IsHostNameChar)) {
    throw refuse();
  }
  return parsed;
}

THttpAnswer HttpExchange(const THttpServer& server, const THttpRequest& request,
                         const THttpOptions& options) {
  if (options.Stopping && options.Stopping()) throw EHttpStopped();
  // Declared before the resolver and the streams, so it is destroyed after them, along with the
  // handlers of an abandoned step.
  asio::io_context ioc;
  // Resolves the server's name, then connects `socket` within the connection limit and sets
  // the deadline of everything after.
  const auto connect = [&](beast::tcp_stream& socket) {
    tcp::resolver resolver(ioc);
    tcp::resolver::results_type addresses;
    // Await's handler ignores everything but the error, so this wrapper stores the addresses
    // before passing the error on.
    Await(ioc, options.Stopping, [&](auto handler) {
      resolver.async_resolve(server.Host, std::to_string(server.Port),
                             [&addresses, handler](boost::system::error_code e, auto results) {
                               addresses = results;
                               handler(e);
                             });
    });
    // Taken after the lookup, so a slow resolver uses up none of Total. With Connect 5 s and Total
    // 10 s, a connection made after 4 s leaves 6 s for the rest.
    const auto deadline = std::chrono::steady_clock::now() + options.Limits.Total;
    socket.expires_after(std::min(options.Limits.Connect, options.Limits.Total));
    try {
      Await(ioc, options.Stopping, [&](auto handler) { socket.async_connect(addresses, handler); });
    } catch (const boost::system::system_error& e) {
      // Nothing answered the connection at all: the system's own words for it, apart from a
      // server that took the connection and then kept silent.
      if (e.code() == beast::error::timeout)
        throw boost::system::system_error(asio::error::timed_out);
      throw;
    }
    // An absolute time set once: the handshake, the write and the read share what is left instead
    // of each getting a fresh limit.
    socket.expires_at(deadline);
  };
  if (!options.Tls) {
    beast::tcp_stream stream(ioc);
    connect(stream);
    return Transfer(stream, ioc, server, request, options);
  }

  // The context is set up in full before the stream is made, because the SSL object takes over its
  // verify mode at creation.
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  // Adds to the system's authorities rather than replacing them. A file that can't be loaded
  // throws before any connection is made.
  if (!options.TrustedCaFile.empty()) tls.load_verify_file(options.TrustedCaFile);
  tls.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  SSL* ssl = stream.native_handle();
  boost::system::error_code ec;
  // Serves only as a test: an error means that Host is not an address literal.
  asio::ip::make_address(server.Host, ec);
  if (ec) {  // a name: send it and check the certificate for it
    SSL_set_tlsext_host_name(ssl, server.Host.c_str());
    SSL_set1_host(ssl, server.Host.c_str());
  } else {
    // An address is matched against the certificate's IP entries, and no server name is sent, as
    // that TLS extension carries names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), server.Host.c_str());
  }
  // The time limits belong to the TCP layer below TLS, where they also bound the handshake and the
  // transfer.
  connect(beast::get_lowest_layer(stream));
  // A certificate that fails verification ends the handshake with an error, so the request is not
  // sent.
  Await(ioc, options.Stopping,
        [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); });
  return Transfer(stream, ioc, server, request, options);
}

std::string HttpGet(const THttpServer& server, const std::string& target, const THttpLimits& limits,
                    std::stop_token stop) {
  THttpRequest request;
  request.Target = target;
  request.UserAgent = std::string("TarvoPondrel/") + kPondrelVersion;
  request.Fields = {{"Connection", "close"}};
  THttpOptions options;
  options.Limits = limits;
  options.Stopping = [stop] { return stop.stop_requested(); };
  THttpAnswer answer;
  // Only Boost's system_error is translated; EHttpStopped and the other exceptions pass through
  // unchanged.
  try {
    answer = HttpExchange(server, request, options);
  } catch (const boost::system::system_error& e) {
    FailGet(e.code(), limits);
  }
  if (answer.Status < 200 || answer.Status > 299)
    throw EHttpError(answer.Status, answer.StatusLine());
  // A member of a local object is not moved from implicitly; without std::move the body would be
  // copied.
  return std::move(answer.Body);
}

}  // namespace tarvo::net
