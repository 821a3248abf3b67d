// The two secrets of settings.ini ([smtp] password, [tls] keypwd) are sealed with a key that
// only the current user can read: libsodium's secretbox (XSalsa20-Poly1305) with a random
// nonce, stored as "sodium:" + base64(nonce + ciphertext). A value without that prefix is a
// plain password from an older file and is taken as it stands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvo::config {

// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config (the freedesktop.org base directory rules).
std::filesystem::path UserConfigDir();

// A new random secret: 32 bytes from libsodium's generator as base64 (44 characters).
std::string RandomSecret();

class TSecretBox {
 public:
  static constexpr std::string_view kPrefix = "sodium:";

  // keyFile: where the user's key lives; made (mode 0600) on the first Protect that needs it.
  explicit TSecretBox(std::filesystem::path keyFile);
  // <UserConfigDir>/tarvo-pondrel/secret.key
  static std::filesystem::path DefaultKeyFile();

  // The sealed text of plain; the empty text stays empty. Throws std::runtime_error naming
  // only the key file (never the secret) when the key can't be made or read.
  std::string Protect(std::string_view plain) const;
  // The secret behind a stored value: plain text as it is, a sealed value opened, or the
  // empty text when it can't be opened (another user's key, no key, damaged text).
  std::string Unprotect(std::string_view stored) const;

 private:
  std::filesystem::path keyFile_;
};

}  // namespace tarvo::config
