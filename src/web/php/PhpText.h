// Small text helpers shared by the bridge's header and server-variable code.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string_view>

namespace tarvo::web::php {

inline char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; }

inline bool SameIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return AsciiUpper(x) == AsciiUpper(y);
         });
}

// RFC 9110 section 5.6.2: a field name is a token.
inline bool IsToken(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
    return std::isalnum(c) || (c && std::strchr("!#$%&'*+-.^_`|~", c));
  });
}

}  // namespace tarvo::web::php
