/*
 * Answers from the cache while an entry is fresh; otherwise asks the resolver and stores the
 * outcome, a failure too, as the address text itself.
 */
#include "web/php/ReverseNames.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

namespace tarvo::web::php {
namespace {

std::string LookUpNow(const std::string& ip) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return ip;
  }
  char host[NI_MAXHOST];
  // NI_NAMEREQD makes an address without a name an error, so the caller's own spelling comes back.
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return ip;
  return host;
}

}  // namespace

std::string TReverseNames::Lookup(const std::string& ip) {
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mutex_);
    const auto found = entries_.find(ip);
    if (found != entries_.end() && found->second.Expires > now) return found->second.Name;
  }
  std::string name = LookUpNow(ip);  // not under the lock: it may wait for DNS
  std::lock_guard lock(mutex_);
  // A full table is emptied whole, fresh entries included, which bounds it without tracking age.
  if (entries_.size() >= kMaxEntries) entries_.clear();
  // Threads that missed together each store; the last wins. Expiry counts from before the look-up.
  entries_[ip] = TEntry{name, now + kKeepFor};
  return name;
}

}  // namespace tarvo::web::php
