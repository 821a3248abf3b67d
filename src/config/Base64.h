// Base64 (RFC 4648) for the whole program, on libsodium's coder: the standard alphabet with
// padding, and the URL-safe alphabet without padding where a text goes into a URL or a JSON
// Web Signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::config {

// The standard alphabet, padded with '=' (section 4).
std::string EncodeBase64(std::string_view bytes);
// The URL-safe alphabet ('-' and '_'), without padding (section 5).
std::string EncodeBase64Url(std::string_view bytes);

// The bytes of a standard-alphabet text; `padded` says whether the text carries its '='
// padding or leaves it off. Nothing when the text is not base64 of that form.
std::optional<std::string> DecodeBase64(std::string_view text, bool padded = true);

}  // namespace tarvo::config
