// What the request dispatcher needs of a script runner: run one script for one request.
#pragma once

#include <string>

#include "web/HttpTypes.h"

namespace tarvo::web {

class IScriptRunner {
 public:
  virtual ~IScriptRunner() = default;
  // Runs DocRoot + ScriptPath for the request on the calling (connection) thread. Leaves the
  // script's output in AResponseInfo.ContentStream (possibly empty) and its header lines in
  // the response record. Throws std::runtime_error; its message becomes the 500 body.
  virtual void ExecuteScript(const std::string& ScriptPath, TIdContext& AContext,
                             TIdHTTPRequestInfo& ARequestInfo, TIdHTTPResponseInfo& AResponseInfo,
                             const std::string& DocRoot, const std::string& PathInfo) = 0;
};

}  // namespace tarvo::web
