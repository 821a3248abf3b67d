// The PHP engine inside the host process: loading the library, the server interface
// module ("SAPI") with its callbacks, and one request at a time in a forked worker.
// Single-threaded by design: Debian's libphp is the non-thread-safe build.
#pragma once

#include <string>

#include "web/php/PhpWire.h"

namespace tarvo::web::php {

// Loads `libraryName` and links every entry point. Returns "" on success, otherwise the
// message: "<library> not found" or "Unable to link <entry point> function".
std::string LoadEngineLibrary(const std::string& libraryName);

// sapi_startup and php_module_startup with our module records; `iniPath` (when not empty)
// overrides the engine's php.ini search. Returns false when the engine did not start.
bool StartEngine(const std::string& iniPath);

// php_module_shutdown_wrapper and sapi_shutdown.
void StopEngine();

// Runs one script (php_request_startup / php_execute_script / php_request_shutdown) and
// fills `response` from the callbacks. Output the script flushes goes to `channel` as parts
// of the answer at once (see TPhpResponse); what is left at the end is in `output`.
void RunRequest(const TPhpRequest& request, int channel, TPhpResponse& response, TSpool& output);

}  // namespace tarvo::web::php
