#include "web/ConnectionContext.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>

namespace tarvo::web {

namespace {

// Dotted decimal of the four bytes at `bytes`: what inet_ntop gives, without its formatted
// printing (which costs more than the rest of a request's address work together).
std::string DottedQuad(const unsigned char* bytes) {
  char text[INET_ADDRSTRLEN];
  char* out = text;
  for (int i = 0; i < 4; ++i) {
    if (i > 0) *out++ = '.';
    const unsigned value = bytes[i];
    if (value >= 100) *out++ = static_cast<char>('0' + value / 100);
    if (value >= 10) *out++ = static_cast<char>('0' + value / 10 % 10);
    *out++ = static_cast<char>('0' + value % 10);
  }
  return std::string(text, out);
}

}  // namespace

std::string AddressText(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return DottedQuad(reinterpret_cast<const unsigned char*>(&v4.sin_addr));
  }
  if (address.ss_family != AF_INET6) return {};
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
  if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return DottedQuad(&v6.sin6_addr.s6_addr[12]);
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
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
