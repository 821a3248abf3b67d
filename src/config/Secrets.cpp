/*
 * Seals short texts with a per-user key file and opens them again, and also finds the user's
 * configuration directory and makes random secrets. Sealing and opening both load the key through
 * ReadKey into a TKeyHolder, so the key stays in memory only for the length of one call. Only
 * Protect creates the key file, when it can't read a usable one; Unprotect answers a missing key
 * with the empty text. InitSodium has to run before the random generator or the cipher is used, so
 * each function that needs them calls it first.
 */
#include "config/Secrets.h"

#include <pwd.h>
#include <sodium.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <vector>

#include "config/Base64.h"
#include "config/TextFile.h"

namespace tarvo::config {
namespace {

using TKey = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Wipes the key from memory when it goes out of scope.
struct TKeyHolder {
  TKey key{};
  ~TKeyHolder() { sodium_memzero(key.data(), key.size()); }
};

void InitSodium() {
  // sodium_init is safe to call more than once and from several threads.
  if (sodium_init() < 0) throw std::runtime_error("Unable to initialise libsodium");
}

// Succeeds only when the file yields exactly crypto_secretbox_KEYBYTES bytes; otherwise key is
// left as it was. The temporary copy is wiped in both cases.
bool ReadKey(const std::filesystem::path& file, TKey& key) {
  std::error_code ec;
  std::string bytes = ReadWholeFile(file, key.size(), ec);
  const bool ok = !ec && bytes.size() == key.size();
  if (ok) std::copy(bytes.begin(), bytes.end(), key.begin());
  sodium_memzero(bytes.data(), bytes.size());
  return ok;
}

}  // namespace

std::filesystem::path UserConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') return xdg;
  if (const char* home = std::getenv("HOME"); home && home[0] == '/')
    return std::filesystem::path(home) / ".config";
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  // The strings of entry point into buffer, so the path has to be built while buffer still exists.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result)
    return std::filesystem::path(result->pw_dir) / ".config";
  return std::filesystem::temp_directory_path();
}

std::string RandomSecret() {
  InitSodium();
  std::array<unsigned char, 32> bytes{};
  randombytes_buf(bytes.data(), bytes.size());
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), bytes.data(), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  sodium_memzero(bytes.data(), bytes.size());
  // The encoded length counts the terminating zero: 32 bytes give 44 characters and a buffer of
  // 45, cut back to 44 here.
  text.resize(text.find('\0'));
  return text;
}

TSecretBox::TSecretBox(std::filesystem::path keyFile) : keyFile_(std::move(keyFile)) {}

std::filesystem::path TSecretBox::DefaultKeyFile() {
  return UserConfigDir() / "tarvo-pondrel" / "secret.key";
}

std::string TSecretBox::Protect(std::string_view plain) const {
  // Returns before the key is touched, so saving empty passwords creates no key file.
  if (plain.empty()) return {};
  InitSodium();
  TKeyHolder holder;
  if (!ReadKey(keyFile_, holder.key)) {
    const auto failed = [&] {
      return std::runtime_error("Unable to write to " + keyFile_.string());
    };
    std::error_code ec;
    const auto dir = keyFile_.parent_path();
    std::filesystem::create_directories(dir, ec);
    if (ec) throw failed();
    // The directory holds only this key: nobody else needs to list it.
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    randombytes_buf(holder.key.data(), holder.key.size());
    const std::string_view bytes(reinterpret_cast<const char*>(holder.key.data()),
                                 holder.key.size());
    // Creating, rather than replacing, keeps an existing key that ReadKey refused, for instance
    // one of the wrong length: the second read then fails too and Protect throws. Overwriting it
    // would make every value sealed with it unopenable.
    ec = CreateFileAtomic(keyFile_, bytes, 0600);
    // Another copy of the program may have made the key first: use that one.
    if (ec && ec != std::errc::file_exists) throw failed();
    if (ec && !ReadKey(keyFile_, holder.key))
      throw std::runtime_error("Unable to read the key file " + keyFile_.string());
  }
  // Layout: nonce (24 bytes), authentication tag (16), ciphertext as long as plain. A password of
  // 10 characters takes 50 bytes.
  std::vector<unsigned char> sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                    plain.size());
  unsigned char* nonce = sealed.data();
  // A nonce must not repeat under one key, so each call draws a new one, and sealing the same text
  // twice gives different results.
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                        holder.key.data());
  return std::string(kPrefix) +
         EncodeBase64(std::string_view(reinterpret_cast<const char*>(sealed.data()), sealed.size()));
}

std::string TSecretBox::Unprotect(std::string_view stored) const {
  if (stored.substr(0, kPrefix.size()) != kPrefix) return std::string(stored);
  stored.remove_prefix(kPrefix.size());
  // Nothing sealed; an empty buffer would also hand libsodium a null pointer it must not get.
  if (stored.empty()) return {};
  InitSodium();
  const std::optional<std::string> decoded = DecodeBase64(stored);
  // Without this bound the two subtractions below would wrap around. Exactly 40 bytes pass and
  // stand for an empty text.
  if (!decoded || decoded->size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
    return {};
  const auto* sealed = reinterpret_cast<const unsigned char*>(decoded->data());
  const std::size_t length = decoded->size();
  TKeyHolder holder;
  if (!ReadKey(keyFile_, holder.key)) return {};
  const unsigned char* nonce = sealed;
  const std::size_t cipherLength = length - crypto_secretbox_NONCEBYTES;
  std::string plain(cipherLength - crypto_secretbox_MACBYTES, '\0');
  // The tag is checked as part of opening, so a different key or one changed byte gives the empty
  // text, not garbage.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, cipherLength, nonce,
                                 holder.key.data()) != 0)
    return {};
  return plain;
}

}  // namespace tarvo::config
