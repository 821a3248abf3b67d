// Building the HTTP listener from what its owner hands over: the server with the request
// dispatcher as its OnCommandGet and the client address filter as its OnConnect, not yet
// switched on.
//
//   HTTPServer.reset();  // the old server stops and joins its connection threads
//   HTTPServer = web::BuildHTTPServer(options);  // port, limits and the shared settings
//   // with TLS: HTTPServer->IOHandler = <the TLS handler>;
//   HTTPServer->SetActive(true);  // throws EIdCouldNotBindSocket when the port is taken
//   AppendLog(Format(Translate(web::kListeningLogText), ServerPort));
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"
#include "web/ScriptRunner.h"

namespace tarvo::web {

// The log line after switching on; translate it, then put the port in place of %d.
inline constexpr const char* kListeningLogText = "Pondrel listening on port %d";

// What a server reads of the settings while it runs: the dispatcher's values for every request,
// the client ranges for every connection.
struct THTTPServerSettings {
  TDispatcherSettings Dispatcher;
  int IPRanges = 0;  // a TIPRanges value (ClientFilter.h)
};

// The settings a server reads while it runs, shared by its owner and its connection threads.
// The owner takes a copy of its settings when it builds the server and hands over a new one when
// a setting that counts at once changes (client ranges, compression, update preference, front
// controller); being shared, the values stay valid for a connection thread that outlives the
// server and its owner. Safe from any thread.
class TLiveHTTPSettings {
 public:
  explicit TLiveHTTPSettings(THTTPServerSettings values);
  // The values as they stand now; a request or connection keeps what it got for its duration.
  std::shared_ptr<const THTTPServerSettings> Get() const;
  // Replaces the values; requests and connections that begin afterwards see the new ones.
  void Set(THTTPServerSettings values);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const THTTPServerSettings> values_;
};

// What the listener takes from its owner. Port, body limit and persistent connections are fixed
// for the server's life; Settings is read afresh for every request and every connection, from
// connection threads. The handler holds nothing of its owner's by reference, except what Log
// reaches.
struct THTTPServerOptions {
  uint16_t Port = 80;
  int MaxUploadMB = 10;
  // Document root, zlib, update preference, front controller, deny patterns, client ranges.
  std::shared_ptr<TLiveHTTPSettings> Settings;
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
// HTTPServerConnect. Throws std::invalid_argument when Settings is null.
// Inactive: the caller attaches a TLS IOHandler if wanted and calls
// SetActive(true).
std::unique_ptr<TIdHTTPServer> BuildHTTPServer(THTTPServerOptions options);

}  // namespace tarvo::web
