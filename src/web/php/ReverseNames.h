// Reverse name look-ups of client addresses for REMOTE_HOST, remembered for a while: every
// script request needs one, and a client without a name would otherwise cost a DNS round
// (or its time-out) on every request. Safe to use from any number of threads.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

namespace tarvo::web::php {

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

}  // namespace tarvo::web::php
