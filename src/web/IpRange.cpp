/*
 * Parses address ranges and tests addresses against them. Text goes through Bytes, which brings
 * IPv4, IPv4-mapped and IPv6 addresses into one 16-byte form with a family flag; the range parser,
 * the containment test, the client key and the local-address check all build on it. An IPv4
 * address fills the first four bytes and leaves the rest zero, so the same 16-byte loops serve
 * both families.
 */
#include "web/IpRange.h"

#include <arpa/inet.h>

#include <vector>

namespace tarvo::web {
namespace {

// `address` as 4 (IPv4, also when IPv4-mapped) or 16 bytes; none when it is no address.
std::optional<std::pair<bool, std::array<uint8_t, 16>>> Bytes(std::string_view address) {
  std::array<uint8_t, 16> bytes{};
  const std::string text(address.substr(0, address.find('%')));  // no zone index
  if (::inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) return std::make_pair(false, bytes);
  if (::inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMapped, kMapped + 12, bytes.begin())) {
    std::array<uint8_t, 16> v4{};
    std::copy(bytes.begin() + 12, bytes.end(), v4.begin());
    return std::make_pair(false, v4);
  }
  return std::make_pair(true, bytes);
}

void SetPrefix(std::array<uint8_t, 16>& mask, unsigned bits) {
  mask.fill(0);
  // Sets bits from the highest of each byte down: 12 bits give ff f0 and then zeros. The caller
  // must keep bits at 128 or less.
  for (unsigned i = 0; i < bits; ++i) mask[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
}

bool AllDigits(std::string_view text) {
  // At most three digits, so std::stoi can neither fail nor overflow on the text.
  return !text.empty() && text.size() <= 3 &&
         text.find_first_not_of("0123456789") == std::string_view::npos;
}

// "10", "10.1", "10.1.2." (Apache's partial IPv4 form): the network and its prefix length.
std::optional<TIpRange> Partial(std::string_view text) {
  if (!text.empty() && text.back() == '.') text.remove_suffix(1);
  std::vector<std::string_view> parts;
  while (true) {
    const auto dot = text.find('.');
    parts.push_back(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (parts.size() > 3) return std::nullopt;
  TIpRange range;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (!AllDigits(parts[i])) return std::nullopt;
    const int value = std::stoi(std::string(parts[i]));
    if (value > 255) return std::nullopt;
    range.Network[i] = static_cast<uint8_t>(value);
  }
  SetPrefix(range.Mask, static_cast<unsigned>(8 * parts.size()));
  return range;
}

}  // namespace

std::optional<TIpRange> TIpRange::Parse(std::string_view text) {
  const auto slash = text.find('/');
  const std::string_view address = text.substr(0, slash);
  TIpRange range;
  const auto bytes = Bytes(address);
  if (!bytes) {
    // The partial form has neither a slash nor a colon.
    if (slash != std::string_view::npos || address.find(':') != std::string_view::npos)
      return std::nullopt;
    return Partial(address);
  }
  range.V6 = bytes->first;
  range.Network = bytes->second;
  const unsigned width = range.V6 ? 128 : 32;
  if (slash == std::string_view::npos) {
    SetPrefix(range.Mask, width);
  } else {
    const std::string_view mask = text.substr(slash + 1);
    if (!mask.empty() && mask.size() <= 3 &&
        mask.find_first_not_of("0123456789") == std::string_view::npos) {
      const unsigned bits = static_cast<unsigned>(std::stoi(std::string(mask)));
      if (bits > width) return std::nullopt;
      SetPrefix(range.Mask, bits);
    } else {
      const auto maskBytes = Bytes(mask);
      if (range.V6 || !maskBytes || maskBytes->first) return std::nullopt;
      range.Mask = maskBytes->second;
    }
  }
  for (size_t i = 0; i < 16; ++i) range.Network[i] &= range.Mask[i];
  return range;
}

bool TIpRange::Contains(std::string_view address) const {
  const auto bytes = Bytes(address);
  if (!bytes || bytes->first != V6) return false;
  for (size_t i = 0; i < 16; ++i)
    if ((bytes->second[i] & Mask[i]) != Network[i]) return false;
  return true;
}

// IPv6 addresses sharing their first 64 bits get one key: "2001:db8:1:2:3::4" gives
// "2001:db8:1:2::/64". Text that is no address is its own key.
std::string ClientKey(std::string_view address) {
  const auto bytes = Bytes(address);
  if (!bytes) return std::string(address);
  char text[INET6_ADDRSTRLEN] = {};
  if (!bytes->first) {
    ::inet_ntop(AF_INET, bytes->second.data(), text, sizeof text);
    return text;
  }
  std::array<uint8_t, 16> network{};
  std::copy(bytes->second.begin(), bytes->second.begin() + 8, network.begin());
  ::inet_ntop(AF_INET6, network.data(), text, sizeof text);
  return std::string(text) + "/64";
}

bool IsLocalAddress(std::string_view address, std::string_view localAddress) {
  static const TIpRange kLoopback4 = *TIpRange::Parse("127.0.0.0/8");
  static const TIpRange kLoopback6 = *TIpRange::Parse("::1");
  if (kLoopback4.Contains(address) || kLoopback6.Contains(address)) return true;
  const auto a = Bytes(address);
  const auto b = Bytes(localAddress);
  // Compares parsed forms, family flag included, so different spellings of one address are equal;
  // an unparsable side gives false.
  return a && b && *a == *b;
}

}  // namespace tarvo::web
