// Which name server the relay asks for mail exchangers: the first one the system's
// resolver configuration lists. Read anew for every message; nothing is cached.
#pragma once

#include <string>

namespace tarvo::mail {

inline constexpr const char* kResolvConf = "/etc/resolv.conf";
// systemd-resolved's list of the upstream servers, for systems whose /etc/resolv.conf
// is missing or unreadable.
inline constexpr const char* kResolvedUpstream = "/run/systemd/resolve/resolv.conf";

// The IPv4 "nameserver" entries of the resolver configuration at path, in file order,
// joined by "," with no spaces; "" when the file lists none; "..." when it cannot be read.
std::string GetDNSServers(const std::string& path = kResolvConf);

// The first name server: GetDNSServers(primary), or, when that is "...",
// GetDNSServers(fallback) (itself "" when unreadable); cut before the first ",".
// "" means no name server is known.
std::string GetNameServer(const std::string& primary = kResolvConf,
                          const std::string& fallback = kResolvedUpstream);

}  // namespace tarvo::mail
