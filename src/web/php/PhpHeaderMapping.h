// Turns what the engine produced for one script into the HTTP response record.
#pragma once

#include "web/HttpTypes.h"
#include "web/php/PhpWire.h"

namespace tarvo::web::php {

// Maps the status and the header lines, in the engine's order: Set-Cookie lines become
// Cookies; Location, Pragma, Date, Expires, Last-Modified and Content-Type go into their
// fields exactly as the script gave them (so each is written once); Content-Length and
// Transfer-Encoding are left to the server, which frames the body; every other valid
// "Name: value" line goes to CustomHeaders. Lines that are not a valid header (the engine's
// status line among them) are never written.
// The status is the engine's response code; a Location without an explicit redirect or 201
// gives 302.
void MapHeaders(const TPhpResponse& engine, TIdHTTPResponseInfo& response);

// Carries a worker's answer onto the response. The parts a script flushed go to the client at
// once, the header first (when the server offers no connection for that, they are collected
// like the rest); the final answer fills the record, its output in ContentStream or, when it
// came as a file, as the file the server sends; after parts, its output follows them.
class TScriptAnswer {
 public:
  explicit TScriptAnswer(TIdHTTPResponseInfo& response) : response_(response) {}
  // Throws std::runtime_error when the client is gone.
  void Part(TPhpResponse& part);
  void Final(TPhpResponse&& answer);

 private:
  void Headers(const TPhpResponse& engine);
  void Send(const TPhpResponse& engine);
  void Collect(TPhpResponse&& engine);

  TIdHTTPResponseInfo& response_;
  bool headersMapped_ = false;
  bool streaming_ = false;
};

// MapHeaders, then the output as TScriptAnswer::Final puts it.
void MapResponse(TPhpResponse&& engine, TIdHTTPResponseInfo& response);

}  // namespace tarvo::web::php
