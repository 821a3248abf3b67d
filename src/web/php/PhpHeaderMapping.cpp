#include "web/php/PhpHeaderMapping.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "web/php/PhpText.h"

namespace tarvo::web::php {
namespace {

bool HasLineBreak(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

void MapResponse(TPhpResponse&& engine, TIdHTTPResponseInfo& response) {
  const int code =
      engine.ResponseCode >= 100 && engine.ResponseCode <= 999 ? engine.ResponseCode : 200;
  response.ResponseNo = code;
  // The engine's status line is not used: without a reason from the script it reads
  // "HTTP/1.0 <code> X" (sapi_send_headers), so the server's standard reason text is sent.
  for (const std::string& line : engine.HeaderLines) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    const std::string_view name = std::string_view(line).substr(0, colon);
    std::string_view value = std::string_view(line).substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    if (!IsToken(name) || HasLineBreak(value)) continue;
    const auto is = [&](const char* n) { return EqualsIgnoringCase(name, n); };
    if (is("Set-Cookie"))
      response.Cookies.emplace_back(value);
    else if (is("Location"))
      response.Location = value;
    else if (is("Pragma"))
      response.Pragma = value;
    else if (is("Date"))
      response.Date = value;
    else if (is("Expires"))
      response.Expires = value;
    else if (is("Last-Modified"))
      response.LastModified = value;
    else if (is("Content-Type"))
      response.ContentType = value;
    else if (!is("Content-Length") && !is("Transfer-Encoding"))
      response.CustomHeaders.Add(std::string(name), std::string(value));
  }
  if (!response.Location.empty() && (code < 300 || code > 399) && code != 201) {
    response.ResponseNo = 302;
  }
  response.ContentStream = std::move(engine.Output);
}

}  // namespace tarvo::web::php
