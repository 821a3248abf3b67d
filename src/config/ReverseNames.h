// Reverse name look-ups of numeric client addresses: one look-up as it happens (the mail
// receiver's trace field), and the same remembered for a while (the scripts' REMOTE_HOST, which
// every script request needs: a client without a name would otherwise cost a DNS round, or its
// time-out, on every request).
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace tarvo::config {

// The host name of a numeric IPv4 or IPv6 address (an IPv6 scope such as "%eth0" allowed) by a
// reverse look-up through the system's resolver, which also bounds the wait; nullopt when the
// text is not an address or the address has no name.
std::optional<std::string> ReverseName(const std::string& ip);

// ReverseName, remembered for kKeepFor. Safe to use from any number of threads.
class TReverseNames {
 public:
  // The host name of `ip`, or `ip` itself when it has none (or is not an address).
  std::string Lookup(const std::string& ip);

  static constexpr std::chrono::seconds kKeepFor{60};
  static constexpr size_t kMaxEntries = 1024;

 private:
  struct TEntry {
    std::string Name;
    std::chrono::steady_clock::time_point Expires;
  };
  std::mutex mutex_;
  std::unordered_map<std::string, TEntry> entries_;
};

}  // namespace tarvo::config
