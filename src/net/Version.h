// The program's version number, shown on the About tab and compared with the one on
// the update server. Never translated.
#pragma once

namespace tarvo::net {

inline constexpr const char* kPondrelVersion = "0.6.2";

}  // namespace tarvo::net
