/*
 * Carries a script's answer onto the response record by one of two routes. Whichever message comes
 * first has its status and header lines mapped, once; later messages add only output. If that
 * first message is a flushed part, WriteHeader decides the route: when it returns true, this
 * output and what follows are written straight to the connection, otherwise they gather in the
 * record. An answer without parts always goes into the record, which is also how MapResponse
 * works.
 */
#include "web/php/PhpHeaderMapping.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>

#include "web/php/PhpText.h"

namespace tarvo::web::php {
namespace {

bool HasLineBreak(std::string_view value) {
  return value.find_first_of("\r\n") != std::string_view::npos;
}

// Hands the output file's bytes to `use` in blocks of 64 KiB.
template <typename TUse>
void ForEachBlock(const TPhpResponse& engine, TUse&& use) {
  std::string block(64 * 1024, '\0');
  for (uint64_t offset = 0; offset < engine.OutputSize;) {
    const ssize_t n =
        ::pread(engine.OutputFile.Get(), block.data(), block.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    // A file shorter than OutputSize ends in a read of 0 bytes; without the throw the offset would
    // never get there and the loop would not end.
    if (n <= 0) throw std::runtime_error("Cannot read the script's output");
    use(std::string_view(block).substr(0, static_cast<size_t>(n)));
    offset += static_cast<uint64_t>(n);
  }
}

}  // namespace

void MapHeaders(const TPhpResponse& engine, TIdHTTPResponseInfo& response) {
  // Checked before the record is touched, so a refused answer leaves no half-mapped fields behind.
  if (engine.ResponseCode >= 100 && engine.ResponseCode <= 199)
    throw EInterimStatus(engine.ResponseCode);
  // A code outside 100 to 999, such as 0, is answered as 200.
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
    // A line break inside a value could start a header line of its own, so the whole line is
    // dropped.
    if (!IsToken(name) || HasLineBreak(value)) continue;
    const auto is = [&](const char* n) { return EqualsIgnoringCase(name, n); };
    // Cookies accumulate, while for the single fields below a repeated line overwrites the earlier
    // one.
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
  // Goes by the script's code: 200 or 404 with a Location becomes 302, while 201 and 307 stay.
  if (!response.Location.empty() && (code < 300 || code > 399) && code != 201) {
    response.ResponseNo = 302;
  }
}

void TScriptAnswer::Headers(const TPhpResponse& engine) {
  // Mapping twice would add the cookies and custom headers again.
  if (headersMapped_) return;
  MapHeaders(engine, response_);
  headersMapped_ = true;
}

void TScriptAnswer::Part(TPhpResponse& part) {
  if (!headersMapped_) {
    Headers(part);
    streaming_ = response_.WriteHeader();
  }
  if (streaming_)
    Send(part);
  else
    Collect(std::move(part));
}

void TScriptAnswer::Final(TPhpResponse&& answer) {
  Headers(answer);
  if (streaming_)
    Send(answer);
  else
    Collect(std::move(answer));
}

void TScriptAnswer::Send(const TPhpResponse& engine) {
  if (engine.OutputInFile)
    ForEachBlock(engine, [&](std::string_view block) { response_.WriteContent(block); });
  else
    response_.WriteContent(engine.Output);
}

void TScriptAnswer::Collect(TPhpResponse&& engine) {
  // A served file is the whole body, so it fits only a final answer with nothing gathered before
  // it; otherwise its bytes are appended to ContentStream.
  const bool nothingYet =
      !response_.ServedFileHandle && (!response_.ContentStream || response_.ContentStream->empty());
  if (engine.OutputInFile && engine.Final && nothingYet) {
    // Sent from the file as it is (sendfile on plain connections): no copy in this process.
    response_.ServedFileHandle = std::make_shared<TOpenFile>(
        engine.OutputFile.Release(), static_cast<int64_t>(engine.OutputSize));
    return;
  }
  if (!response_.ContentStream) response_.ContentStream.emplace();
  if (engine.OutputInFile)  // only parts collected without a connection come here
    ForEachBlock(engine, [&](std::string_view block) { response_.ContentStream->append(block); });
  else if (response_.ContentStream->empty())
    response_.ContentStream = std::move(engine.Output);
  else
    response_.ContentStream->append(engine.Output);
}

void MapResponse(TPhpResponse&& engine, TIdHTTPResponseInfo& response) {
  TScriptAnswer(response).Final(std::move(engine));
}

}  // namespace tarvo::web::php
