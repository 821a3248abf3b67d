// Building the HTTP listener from the settings: the server with the request dispatcher as
// its OnCommandGet and the client address filter as its OnConnect, not yet switched on.
//
//   HTTPServer.reset();  // the old server stops and joins its connection threads
//   HTTPServer = web::BuildHTTPServer(config::Settings(), PHPRunner);  // shared_ptr
//   // with TLS: HTTPServer->IOHandler = <the TLS handler>;
//   HTTPServer->SetActive(true);  // throws EIdCouldNotBindSocket when the port is taken
//   AppendLog(Format(Translate(web::kListeningLogText), ServerPort));
#pragma once

#include <memory>

#include "config/Settings.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"
#include "web/ScriptRunner.h"

namespace tarvo::web {

// The log line after switching on; translate it, then put the port in place of %d.
inline constexpr const char* kListeningLogText = "Pondrel listening on port %d";

// A dispatcher reading DocRoot, UseZLib and PreferUpdate from `settings` for every request.
// `settings` and `runner` (may be null) must outlive it.
std::shared_ptr<TRequestDispatcher> MakeRequestDispatcher(const config::TSettings& settings,
                                                          IScriptRunner* runner);

// A server with DefaultPort = ServerPort, the body limit from MaxUploadMB, OnCommandGet =
// the dispatcher (owned by the server's handler, so it lives as long as any connection
// thread), AdmitClient = the address filter (before any TLS handshake) and OnConnect =
// HTTPServerConnect, both with IPRanges read afresh per connection. The handler shares
// `runner` (may be null): a connection thread that outlives the server's stop time-out may
// still be inside it. Inactive: the caller attaches a TLS IOHandler if wanted and calls
// SetActive(true).
std::unique_ptr<TIdHTTPServer> BuildHTTPServer(const config::TSettings& settings,
                                               std::shared_ptr<IScriptRunner> runner);

}  // namespace tarvo::web
