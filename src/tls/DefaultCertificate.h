// The installation's own TLS certificate and key ("default.crt", "default.key" beside the
// executable), and the installation's local authority that signs it ("localca.crt",
// "localca.key"), all made on the machine itself so that no private key ships with the
// program. Only the authority is ever added to a browser's trust store (TBrowserTrust): it
// may sign names of this machine only (localhost and the loopback addresses), so trusting it
// lets no one vouch for any other site.
#pragma once

#include <filesystem>
#include <string>

namespace tarvo::tls {

inline constexpr const char* kDefaultCertFileName = "default.crt";
inline constexpr const char* kDefaultKeyFileName = "default.key";
inline constexpr const char* kLocalAuthorityCertFileName = "localca.crt";
inline constexpr const char* kLocalAuthorityKeyFileName = "localca.key";

// The secret that opens the authority's key: one of this installation, never a default.
// `Fresh`: made just now, so an authority found in the directory can't be this installation's
// own (a build's, or another copy's) and is replaced.
struct TAuthoritySecret {
  std::string Password;
  bool Fresh = false;
};

// Makes what is missing in `dir`:
// - the local authority, when localca.crt or localca.key is missing or `authority` is fresh: a
//   CA certificate whose subject names this installation, for TLS servers only (extended key
//   usage serverAuth) and limited by name constraints to localhost and the loopback addresses,
//   with no e-mail address, URI or directory name but the server's own subject, and its P-256
//   key, encrypted with `authority.Password`;
// - the server pair, when default.crt or default.key is missing or the authority was just made:
//   a certificate for localhost, 127.0.0.1 and ::1 (subjectAltName) signed by the authority,
//   and its P-256 key, encrypted with `keyPassword`.
// Keys are PKCS#8 PEM encrypted (AES-256-CBC) with a password that must not be empty, and
// readable by their owner only. A lone file of a pair is replaced, since it cannot match a
// new partner. Files are written under temporary names and renamed.
// Returns true when it wrote the server pair, false when nothing was missing.
// Throws std::invalid_argument for an empty password (a key is never stored in the clear),
// std::runtime_error naming the file when something cannot be made, read or written (such as
// an authority key that `authority.Password` does not open).
bool EnsureDefaultCertificate(const std::filesystem::path& dir, const std::string& keyPassword,
                              const TAuthoritySecret& authority);
// The same with the authority's key under `keyPassword` as well, for a directory whose
// authority is not an installation's (a test's server, a peer's).
bool EnsureDefaultCertificate(const std::filesystem::path& dir, const std::string& keyPassword);

// The name under which the authority of `authorityCertFile` is entered into trust stores (its
// subject's common name, unique to the installation). Throws std::runtime_error when the file
// holds no certificate.
std::string LocalAuthorityName(const std::filesystem::path& authorityCertFile);

}  // namespace tarvo::tls
