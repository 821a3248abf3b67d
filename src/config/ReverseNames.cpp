#include "config/ReverseNames.h"

#include <netdb.h>
#include <sys/socket.h>

#include <memory>

namespace tarvo::config {

std::optional<std::string> ReverseName(const std::string& ip) {
  // A numeric host only: getaddrinfo parses the text (both families, with a scope) and asks no
  // server.
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (::getaddrinfo(ip.c_str(), nullptr, &hints, &found) != 0 || found == nullptr)
    return std::nullopt;
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> address(found, &::freeaddrinfo);
  char host[NI_MAXHOST];
  if (::getnameinfo(address->ai_addr, address->ai_addrlen, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return std::nullopt;
  return std::string(host);
}

std::string TReverseNames::Lookup(const std::string& ip) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(ip);
    if (found != entries_.end() && found->second.Expires > now) return found->second.Name;
  }
  std::string name = ReverseName(ip).value_or(ip);  // not under the lock: it may wait for DNS
  std::lock_guard lock(mutex_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_[ip] = TEntry{name, now + kKeepFor};
  return name;
}

}  // namespace tarvo::config
