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

// Where a connection stands. Until its request head is whole a connection has cost the server
// nothing but its slot, so a connection in any stage but Busy gives way when a newcomer needs
// the slot (see TIdHTTPServer::MaxConnections).
enum class TConnectionStage {
  Handshake,  // the TLS handshake runs
  Head,       // the request line and fields are being read
  Idle,       // a kept connection waits for its next request
  Busy,       // a request is read, handled and answered
};

// The listener's view of the stages of its connections.
class IConnectionStages {
 public:
  virtual ~IConnectionStages() = default;
  // `connection` enters `stage`; false when the listener has ended it to make room.
  virtual bool Enter(TConnectionContext& connection, TConnectionStage stage) = 0;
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

  // Who is told of the connection's stages; none (the default): nobody.
  void SetStages(IConnectionStages* stages) { stages_ = stages; }
  // false when the connection was ended to make room for another: drop it without an answer.
  bool Enter(TConnectionStage stage) { return !stages_ || stages_->Enter(*this, stage); }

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
  IConnectionStages* stages_ = nullptr;
};

}  // namespace tarvo::web
