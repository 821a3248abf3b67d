// Turns what the engine produced for one script into the HTTP response record.
#pragma once

#include <stdexcept>

#include "web/HttpTypes.h"
#include "web/php/PhpWire.h"

namespace tarvo::web::php {

// A script set an informational status (1xx). This bridge sends one final answer per request;
// a 1xx sent as that answer would leave the client waiting for the real one (RFC 9110,
// section 15.2), so the request fails instead: "PHP script set the interim status <code>,
// which cannot be sent".
class EInterimStatus : public std::runtime_error {
 public:
  explicit EInterimStatus(int code)
      : std::runtime_error("PHP script set the interim status " + std::to_string(code) +
                           ", which cannot be sent") {}
};

// Maps the status and the header lines, in the engine's order: Set-Cookie lines become
// Cookies; Location, Pragma, Date, Expires, Last-Modified and Content-Type go into their
// fields exactly as the script gave them (so each is written once); Content-Length and
// Transfer-Encoding are left to the server, which frames the body; every other valid
// "Name: value" line goes to CustomHeaders. Lines that are not a valid header (the engine's
// status line among them) are never written.
// The status is the engine's response code; a Location without an explicit redirect or 201
// gives 302. Throws EInterimStatus for a 1xx status.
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
