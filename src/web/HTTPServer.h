// The HTTP/1.1 listener: binds a port on every local address (IPv4 and IPv6), serves each
// connection on a thread of its own taken from a pool of reusable threads, answers one
// request per connection and closes it, or, with KeepAlive on, serves further requests on
// the same connection.
//
// Wiring: set the properties, then SetActive(true). Properties are read when the server
// is switched on; change them only while it is not active.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "net/ConnectionStream.h"
#include "web/HttpSession.h"
#include "web/HttpTypes.h"

namespace tarvo::web {

// The transport connections are served over (src/net).
using net::IConnectionStream;
using net::IServerIOHandler;

class TIdHTTPServer {
 public:
  // Runs on the connection's thread after accept (and after the IOHandler's handshake),
  // before the request is read; context.Disconnect() refuses the client without an answer.
  using TOnConnect = std::function<void(TIdContext&)>;
  // Runs on the connection's thread right after accept, before any handshake and before the
  // connection takes a slot; false closes it at once without a byte sent.
  using TAdmitClient = std::function<bool(const TIdContext&)>;

  TIdHTTPServer();
  // Stops the server (see SetActive(false)).
  ~TIdHTTPServer();
  TIdHTTPServer(const TIdHTTPServer&) = delete;
  TIdHTTPServer& operator=(const TIdHTTPServer&) = delete;

  uint16_t DefaultPort = 80;  // 0 picks a free port (see BoundPort)
  // Empty: every local address, IPv4 and IPv6 (one dual-stack socket; IPv4 only where the
  // system has no IPv6). Otherwise one literal address, e.g. "127.0.0.1" or "::1".
  std::string BindAddress;
  TOnConnect OnConnect;
  // The address check that can be made before a handshake (the listener set-up installs the
  // client address filter here): with TLS a refused peer then costs no handshake. OnConnect
  // still runs, after the handshake, for the peers admitted here.
  TAdmitClient AdmitClient;
  TOnCommandGet OnCommandGet;  // every request; see ServeHttpExchange
  // Transport between socket and HTTP, e.g. TLS; none for plain HTTP. Shared with the
  // connection threads, so it lives until the last of them ends.
  std::shared_ptr<IServerIOHandler> IOHandler;
  THttpLimits Limits;
  // Persistent connections; off by default. A kept connection holds its thread and its slot
  // (below) while it waits for the next request, until a new client needs the slot.
  TKeepAlive KeepAlive;
  // Connections served at once. Beyond it a connection that has not yet sent a whole request
  // head (a kept one waiting for its next request, one in its TLS handshake or still sending
  // its head) gives way: one of the address holding the most connections, a waiting kept one
  // first, then the one longest in its stage. When every connection is busy with a request,
  // one more is accepted only to be turned away: a 503 on the plain port, closed on the TLS
  // port.
  int MaxConnections = 256;
  // Connections one client address (an IPv6 one by its /64) may hold at once, so that one
  // client cannot take every slot; beyond it one of that client's own connections gives way
  // as above, or the newcomer is turned away.
  int MaxConnectionsPerClient = 32;
  // A connection thread beyond the few the pool keeps ends after waiting this long for a
  // connection, so that a burst of clients leaves no crowd of idle threads behind.
  std::chrono::seconds IdleThreadTimeout{30};
  // How long stopping waits for connection threads busy in a handler. Threads still busy
  // after it are left to finish on their own (they hold no reference to this object).
  std::chrono::milliseconds StopTimeout{10'000};

  // Body limit from the settings' MaxUploadMB (values below 1 count as 1).
  void SetMaxUploadMB(int megabytes);

  // true: binds and listens, then returns; throws EIdCouldNotBindSocket when the port is in
  // use, std::system_error for other socket failures (the server then stays inactive).
  // false: stops listening, closes every open connection and waits (bounded by StopTimeout)
  // for the connection threads.
  void SetActive(bool active);
  bool Active() const { return shared_ != nullptr; }
  // The port actually bound while active; 0 when inactive.
  uint16_t BoundPort() const;

  struct TShared;  // state shared with the connection threads

 private:
  void Start();
  void Stop();

  std::shared_ptr<TShared> shared_;
};

}  // namespace tarvo::web
