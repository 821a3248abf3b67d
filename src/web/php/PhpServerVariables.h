// The per-request record of the PHP bridge and the server variables worked out from it.
// Everything here runs in the server process, on the connection's thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "web/HttpTypes.h"
#include "web/php/ReverseNames.h"

namespace tarvo::web::php {

// One call of ExecuteScript: what the script's server variables are made of.
struct TPHPControlBlock {
  TPHPControlBlock(const TIdHTTPRequestInfo& request, TIdContext& context)
      : RequestInfo(request), Context(context) {}
  const TIdHTTPRequestInfo& RequestInfo;
  TIdContext& Context;
  bool HasServer = false;
  std::string ServerSoftware;  // the HTTP server's, when there is one
  std::string DocumentRoot;    // without a trailing delimiter
  std::string PathInfo;
  std::string PathTranslated;  // normalised DocumentRoot + "/" + Document
  std::string ScriptFile;      // DocumentRoot + ScriptPath: the file that runs
  std::string ServerAdmin;
  int32_t PostLength = 0;
  TReverseNames* Names = nullptr;  // the runner's; none: REMOTE_HOST is the address
};

// The 45 names every script finds in $_SERVER, in registration order.
extern const std::array<const char*, 45> ServerVariableNames;

// The value of one name of ServerVariableNames (matched without case); "" for other names.
std::string GetServerVariable(const TPHPControlBlock& block, std::string_view name);

// "SCRIPT_NAME": Document up to and including its first ".php" (found without case), or all
// of it when it holds none.
std::string ScriptName(const std::string& document);

// The path made absolute with "." dropped and each ".." removing the segment before it; "/"
// is the separator. Works on the text alone.
std::string NormalisePath(std::string_view path);

// Everything registered into $_SERVER, in order: "PHP_SELF", the 45 names, then REQUEST_URI,
// SCRIPT_FILENAME, REMOTE_PORT, HTTPS (under TLS), REQUEST_SCHEME and each further request
// header as HTTP_* (CGI/1.1, RFC 3875 section 4.1.18).
std::vector<std::pair<std::string, std::string>> BuildServerVariables(
    const TPHPControlBlock& block);

}  // namespace tarvo::web::php
