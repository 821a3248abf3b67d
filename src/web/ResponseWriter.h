// Writing a filled response record to the connection.
#pragma once

#include <memory>

#include "web/ConnectionStream.h"
#include "web/HttpTypes.h"

namespace tarvo::web {

class TDeflateStream;

// Writes `response` to `stream`: the header, then (unless `headOnly`) the body, which is the
// served file if ServeFile was called, else ContentText if not empty, else ContentStream.
// Content-Length is the length of that body; with no body at all, a ContentLength the
// handler set (a HEAD answer, say) is kept.
void WriteResponse(IConnectionStream& stream, const TIdHTTPResponseInfo& response, bool headOnly,
                   boost::system::error_code& ec);

// The connection of one exchange as the handler sees it (TIdHTTPResponseInfo::Connection):
// an answer written in parts while the handler runs, its body ended by the connection's close.
// With `headOnly` (HEAD) only the header is written.
class TStreamedAnswer final : public IResponseConnection {
 public:
  TStreamedAnswer(IConnectionStream& stream, bool headOnly);
  ~TStreamedAnswer() override;
  void WriteHeader(TIdHTTPResponseInfo& response) override;
  void WriteContent(std::string_view data) override;
  bool HeaderWritten() const override { return headerWritten_; }
  // Ends the body (the end of a deflate stream) after the handler returned.
  void Finish(boost::system::error_code& ec);

 private:
  void Send(std::string_view bytes, boost::system::error_code& ec);

  IConnectionStream& stream_;
  bool headOnly_;
  bool headerWritten_ = false;
  bool failed_ = false;
  std::unique_ptr<TDeflateStream> deflate_;
};

// A short answer of the server's own, e.g. 400 "Bad Request" as text/plain.
TIdHTTPResponseInfo PlainAnswer(int status, std::string text);

}  // namespace tarvo::web
