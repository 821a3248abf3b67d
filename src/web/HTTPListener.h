// Building the HTTP listener from what its owner hands over: the server with the request
// dispatcher as its OnCommandGet and the client address filter as its OnConnect, not yet
// switched on.
//
//   HTTPServer.reset();  // the old server stops and joins its connection threads
//   HTTPServer = web::BuildHTTPServer(options);  // port, limits and readers of the settings
//   // with TLS: HTTPServer->IOHandler = <the TLS handler>;
//   HTTPServer->SetActive(true);  // throws EIdCouldNotBindSocket when the port is taken
//   AppendLog(Format(Translate(web::kListeningLogText), ServerPort));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"
#include "web/ScriptRunner.h"

namespace tarvo::web {

// The log line after switching on; translate it, then put the port in place of %d.
inline constexpr const char* kListeningLogText = "Pondrel listening on port %d";

// What the listener takes from its owner. Port and body limit are fixed for the server's
// life; the two functions are called afresh, for every request and every connection, from
// connection threads, so a changed setting counts at once. Whatever they read must outlive
// the server.
struct THTTPServerOptions {
  uint16_t Port = 80;
  int MaxUploadMB = 10;
  TRequestDispatcher::TSettingsSource Dispatcher;  // document root, zlib, update preference
  std::function<int()> IPRanges;                   // a TIPRanges value (ClientFilter.h)
  // May be null (no PHP engine). Shared with the handler: a connection thread that outlives
  // the server's stop time-out may still be inside it.
  std::shared_ptr<IScriptRunner> Runner;
  // Persistent connections ([server] keepalive); off: one request per connection.
  TKeepAlive KeepAlive;
  // The dispatcher's log lines (the .htaccess notes), from connection threads; may be null.
  TLogLine Log;
};

// A server with DefaultPort = Port, the body limit from MaxUploadMB, KeepAlive, OnCommandGet = a
// dispatcher (owned by the server's handler, so it lives as long as any connection thread),
// AdmitClient = the address filter (before any TLS handshake) and OnConnect =
// HTTPServerConnect. Throws std::invalid_argument when Dispatcher or IPRanges is empty.
// Inactive: the caller attaches a TLS IOHandler if wanted and calls
// SetActive(true).
std::unique_ptr<TIdHTTPServer> BuildHTTPServer(THTTPServerOptions options);

}  // namespace tarvo::web
