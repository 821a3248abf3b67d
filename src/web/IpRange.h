// An address range as Apache's access rules write it ("Require ip", "Allow from"): a full
// address, a partial IPv4 address ("10.1" for 10.1.0.0/16), an address with a prefix length
// ("10.0.0.0/8", "fd00::/8") or with a netmask ("10.0.0.0/255.0.0.0").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::web {

struct TIpRange {
  bool V6 = false;
  std::array<uint8_t, 16> Network{};
  std::array<uint8_t, 16> Mask{};

  // The range, or none when `text` is no address in any of the forms above.
  static std::optional<TIpRange> Parse(std::string_view text);
  // Whether `address` (as the connection reports it; IPv4-mapped IPv6 counts as IPv4) is in it.
  bool Contains(std::string_view address) const;
};

// The client an address stands for when connections and scripts are counted per client: an
// IPv4 address itself (also IPv4-mapped), an IPv6 address by its /64, the network one host is
// given and can take any address of. Text that is no address is its own key.
std::string ClientKey(std::string_view address);

// Whether `address` is the machine's own: 127.0.0.0/8, ::1, or the address it came in on.
bool IsLocalAddress(std::string_view address, std::string_view localAddress);

}  // namespace tarvo::web
