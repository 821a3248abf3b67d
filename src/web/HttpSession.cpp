#include "web/HttpSession.h"

#include <poll.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <charconv>
#include <iterator>
#include <optional>

#include "config/AsciiCase.h"
#include "config/Base64.h"
#include "web/ResponseWriter.h"
#include "net/TimedSocket.h"

namespace tarvo::web {
namespace {

namespace http = boost::beast::http;
using boost::system::error_code;

// The request body as the parser fills it: into a spool, which moves to a private file once
// the body outgrows memory (Beast's string body would hold all of it, and reserve a
// Content-Length's worth before the first byte came).
struct TSpoolBody {
  using value_type = TSpool;
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : body_(body) {}
    void init(const boost::optional<std::uint64_t>& length, error_code& ec) {
      ec = {};
      try {
        if (length) body_.Expect(*length);
      } catch (const std::exception&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      }
    }
    template <class TBuffers>
    std::size_t put(const TBuffers& buffers, error_code& ec) {
      ec = {};
      std::size_t taken = 0;
      try {
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers); ++it) {
          body_.append(static_cast<const char*>(it->data()), it->size());
          taken += it->size();
        }
      } catch (const std::exception&) {
        ec = boost::system::errc::make_error_code(boost::system::errc::io_error);
      }
      return taken;
    }
    void finish(error_code& ec) { ec = {}; }

   private:
    value_type& body_;
  };
};

using TParser = http::request_parser<TSpoolBody>;
using config::StartsWithIgnoringCase;

// ReadRequest's outcome: 0 when the request is complete, kDrop when the connection ends
// without an answer, else the status to answer with.
constexpr int kDrop = -1;

std::string_view Sv(boost::beast::string_view text) { return {text.data(), text.size()}; }

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A header that ran over the bound: 414 when the request line alone is too long
// (RFC 9112, section 3), else 431 (RFC 6585, section 5). The parser takes the request line
// out of the buffer once it is complete, so `received` begins with it only while it is not.
int OversizeHeaderStatus(const TParser& parser, std::string_view received,
                         const THttpLimits& limits) {
  std::size_t lineLength = parser.get().target().size();
  if (lineLength == 0) {
    const auto eol = received.find('\n');
    lineLength = eol == std::string_view::npos ? received.size() : eol;
  }
  return lineLength > limits.MaxRequestLine ? 414 : 431;
}

int StatusForParseError(const TParser& parser, const error_code& ec, std::string_view received,
                        const THttpLimits& limits) {
  if (ec == http::error::header_limit) return OversizeHeaderStatus(parser, received, limits);
  if (ec == http::error::body_limit) return 413;
  if (ec == boost::system::errc::io_error) return 500;  // the body's file could not be written
  return 400;
}

std::string_view BufferText(const boost::beast::flat_buffer& buffer) {
  const auto data = buffer.data();
  return {static_cast<const char*>(data.data()), data.size()};
}

// Reads more bytes into `buffer`; returns kDrop or a status on failure, 0 otherwise.
int ReadMore(IConnectionStream& stream, boost::beast::flat_buffer& buffer, bool anyReceived,
             bool& eof, std::size_t* received = nullptr) {
  constexpr std::size_t kReadSize = 16 * 1024;
  if (buffer.max_size() - buffer.size() == 0) return 431;
  const std::size_t want = std::min(kReadSize, buffer.max_size() - buffer.size());
  const auto space = buffer.prepare(want);
  error_code ec;
  const std::size_t n = stream.ReadSome(space.data(), space.size(), ec);
  if (ec == boost::asio::error::timed_out) return anyReceived ? 408 : kDrop;
  if (ec) return kDrop;
  buffer.commit(n);
  eof = n == 0;
  if (received) *received = n;
  return 0;
}

// What the body must bring in one rate window: MinBodyBytes, or less when less is missing.
uint64_t BytesDueInWindow(const TParser& parser, const THttpLimits& limits) {
  const auto remaining = parser.content_length_remaining();
  return remaining ? std::min<uint64_t>(*remaining, limits.MinBodyBytes) : limits.MinBodyBytes;
}

// The last transfer coding named by the request's Transfer-Encoding fields (their lists joined
// in order, empty elements skipped), or nothing when it has none.
std::optional<std::string_view> LastTransferCoding(const TParser::value_type& request) {
  std::optional<std::string_view> last;
  const auto fields = request.equal_range(http::field::transfer_encoding);
  for (auto field = fields.first; field != fields.second; ++field) {
    last = std::string_view();
    std::string_view list = Sv(field->value());
    while (!list.empty()) {
      const auto comma = list.find(',');
      std::string_view element = list.substr(0, comma);
      list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
      while (!element.empty() && (element.front() == ' ' || element.front() == '\t'))
        element.remove_prefix(1);
      while (!element.empty() && (element.back() == ' ' || element.back() == '\t'))
        element.remove_suffix(1);
      if (!element.empty()) last = element;
    }
  }
  return last;
}

// 400 for a header whose message framing or target host cannot be trusted, else 0.
// RFC 9112, section 6.3: a request whose last transfer coding is not chunked has no length a
// server can tell, and reading it as bodiless would serve its body as a request of its own.
// RFC 9112, section 3.2: an HTTP/1.1 request without Host, and any with more than one.
int FramingStatus(const TParser::value_type& request) {
  if (const auto coding = LastTransferCoding(request);
      coding && !config::EqualsIgnoringCase(*coding, "chunked"))
    return 400;
  const auto hosts = request.equal_range(http::field::host);
  const auto count = std::distance(hosts.first, hosts.second);
  if (count > 1 || (count == 0 && request.version() >= 11)) return 400;
  return 0;
}

// Reads one request. `idleWait` above zero: a further request on a kept connection, whose
// first byte may take that long to come (bytes the client sent along with the last request
// already count); a client that stays silent or closes meanwhile is let go without an answer,
// and so is one whose connection the listener ended to make room for another client.
int ReadRequest(IConnectionStream& stream, TConnectionContext& context, TParser& parser,
                boost::beast::flat_buffer& buffer, const THttpLimits& limits,
                std::chrono::milliseconds idleWait) {
  TTimedSocket& socket = context.Socket();
  if (idleWait.count() > 0 && buffer.size() == 0) {
    socket.SetReadIdleTimeout(idleWait);
    socket.SetReadDeadline(TTimedSocket::clock::now() + idleWait);
    bool eof = false;
    if (!context.Enter(TConnectionStage::Idle)) return kDrop;
    const bool failed = ReadMore(stream, buffer, false, eof) != 0 || eof;
    if (!context.Enter(TConnectionStage::Head) || failed) return kDrop;
  } else if (!context.Enter(TConnectionStage::Head)) {
    return kDrop;
  }
  // The head has HeaderTimeout, and a second more for every HeaderMinRate bytes received, up
  // to HeaderTimeoutMax: a client that trickles its fields holds the connection only while
  // it keeps that rate.
  const auto start = TTimedSocket::clock::now();
  const auto headDeadline = [&](uint64_t received) {
    const auto extension = std::chrono::milliseconds(
        limits.HeaderMinRate > 0 ? received * 1000 / limits.HeaderMinRate : 0);
    return start + std::min(limits.HeaderTimeout + extension,
                            std::max(limits.HeaderTimeout, limits.HeaderTimeoutMax));
  };
  uint64_t headBytes = buffer.size();
  socket.SetReadIdleTimeout(limits.ReadTimeout);
  socket.SetReadDeadline(headDeadline(headBytes));
  parser.header_limit(static_cast<std::uint32_t>(limits.MaxHeaderBytes));
  parser.body_limit(limits.MaxBodyBytes);
  error_code ec;
  bool anyReceived = buffer.size() > 0;
  while (!parser.is_header_done()) {
    if (buffer.size() > 0) {
      buffer.consume(parser.put(buffer.data(), ec));
      if (ec && ec != http::error::need_more)
        return StatusForParseError(parser, ec, BufferText(buffer), limits);
      if (!ec) continue;
    }
    bool eof = false;
    std::size_t received = 0;
    if (const int r = ReadMore(stream, buffer, anyReceived, eof, &received)) return r;
    if (eof) return anyReceived ? 400 : kDrop;
    anyReceived = true;
    headBytes += received;
    socket.SetReadDeadline(headDeadline(headBytes));
  }
  if (!context.Enter(TConnectionStage::Busy)) return kDrop;
  if (parser.get().target().size() > limits.MaxRequestLine) return 414;
  if (const int status = FramingStatus(parser.get())) return status;

  if (parser.is_done()) return 0;
  // RFC 9110, section 10.1.1: a client that asked to wait sends the body once told to.
  if (StartsWithIgnoringCase(Sv(parser.get()[http::field::expect]), "100-continue")) {
    static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    const iovec part{const_cast<char*>(kContinue), sizeof kContinue - 1};
    stream.Write({&part, 1}, false, ec);
    if (ec) return kDrop;
  }
  const auto end = start + std::max(limits.RequestTimeout, limits.HeaderTimeout);
  parser.get().body() = TSpool(limits.BodyMemoryBytes);
  parser.eager(true);
  // The rate: a window that has not yet seen its due bytes ends the read at its end, so a
  // client trickling a byte now and then (each within ReadTimeout) is still let go.
  auto windowStart = TTimedSocket::clock::now();
  uint64_t windowBytes = 0;
  uint64_t due = BytesDueInWindow(parser, limits);
  while (!parser.is_done()) {
    if (buffer.size() > 0) {
      const std::size_t used = parser.put(buffer.data(), ec);
      buffer.consume(used);
      if (ec && ec != http::error::need_more)
        return StatusForParseError(parser, ec, BufferText(buffer), limits);
      if (!ec && used > 0) continue;
    }
    const auto now = TTimedSocket::clock::now();
    if (now >= windowStart + limits.BodyRateWindow) {
      if (windowBytes < due) return 408;
      windowStart = now;
      windowBytes = 0;
      due = BytesDueInWindow(parser, limits);
    }
    socket.SetReadDeadline(windowBytes < due ? std::min(end, windowStart + limits.BodyRateWindow)
                                             : end);
    bool eof = false;
    std::size_t received = 0;
    if (const int r = ReadMore(stream, buffer, true, eof, &received)) return r;
    if (eof) return 400;  // the body ended early
    windowBytes += received;
  }
  return 0;
}

void DecodeBasicAuth(std::string_view value, TIdHTTPRequestInfo& info) {
  // RFC 7617: "Basic" followed by base64 of user-id ":" password. Clients that leave the
  // padding off are met as well: the padding is dropped and the text read without it.
  if (!StartsWithIgnoringCase(value, "basic ")) return;
  value.remove_prefix(6);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '=')) value.remove_suffix(1);
  const std::optional<std::string> credentials = config::DecodeBase64(value, false);
  if (!credentials) return;
  const std::string& decoded = *credentials;
  const auto colon = decoded.find(':');
  if (colon == std::string::npos) return;
  info.AuthUsername = decoded.substr(0, colon);
  info.AuthPassword = decoded.substr(colon + 1);
  info.HasBasicCredentials = true;
}

void FillRequestInfo(TParser& parser, TIdContext& context, TIdHTTPRequestInfo& info) {
  auto& request = parser.get();
  info.Command = config::AsciiUpperCase(Sv(request.method_string()));
  info.Version = request.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  info.URI = std::string(Sv(request.target()));
  SplitRequestTarget(Sv(request.target()), info.Document, info.QueryParams);
  info.RemoteIP = context.PeerIP();
  for (const auto& field : request) {
    const std::string_view name = Sv(field.name_string());
    const std::string_view value = Sv(field.value());
    info.RawHeaders.Add(std::string(name), std::string(value));
    switch (field.name()) {
      case http::field::host:
        info.Host = value;
        break;
      case http::field::content_type:
        info.ContentType = value;
        break;
      case http::field::accept_encoding:
        info.AcceptEncoding = value;
        break;
      case http::field::authorization:
        DecodeBasicAuth(value, info);
        break;
      case http::field::content_length: {
        int64_t length = -1;
        const auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), length);
        if (err == std::errc()) info.ContentLength = length;
        break;
      }
      default:
        break;
    }
  }
  info.PostStream = std::move(request.body());
  // A chunked body has no Content-Length field; its length is known once it is read.
  if (info.ContentLength < 0 && request.chunked()) info.ContentLength = info.PostStream.size();
}

// Before closing a connection whose client may have sent further requests ahead (they are in
// `buffer` or waiting on the socket): unread data at the close would make the system reset
// the connection, which can destroy the last answer before the client read it (RFC 9112,
// section 9.6). So the sending side is shut first and what comes is read and dropped
// (bounded); a client that saw "Connection: close" closes its side at once.
void LingerBeforeClose(TTimedSocket& socket, const boost::beast::flat_buffer& buffer) {
  pollfd pending{socket.NativeHandle(), POLLIN, 0};
  if (buffer.size() == 0 && ::poll(&pending, 1, 0) <= 0) return;
  socket.ShutdownWrite();
  socket.DrainBeforeClose(std::chrono::seconds(2), 1024 * 1024);
}

// One request and its answer on the connection. Returns true when the connection stays open
// for the next request; otherwise it has been ended as far as this side goes (a close_notify
// with TLS) or dropped. `mayKeep`: the connection may stay open if the request allows it.
bool ServeOneExchange(IConnectionStream& stream, TConnectionContext& context,
                      const THttpLimits& limits, const TOnCommandGet& handler,
                      boost::beast::flat_buffer& buffer, bool mayKeep,
                      std::chrono::milliseconds idleWait) {
  TTimedSocket& socket = context.Socket();
  TParser parser;
  socket.SetWriteIdleTimeout(limits.WriteTimeout);
  const int readStatus = ReadRequest(stream, context, parser, buffer, limits, idleWait);
  if (readStatus == kDrop) return false;
  error_code ec;
  if (readStatus != 0) {
    const auto answer = PlainAnswer(
        readStatus, std::string(Sv(http::obsolete_reason(static_cast<http::status>(readStatus)))));
    WriteResponse(stream, answer, false, ec);
    stream.ShutdownSend(ec);
    // The rest of the request is unread: let the client see the answer (bounded).
    socket.ShutdownWrite();
    socket.DrainBeforeClose(std::chrono::seconds(2), 1024 * 1024);
    return false;
  }
  // RFC 9112, section 9.3: HTTP/1.1 keeps the connection unless the client says "close";
  // an HTTP/1.0 client is answered with close whatever it asks for.
  const bool keep = mayKeep && parser.get().version() >= 11 && parser.get().keep_alive();
  TIdHTTPRequestInfo request;
  FillRequestInfo(parser, context, request);
  const bool headOnly = request.Command == "HEAD";
  TStreamedAnswer streamed(stream, headOnly);
  TIdHTTPResponseInfo response;
  response.CloseConnection = !keep;
  response.Connection = &streamed;
  bool failed = false;
  if (handler) {
    try {
      handler(context, request, response);
    } catch (const std::exception& e) {
      response = PlainAnswer(500, e.what());  // which closes the connection
      failed = true;
    } catch (...) {
      response = PlainAnswer(500, "Internal Server Error");
      failed = true;
    }
  }
  if (context.IsDisconnected()) return false;
  bool kept = false;
  if (streamed.HeaderWritten()) {
    // The handler sent its answer as it went; a failure after the header can only cut the
    // body short, which the client sees as a close without the end of the body's coding (or,
    // chunked, without the last chunk).
    if (failed && streamed.Chunked()) return false;
    streamed.Finish(ec);
    kept = streamed.Chunked() && !failed;
  } else {
    if (response.CloseConnection) stream.ShutdownFollows();
    kept = WriteResponse(stream, response, headOnly, ec);
  }
  if (ec) return false;
  if (!kept) stream.ShutdownSend(ec);
  return kept;
}

}  // namespace

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
        HexDigit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

void SplitRequestTarget(std::string_view target, std::string& document, std::string& query) {
  if (StartsWithIgnoringCase(target, "http://") || StartsWithIgnoringCase(target, "https://")) {
    const auto slash = target.find('/', target.find("//") + 2);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  const auto mark = target.find('?');
  const auto fragment = target.find('#');
  const std::string_view path = target.substr(0, std::min(mark, fragment));
  query = mark == std::string_view::npos
              ? std::string()
              : std::string(target.substr(mark + 1, fragment == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : fragment - mark - 1));
  document = PercentDecode(path);
}

void ServeHttpExchange(IConnectionStream& stream, TConnectionContext& context,
                       const THttpLimits& limits, const TOnCommandGet& handler) noexcept {
  ServeHttpConnection(stream, context, limits, TKeepAlive{}, handler, {});
}

void ServeHttpConnection(IConnectionStream& stream, TConnectionContext& context,
                         const THttpLimits& limits, const TKeepAlive& keepAlive,
                         const TOnCommandGet& handler,
                         const std::function<bool()>& stopping) noexcept {
  try {
    // Holds what has been read and not yet parsed: bytes a client sent ahead belong to its
    // next request.
    thread_local boost::beast::flat_buffer buffer;
    buffer.clear();
    buffer.max_size(limits.MaxHeaderBytes + 64 * 1024);
    const auto stop = [&] { return stopping && stopping(); };
    for (int served = 0;; ++served) {
      const bool mayKeep = keepAlive.Enabled && served + 1 < keepAlive.MaxRequests && !stop();
      const auto idleWait = served > 0 ? keepAlive.IdleTimeout : std::chrono::milliseconds(0);
      if (!ServeOneExchange(stream, context, limits, handler, buffer, mayKeep, idleWait)) break;
      if (stop()) break;
    }
    if (keepAlive.Enabled) LingerBeforeClose(context.Socket(), buffer);
  } catch (...) {
    // Out of memory or a failure of the stream itself: the connection just ends.
  }
}

}  // namespace tarvo::web
