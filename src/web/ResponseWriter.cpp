#include "web/ResponseWriter.h"

#include <boost/asio/error.hpp>
#include <boost/beast/http/status.hpp>
#include <cstdio>
#include <ctime>
#include <stdexcept>

#include "config/AsciiCase.h"
#include "web/Compression.h"
#include "web/HttpSession.h"

namespace tarvo::web {
namespace {

// RFC 9110, section 6.6.1: an origin server with a clock sends Date. Formatted once a
// second per thread.
std::string_view HttpDateNow() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char text[40] = {};
  const std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return text;
}

void AppendField(std::string& out, std::string_view name, std::string_view value) {
  out.append(name).append(": ");
  for (char c : value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append("\r\n");
}

void AppendIfSet(std::string& out, std::string_view name, std::string_view value) {
  if (!value.empty()) AppendField(out, name, value);
}

// Answers that never have a body (RFC 9110, sections 15.2, 15.3.5 and 15.4.5): the client
// reads none, whatever the header says.
bool BodilessStatus(int status) { return status < 200 || status == 204 || status == 304; }

// A "404 Not Found" answer ends the connection even where it could stay open.
bool EndsConnection(const TIdHTTPResponseInfo& response) {
  return response.CloseConnection || response.ResponseNo == 404;
}

// The header block, with "Connection: close" when `close`, else "keep-alive".
std::string HeaderBlock(const TIdHTTPResponseInfo& response, int64_t contentLength, bool close) {
  std::string out;
  out.reserve(256);
  const int status = response.ResponseNo;
  std::string_view reason = response.ResponseText;
  if (reason.empty()) {
    const auto standard =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    reason = std::string_view(standard.data(), standard.size());
    if (reason == "<unknown-status>") reason = "Unknown";
  }
  out.append("HTTP/1.1 ").append(std::to_string(status)).append(" ");
  for (char c : reason) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
  out.append(close ? "\r\nConnection: close\r\n" : "\r\nConnection: keep-alive\r\n");
  AppendIfSet(out, "Content-Type", response.ContentType);
  AppendIfSet(out, "Content-Encoding", response.ContentEncoding);
  // A status without a body has no length either (RFC 9110, sections 8.6 and 15.4.5).
  const bool framed = !BodilessStatus(status);
  if (framed && contentLength >= 0 && response.SendContentLength)
    out.append("Content-Length: ").append(std::to_string(contentLength)).append("\r\n");
  else if (framed && contentLength < 0 && !close)
    out.append("Transfer-Encoding: chunked\r\n");
  AppendField(out, "Date", response.Date.empty() ? HttpDateNow() : response.Date);
  AppendIfSet(out, "Location", response.Location);
  AppendIfSet(out, "Pragma", response.Pragma);
  AppendIfSet(out, "Expires", response.Expires);
  AppendIfSet(out, "Last-Modified", response.LastModified);
  for (const auto& [name, value] : response.CustomHeaders.Items()) {
    // The server alone decides whether the connection stays; a handler's own Connection
    // field (a script's "keep-alive") would stand beside ours and leave the client to guess.
    if (config::EqualsIgnoringCase(name, "Connection")) continue;
    AppendField(out, name, value);
  }
  for (const auto& cookie : response.Cookies) AppendField(out, "Set-Cookie", cookie);
  out.append("\r\n");
  return out;
}

}  // namespace

std::string BuildResponseHeader(const TIdHTTPResponseInfo& response, int64_t contentLength) {
  return HeaderBlock(response, contentLength, response.CloseConnection);
}

bool WriteResponse(IConnectionStream& stream, const TIdHTTPResponseInfo& response, bool headOnly,
                   boost::system::error_code& ec) {
  std::string_view body;
  const TOpenFile* file = response.ServedFileHandle.get();
  int64_t length = 0;
  if (file) {
    length = file->Size();
  } else if (!response.ContentText.empty()) {
    body = response.ContentText;
    length = static_cast<int64_t>(body.size());
  } else if (response.ContentStream && !response.ContentStream->empty()) {
    body = *response.ContentStream;
    length = static_cast<int64_t>(body.size());
  } else if (headOnly && response.ContentLength > 0) {
    length = response.ContentLength;
  }
  // The client can find the end of this answer only by its length: without one the
  // connection must end with the answer. A status that has no body gets none, whatever the
  // handler made, and its end is the end of its header; when the handler did make one, the
  // connection ends all the same, as the handler meant something else than what is sent.
  const bool bodiless = BodilessStatus(response.ResponseNo);
  const bool lengthUnknown = !headOnly && !bodiless && !response.SendContentLength;
  const bool strayBody = !headOnly && bodiless && length > 0;
  const bool keep = !EndsConnection(response) && !lengthUnknown && !strayBody;
  const std::string header = HeaderBlock(response, length, !keep);
  if (headOnly || bodiless) {
    body = {};
    file = nullptr;
  }
  const bool fileFollows = file && length > 0;
  iovec parts[2] = {{const_cast<char*>(header.data()), header.size()},
                    {const_cast<char*>(body.data()), body.size()}};
  stream.Write({parts, body.empty() ? 1u : 2u}, fileFollows, ec);
  if (!ec && fileFollows) stream.SendFile(file->Fd(), 0, length, ec);
  return keep;
}

TStreamedAnswer::TStreamedAnswer(IConnectionStream& stream, bool headOnly)
    : stream_(stream), headOnly_(headOnly) {}

TStreamedAnswer::~TStreamedAnswer() = default;

void TStreamedAnswer::Send(std::string_view bytes, boost::system::error_code& ec) {
  const iovec part{const_cast<char*>(bytes.data()), bytes.size()};
  stream_.Write({&part, 1}, false, ec);
  if (ec) failed_ = true;
}

void TStreamedAnswer::SendPart(std::string_view bytes, boost::system::error_code& ec) {
  ec = {};
  if (bytes.empty()) return;  // an empty chunk would end a chunked body
  if (!chunked_) return Send(bytes, ec);
  // RFC 9112, section 7.1: the size in hex, the bytes, a line end.
  char size[24];
  const int sizeLength = std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  const iovec parts[3] = {{size, static_cast<std::size_t>(sizeLength)},
                          {const_cast<char*>(bytes.data()), bytes.size()},
                          {const_cast<char*>("\r\n"), 2}};
  stream_.Write(parts, false, ec);
  if (ec) failed_ = true;
}

void TStreamedAnswer::WriteHeader(TIdHTTPResponseInfo& response) {
  if (headerWritten_) return;
  const bool ownCoding =
      !response.ContentEncoding.empty() || response.CustomHeaders.Has("Content-Encoding");
  // A status without a body sends its header only; whatever the handler writes is dropped.
  bodiless_ = BodilessStatus(response.ResponseNo);
  if (response.CompressStreamed && !ownCoding && !headOnly_ && !bodiless_) {
    // The "deflate" content coding, as for answers sent whole (zlib format, default level).
    deflate_ = std::make_unique<TDeflateStream>(-1, 15, 9, 0);
    response.ContentEncoding = "deflate";
  } else if (response.CompressStreamed && !ownCoding && !bodiless_) {
    response.ContentEncoding = "deflate";  // HEAD: the header GET would have
  }
  // On a connection that stays open the body goes in chunks, so that its end can be told;
  // a status without a body gets no chunks at all, and the connection ends after it instead.
  chunked_ = !EndsConnection(response) && !bodiless_;
  if (!chunked_) response.CloseConnection = true;
  headerWritten_ = true;
  boost::system::error_code ec;
  Send(BuildResponseHeader(response, -1), ec);
  if (ec) throw EClientClosed();
}

void TStreamedAnswer::WriteContent(std::string_view data) {
  if (headOnly_ || bodiless_ || data.empty()) return;
  if (failed_) throw EClientClosed();
  boost::system::error_code ec;
  SendPart(deflate_ ? deflate_->Flush(data) : data, ec);
  if (ec) throw EClientClosed();
}

void TStreamedAnswer::Finish(boost::system::error_code& ec) {
  ec = {};
  if (failed_) {
    ec = boost::asio::error::broken_pipe;
    return;
  }
  if (deflate_) SendPart(deflate_->Finish(), ec);
  if (!ec && chunked_ && !headOnly_) Send("0\r\n\r\n", ec);  // the last chunk
}

TIdHTTPResponseInfo PlainAnswer(int status, std::string text) {
  TIdHTTPResponseInfo answer;
  answer.ResponseNo = status;
  answer.ContentType = "text/plain";
  answer.ContentText = std::move(text);
  return answer;
}

}  // namespace tarvo::web
