// Fixed facts about the program: its title, version and the addresses the About page opens.
#pragma once

#include "config/Product.h"
#include "net/Version.h"

namespace tarvo::app {

inline constexpr const char* kAppTitle = config::kProductName;
inline constexpr const char* kVersion = net::kPondrelVersion;  // never translated
inline constexpr const char* kTarvoHomeURL = "https://www.tarvo.org/";
inline constexpr const char* kPHPDownloadURL = "https://www.php.net/downloads";
inline constexpr const char* kOpenSSLDownloadURL = "https://openssl-library.org/source/";
// The acknowledgment PHP's licence asks of every program that includes it.
inline constexpr const char* kPHPNotice =
    "This product includes PHP software, freely available from:";

// Third-party components built into this program, as the About page credits them.
struct TCredit {
  const char* Text;
  const char* URL;
};
inline constexpr TCredit kCredits[] = {
    {"Qt 6 (window toolkit) - The Qt Company", "https://www.qt.io/"},
    {"Boost.Asio, Beast - C. Kohlhoff, V. Falco", "https://www.boost.org/"},
    {"OpenSSL (TLS) - The OpenSSL Project", "https://openssl-library.org/"},
    {"zlib (compression) - J. Gailly, M. Adler", "https://zlib.net/"},
    {"PHP (script engine) - The PHP Group", "https://www.php.net/"},
    {"GMime (mail messages) - J. Stedfast", "https://github.com/jstedfast/gmime"},
    {"ldns (DNS) - NLnet Labs", "https://nlnetlabs.nl/projects/ldns/"},
    {"miniupnpc (UPnP) - T. Bernard", "https://miniupnp.tuxfamily.org/"},
    {"libsodium (cryptography) - F. Denis", "https://libsodium.org/"},
};

}  // namespace tarvo::app
