#include "web/ConnectionContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

namespace tarvo::web {

std::string AddressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr))
      inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof text);
    else
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  }
  return text;
}

uint16_t AddressPort(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
  if (address.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
  return 0;
}

const sockaddr_storage& TConnectionContext::Local() const {
  if (!local_) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    ::getsockname(socket_.NativeHandle(), reinterpret_cast<sockaddr*>(&local), &length);
    local_ = local;
  }
  return *local_;
}

std::string TConnectionContext::LocalIP() const { return AddressText(Local()); }

uint16_t TConnectionContext::LocalPort() const { return AddressPort(Local()); }

bool TConnectionContext::ClientGone() const {
  // The client's FIN or reset; data it may still have sent doesn't matter here.
  pollfd pfd{socket_.NativeHandle(), POLLRDHUP, 0};
  return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

void TConnectionContext::Disconnect() {
  disconnected_ = true;
  socket_.Shutdown();
}

}  // namespace tarvo::web
