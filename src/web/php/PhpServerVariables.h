// The per-request record of the PHP bridge and the server variables worked out from it.
// Everything here runs in the server process, on the connection's thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ReverseNames.h"
#include "web/HttpTypes.h"
#include "web/php/PhpVariableNames.h"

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
  std::string PathTranslated;  // normalised DocumentRoot + "/" + (PathInfo, or else Document)
  std::string ScriptName;      // the script's URL path (see ScriptName below)
  std::string ScriptFile;      // DocumentRoot + ScriptPath: the file that runs
  std::string ServerAdmin;
  int32_t PostLength = 0;
  config::TReverseNames* Names = nullptr;  // the runner's; none: REMOTE_HOST is the address
};

// The value of one name of ServerVariableNames (matched without case); "" for other names.
std::string GetServerVariable(const TPHPControlBlock& block, std::string_view name);

// "SCRIPT_NAME": the script's URL path, ScriptPath; the request's own path when it asked for
// the root ("" or "/"), where the dispatcher picked the default script.
std::string ScriptName(const std::string& document, const std::string& scriptPath);

using web::ServerName;  // SERVER_NAME, shared with the rewrite rules (HttpTypes.h)

// Everything registered into $_SERVER, in order: "PHP_SELF", the 45 names (AUTH_TYPE only
// when the request brought credentials, those that stand for a request header only when the
// request has it), then REQUEST_URI, SCRIPT_FILENAME, REMOTE_PORT,
// HTTPS (under TLS), REQUEST_SCHEME and each further request header as HTTP_* (CGI/1.1,
// RFC 3875 section 4.1.18).
std::vector<std::pair<std::string, std::string>> BuildServerVariables(
    const TPHPControlBlock& block);

}  // namespace tarvo::web::php
