/*
 * Admits or turns away a connection by its peer's address. HTTPServerConnect asks the context
 * overload of ClientAdmitted, which fetches the address texts and hands them to the text overload;
 * that one parses them with IPv4Number and IsLoopback. No state is kept between calls.
 */
#include "web/ClientFilter.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <optional>
#include <string>

namespace tarvo::web {
namespace {

// An IPv4 address as a number, first dotted part most significant. IPv4-mapped IPv6
// addresses (::ffff:a.b.c.d) count as IPv4: a dual-stack socket shows IPv4 peers so.
std::optional<uint32_t> IPv4Number(std::string_view ip) {
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string text(ip);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return ntohl(v4.s_addr);
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t number = 0;
    for (int i = 12; i < 16; ++i) number = number << 8 | v6.s6_addr[i];
    return number;
  }
  return std::nullopt;
}

}  // namespace

bool IsLoopback(std::string_view ip) {
  if (const auto v4 = IPv4Number(ip)) return (*v4 >> 24) == 127;
  const std::string text(ip);
  in6_addr v6{};
  return inet_pton(AF_INET6, text.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

bool ClientAdmitted(int IPRanges, std::string_view peerIP, std::string_view localIP) {
  switch (IPRanges) {
    case kLocalSubnet: {
      if (IsLoopback(peerIP)) return true;
      const auto peer = IPv4Number(peerIP);
      const auto local = IPv4Number(localIP);
      return peer && local && (*peer ^ *local) <= 255;
    }
    case kLocalhostOnly:
      return IsLoopback(peerIP);
    default:
      return true;
  }
}

bool ClientAdmitted(int IPRanges, const TIdContext& AContext) {
  if (IPRanges != kLocalSubnet && IPRanges != kLocalhostOnly) return true;
  const std::string local = IPRanges == kLocalSubnet ? AContext.LocalIP() : std::string();
  return ClientAdmitted(IPRanges, AContext.PeerIP(), local);
}

void HTTPServerConnect(TIdContext& AContext, int IPRanges) {
  if (!ClientAdmitted(IPRanges, AContext)) AContext.Disconnect();
}

}  // namespace tarvo::web
