// Small text helpers shared by the bridge's header and server-variable code.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

#include "config/AsciiCase.h"

namespace tarvo::web::php {

using config::AsciiUpper;
using config::EqualsIgnoringCase;

// RFC 9110 section 5.6.2: a field name is a token.
inline bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || (c && std::strchr("!#$%&'*+-.^_`|~", c));
  });
}

}  // namespace tarvo::web::php
