#include "mail/NameServer.h"

#include <boost/asio/ip/address_v4.hpp>
#include <fstream>
#include <sstream>

namespace tarvo::mail {

namespace {
constexpr std::size_t kMaxLines = 10000;  // resolv(5) files are a few lines long
}

std::string GetDNSServers(const std::string& path) {
  std::ifstream in(path);
  if (!in) return "...";
  std::string result;
  std::string line;
  for (std::size_t n = 0; n < kMaxLines && std::getline(in, line); ++n) {
    std::istringstream words(line);
    std::string keyword, address;
    // resolv.conf(5): "nameserver" and one address; '#' and ';' start comments.
    if (!(words >> keyword >> address) || keyword != "nameserver") continue;
    boost::system::error_code ec;
    boost::asio::ip::make_address_v4(address, ec);
    if (ec) continue;  // the relay asks over IPv4 only
    if (!result.empty()) result += ",";
    result += address;
  }
  return result;
}

std::string GetNameServer(const std::string& primary, const std::string& fallback) {
  std::string s = GetDNSServers(primary);
  if (s == "...") {
    s = GetDNSServers(fallback);
    if (s == "...") s.clear();
  }
  if (const auto comma = s.find(','); comma != std::string::npos) s.erase(comma);
  return s;
}

}  // namespace tarvo::mail
