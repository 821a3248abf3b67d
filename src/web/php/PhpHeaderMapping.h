// Turns what the engine produced for one script into the HTTP response record.
#pragma once

#include "web/HttpTypes.h"
#include "web/php/PhpWire.h"

namespace tarvo::web::php {

// Moves the output into ContentStream and maps the header lines, in the engine's order:
// Set-Cookie lines become Cookies; Location, Pragma, Date, Expires, Last-Modified and
// Content-Type go into their fields exactly as the script gave them (so each is written
// once); Content-Length and Transfer-Encoding are left to the server, which frames the body;
// every other valid "Name: value" line goes to CustomHeaders. Lines that are not a valid
// header (the engine's status line among them) are never written.
// The status is the engine's response code; a Location without an explicit redirect or 201
// gives 302.
void MapResponse(TPhpResponse&& engine, TIdHTTPResponseInfo& response);

}  // namespace tarvo::web::php
