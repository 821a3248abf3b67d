// The client address filter: which peers may use the HTTP listener at all.
#pragma once

#include <string_view>

#include "web/HttpTypes.h"

namespace tarvo::web {

// Values of the IPRanges setting.
enum TIPRanges : int { kAllClients = 0, kLocalSubnet = 1, kLocalhostOnly = 2 };

// True when `peerIP` is a loopback address: 127.0.0.0/8, ::1 or IPv4-mapped 127.0.0.0/8.
bool IsLoopback(std::string_view ip);

// Decides for one connection from the address texts of the peer and of the local end.
//  1 (local subnet): loopback peers pass; otherwise both must be IPv4 and share the first
//    three parts (a fixed /24, whatever the interface's mask); IPv6 peers are refused.
//  2 (localhost): loopback peers only.
//  Any other value: every peer passes.
bool ClientAdmitted(int IPRanges, std::string_view peerIP, std::string_view localIP);

// The same decision for a connection, reading its local address only where it counts.
bool ClientAdmitted(int IPRanges, const TIdContext& AContext);

// The listener's OnConnect: refuses a client by closing the connection at once, with no
// answer and nothing logged.
void HTTPServerConnect(TIdContext& AContext, int IPRanges);

}  // namespace tarvo::web
