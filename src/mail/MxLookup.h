// The relay's DNS look-up: one MX question, over UDP, to one given name server, with
// recursion desired, read through ldns (packet building and parsing). A reply marked as
// truncated is asked again over TCP.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::mail {

class TCancel;

struct TDnsRecord {
  enum class TType { MX, NS, Other };
  TType Type = TType::Other;
  std::string Host;              // MX: exchange host name; NS: name server host name; no final "."
  std::uint16_t Preference = 0;  // MX only
};

struct TDnsAnswer {
  bool Answered = false;            // false: no usable reply came within the wait
  std::vector<TDnsRecord> Records;  // answer, authority and additional sections, in order
};

// Asks server (an IPv4 address, or a host name resolved through the system) on UDP port
// for the MX records of domain, waiting at most wait for the reply (8192 bytes at most); a
// reply with the TC bit set is asked again over TCP on the same port within the same wait.
// A reply of at most 4 bytes counts as none. Throws EIdDnsResolverError for a reply shorter
// than a DNS header, with another identifier, that ldns cannot parse, or with a non-zero
// response code; ENetError when the server's name does not resolve.
TDnsAnswer LookupMX(const std::string& server, int port, const std::string& domain,
                    std::chrono::milliseconds wait, TCancel* cancel);

}  // namespace tarvo::mail
