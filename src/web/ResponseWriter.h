// Writing a filled response record to the connection.
#pragma once

#include "web/ConnectionStream.h"
#include "web/HttpTypes.h"

namespace tarvo::web {

// Writes `response` to `stream`: the header, then (unless `headOnly`) the body, which is the
// served file if ServeFile was called, else ContentText if not empty, else ContentStream.
// Content-Length is the length of that body; with no body at all, a ContentLength the
// handler set (a HEAD answer, say) is kept.
void WriteResponse(IConnectionStream& stream, const TIdHTTPResponseInfo& response, bool headOnly,
                   boost::system::error_code& ec);

// A short answer of the server's own, e.g. 400 "Bad Request" as text/plain.
TIdHTTPResponseInfo PlainAnswer(int status, std::string text);

}  // namespace tarvo::web
