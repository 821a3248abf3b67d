// The installation's own TLS certificate and key ("default.crt", "default.key" beside the
// executable), made on the machine itself so that no private key ships with the program.
#pragma once

#include <filesystem>
#include <string>

namespace tarvo::web {

inline constexpr const char* kDefaultCertFileName = "default.crt";
inline constexpr const char* kDefaultKeyFileName = "default.key";

// When default.crt or default.key is missing in `dir`, writes a new pair there: a self-signed
// certificate for localhost, 127.0.0.1 and ::1 (subjectAltName) and its P-256 private key in
// PKCS#8 PEM, encrypted (AES-256-CBC) with `keyPassword`, which must not be empty. A lone
// file of the pair is replaced, since it cannot match a new partner. Both files are written
// under temporary names and renamed, the key readable by its owner only.
// Returns true when it wrote the pair, false when both files were there.
// Throws std::invalid_argument for an empty password (the key is never stored in the clear),
// std::runtime_error naming the file when something cannot be made or written.
bool EnsureDefaultCertificate(const std::filesystem::path& dir, const std::string& keyPassword);

}  // namespace tarvo::web
