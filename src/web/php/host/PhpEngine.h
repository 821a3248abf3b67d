// The PHP engine inside the host process: the server interface module ("SAPI") with its
// callbacks, and one request at a time in a forked worker. The library is loaded and bound
// first (BindEngine in EngineBinding.h). Single-threaded by design: Debian's libphp is the
// non-thread-safe build.
#pragma once

#include <string>

#include "web/php/PhpWire.h"

namespace tarvo::web::php {

// Starts the bound engine with our module records (StartEngineAs); `iniPath` (when not empty)
// overrides the engine's php.ini search, and `iniEntries` ("key=value" lines, may be empty) are
// read after every ini file and win over them. Returns false when the engine did not start.
bool StartEngine(const std::string& iniPath, const std::string& iniEntries);

// php_module_shutdown_wrapper and sapi_shutdown.
void StopEngine();

// Runs one script (php_request_startup / php_execute_script / php_request_shutdown) and
// fills `response` from the callbacks. Output the script flushes goes to `channel` as parts
// of the answer at once (see TPhpResponse); what is left at the end is in `output`.
void RunRequest(const TPhpRequest& request, int channel, TPhpResponse& response, TSpool& output);

}  // namespace tarvo::web::php
