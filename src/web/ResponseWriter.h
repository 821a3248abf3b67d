// Writing a filled response record to the connection.
#pragma once

#include <memory>

#include "net/ConnectionStream.h"
#include "web/HttpTypes.h"

namespace tarvo::web {

// The transport connections are served over (src/net).
using net::IConnectionStream;

class TDeflateStream;

// Writes `response` to `stream`: the header, then (unless `headOnly`) the body, which is the
// served file if ServeFile was called, else ContentText if not empty, else ContentStream.
// Content-Length is the length of that body; with no body at all, a ContentLength the
// handler set (a HEAD answer, say) is kept. Returns whether the connection may carry another
// request: the response's CloseConnection is false and the client can tell where the answer
// ends (otherwise the header says "Connection: close").
bool WriteResponse(IConnectionStream& stream, const TIdHTTPResponseInfo& response, bool headOnly,
                   boost::system::error_code& ec);

// The connection of one exchange as the handler sees it (TIdHTTPResponseInfo::Connection):
// an answer written in parts while the handler runs. Its body is ended by the connection's
// close, or, when the response's CloseConnection is false as the header is written, sent
// chunked (RFC 9112, section 7.1) so that the connection can stay open. With `headOnly`
// (HEAD) only the header is written.
class TStreamedAnswer final : public IResponseConnection {
 public:
  TStreamedAnswer(IConnectionStream& stream, bool headOnly);
  ~TStreamedAnswer() override;
  void WriteHeader(TIdHTTPResponseInfo& response) override;
  void WriteContent(std::string_view data) override;
  bool HeaderWritten() const override { return headerWritten_; }
  // Whether the body goes in chunks (known once the header is written).
  bool Chunked() const { return chunked_; }
  // Ends the body (the end of a deflate stream, the last chunk) after the handler returned.
  void Finish(boost::system::error_code& ec);

 private:
  void Send(std::string_view bytes, boost::system::error_code& ec);
  // Sends part of the body, as a chunk when chunked.
  void SendPart(std::string_view bytes, boost::system::error_code& ec);

  IConnectionStream& stream_;
  bool headOnly_;
  bool headerWritten_ = false;
  bool failed_ = false;
  bool chunked_ = false;
  bool bodiless_ = false;  // a status that has no body (1xx, 204, 304)
  std::unique_ptr<TDeflateStream> deflate_;
};

// A short answer of the server's own, e.g. 400 "Bad Request" as text/plain.
TIdHTTPResponseInfo PlainAnswer(int status, std::string text);

}  // namespace tarvo::web
