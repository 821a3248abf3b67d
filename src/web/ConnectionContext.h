// The context of one accepted connection, as handlers see it (TIdContext).
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <optional>
#include <string>

#include "web/HttpTypes.h"
#include "net/TimedSocket.h"

namespace tarvo::web {

// The transport connections are served over (src/net).
using net::TTimedSocket;

// Text form of a socket address without the port; an IPv4-mapped IPv6 address
// (::ffff:a.b.c.d, how a dual-stack socket shows IPv4 peers) is given in dotted form.
std::string AddressText(const sockaddr_storage& address);
uint16_t AddressPort(const sockaddr_storage& address);

class TConnectionContext;

// The listener's view of kept connections that wait for their next request: when every slot
// is taken it ends the one that has waited longest, to make room for a new client.
class IIdleConnections {
 public:
  virtual ~IIdleConnections() = default;
  // `connection` now waits for its next request.
  virtual void BeginIdle(TConnectionContext& connection) = 0;
  // Its next request has begun; false when the connection was ended meanwhile.
  virtual bool EndIdle(TConnectionContext& connection) = 0;
};

class TConnectionContext final : public TIdContext {
 public:
  TConnectionContext(TTimedSocket& socket, const sockaddr_storage& peer, bool tls)
      : socket_(socket), peer_(peer), peerIP_(AddressText(peer)), tls_(tls) {}

  std::string LocalIP() const override;
  uint16_t LocalPort() const override;
  std::string PeerIP() const override { return peerIP_; }
  uint16_t PeerPort() const override { return AddressPort(peer_); }
  bool IsTLS() const override { return tls_; }
  void Disconnect() override;
  bool ClientGone() const override;

  bool IsDisconnected() const { return disconnected_; }
  TTimedSocket& Socket() { return socket_; }

  // Who is told of the waits between requests; none (the default): nobody.
  void SetIdleConnections(IIdleConnections* idle) { idle_ = idle; }
  void BeginIdle() {
    if (idle_) idle_->BeginIdle(*this);
  }
  bool EndIdle() { return !idle_ || idle_->EndIdle(*this); }

 private:
  // The address the client connected to, asked of the socket once: a connection's local
  // address does not change, and scripts and filters ask for it on every request.
  const sockaddr_storage& Local() const;

  TTimedSocket& socket_;
  sockaddr_storage peer_;
  std::string peerIP_;
  mutable std::optional<sockaddr_storage> local_;
  bool tls_;
  bool disconnected_ = false;
  IIdleConnections* idle_ = nullptr;
};

}  // namespace tarvo::web
