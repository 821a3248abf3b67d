/*
 * Chooses the certificate for a TLS connection by the name the client asks for, and answers ACME
 * challenges. Install ties a shared holder to an SSL_CTX. During a handshake OpenSSL first calls
 * ClientHello, which looks the requested name up in that holder and puts the pair found on the
 * connection, then SelectProtocol, which settles the protocol from the same challenge map. Other
 * threads may change the maps meanwhile: one mutex guards them, and lookups hand out shared
 * pointers or copies. PEM text becomes a usable pair in ReadCertifiedKey.
 */
#include "tls/NameCertificates.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/tls1.h>

#include <algorithm>
#include <string_view>

#include "config/AsciiCase.h"

namespace tarvo::tls {

namespace {

constexpr std::string_view kAcmeTlsProtocol = "acme-tls/1";  // RFC 8737 section 4
constexpr std::string_view kChallengePath = "/.well-known/acme-challenge/";

using THolder = std::shared_ptr<TNameCertificates>;

// OpenSSL also calls this for a context that had no holder installed; ptr is then null and the
// delete does nothing.
void FreeHolder(void* /*parent*/, void* ptr, CRYPTO_EX_DATA* /*ad*/, int /*idx*/, long /*argl*/,
                void* /*argp*/) {
  delete static_cast<THolder*>(ptr);
}

int HolderIndex() {
  // Registered once per process, on first use, because every context must store and look up its
  // holder under the same index.
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, &FreeHolder);
  return index;
}

TNameCertificates* HolderOf(SSL* ssl) {
  auto* holder = static_cast<THolder*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), HolderIndex()));
  return holder ? holder->get() : nullptr;
}

// Reads a 16-bit length and that many bytes from the front of `data`.
bool TakeVector16(std::string_view& data, std::string_view& out) {
  if (data.size() < 2) return false;
  // Big-endian: the bytes 01 02 give 258, so at least 260 bytes must be there. On failure both
  // views stay as they were.
  const std::size_t length = (static_cast<unsigned char>(data[0]) << 8) |
                             static_cast<unsigned char>(data[1]);
  if (data.size() < 2 + length) return false;
  out = data.substr(2, length);
  data.remove_prefix(2 + length);
  return true;
}

// The view points into the ClientHello that OpenSSL holds, so it is usable only while the client
// hello callback runs.
std::string_view Extension(SSL* ssl, unsigned int type) {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  if (SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1) return {};
  return {reinterpret_cast<const char*>(data), length};
}

// The host name of the server_name extension (RFC 6066 section 3), or empty.
std::string RequestedName(SSL* ssl) {
  std::string_view ext = Extension(ssl, TLSEXT_TYPE_server_name), list;
  if (!TakeVector16(ext, list)) return {};
  // An entry is a type byte, a 16-bit length and the name, so fewer than three bytes cannot hold
  // one.
  while (list.size() >= 3) {
    const unsigned char type = static_cast<unsigned char>(list[0]);
    list.remove_prefix(1);
    std::string_view name;
    if (!TakeVector16(list, name)) return {};
    if (type == TLSEXT_NAMETYPE_host_name) return config::AsciiLowerCase(name);
  }
  return {};
}

// Each entry is a length byte and that many characters: acme-tls/1 takes 11 bytes, the first being
// 10. An entry running past the end makes the whole answer false.
bool OffersAcmeTls(std::string_view list) {
  while (!list.empty()) {
    const std::size_t length = static_cast<unsigned char>(list[0]);
    if (list.size() < 1 + length) return false;
    if (list.substr(1, length) == kAcmeTlsProtocol) return true;
    list.remove_prefix(1 + length);
  }
  return false;
}

// The raw extension has a 16-bit total length in front, which OpenSSL has already taken off the
// list that SelectProtocol gets.
bool OffersAcmeTls(SSL* ssl) {
  std::string_view ext = Extension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation), list;
  return TakeVector16(ext, list) && OffersAcmeTls(list);
}

// The last argument 1 lets the pair replace the one the connection took from its context; with 0
// the call would fail there. Other connections are unaffected.
bool Use(SSL* ssl, const TCertifiedKey& key) {
  return SSL_use_cert_and_key(ssl, key.Certificate.get(), key.Key.get(), key.Chain.get(), 1) == 1;
}

// Runs before the server picks its certificate: a validator asking for acme-tls/1 gets the
// challenge certificate, any other client that names a name held here gets its certificate.
int ClientHello(SSL* ssl, int* alert, void* /*arg*/) noexcept {
  TNameCertificates* holder = HolderOf(ssl);
  if (holder == nullptr) return SSL_CLIENT_HELLO_SUCCESS;
  const std::string name = RequestedName(ssl);
  if (name.empty()) return SSL_CLIENT_HELLO_SUCCESS;
  try {
    // An acme-tls/1 client with no pending challenge is not given the name's normal certificate:
    // key is null and the context's own stays in use.
    TCertifiedKeyPtr key =
        OffersAcmeTls(ssl) ? holder->AlpnChallenge(name) : holder->Certificate(name);
    if (key && !Use(ssl, *key)) {
      // The error queue belongs to the thread, so an entry left here could be mistaken for a
      // failure of a later OpenSSL call.
      ERR_clear_error();
      *alert = SSL_AD_INTERNAL_ERROR;
      return SSL_CLIENT_HELLO_ERROR;
    }
  } catch (...) {
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// acme-tls/1 is chosen only while a challenge for the requested name is pending (RFC 8737
// section 3); otherwise no protocol is named, as before.
int SelectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outlen,
                   const unsigned char* in, unsigned int inlen, void* /*arg*/) noexcept {
  TNameCertificates* holder = HolderOf(ssl);
  const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
  const std::string_view list(reinterpret_cast<const char*>(in), inlen);
  if (holder == nullptr || name == nullptr || !OffersAcmeTls(list)) return SSL_TLSEXT_ERR_NOACK;
  try {
    if (!holder->AlpnChallenge(config::AsciiLowerCase(name))) return SSL_TLSEXT_ERR_NOACK;
  } catch (...) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  // OffersAcmeTls has checked the lengths up to the match. For h2 followed by acme-tls/1, i goes
  // from 0 to 3, and the answer is the 10 bytes at in + 4.
  for (unsigned int i = 0; i < inlen; i += 1 + in[i]) {
    if (std::string_view(reinterpret_cast<const char*>(in + i + 1), in[i]) == kAcmeTlsProtocol) {
      *out = in + i + 1;
      *outlen = in[i];
      return SSL_TLSEXT_ERR_OK;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

// The first certificate in chainPem must be the one keyPem belongs to; those after it become the
// chain. Gives null when either is missing or they don't match.
TCertifiedKeyPtr ReadCertifiedKey(const std::string& chainPem, const std::string& keyPem) {
  auto result = std::make_shared<TCertifiedKey>();
  result->Chain = {sk_X509_new_null(), [](STACK_OF(X509)* chain) {
                     sk_X509_pop_free(chain, X509_free);
                   }};
  TBioPtr chain(BIO_new_mem_buf(chainPem.data(), static_cast<int>(chainPem.size())));
  TBioPtr key(BIO_new_mem_buf(keyPem.data(), static_cast<int>(keyPem.size())));
  if (!chain || !key || !result->Chain) return nullptr;
  result->Certificate.reset(PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr));
  while (X509* issuer = PEM_read_bio_X509(chain.get(), nullptr, nullptr, nullptr))
    sk_X509_push(result->Chain.get(), issuer);
  // With a passphrase passed in, OpenSSL does not prompt on the terminal for one, which would
  // block the calling thread.
  static char none[] = "";
  result->Key.reset(PEM_read_bio_PrivateKey(key.get(), nullptr, nullptr, none));
  // The loop above ends by failing to find another certificate, and that leaves an error queued
  // even on success.
  ERR_clear_error();
  if (!result->Certificate || !result->Key ||
      X509_check_private_key(result->Certificate.get(), result->Key.get()) != 1) {
    ERR_clear_error();
    return nullptr;
  }
  return result;
}

// A null certificate removes the name. Keys are lower-cased here and in Get, so Example.org and
// example.org are one entry.
void TNameCertificates::Put(TByName& map, const std::string& name, TCertifiedKeyPtr certificate) {
  std::lock_guard lock(mutex_);
  if (certificate)
    map[config::AsciiLowerCase(name)] = std::move(certificate);
  else
    map.erase(config::AsciiLowerCase(name));
}

// The returned pointer shares ownership, so a handshake can finish with its pair after another
// thread has replaced or removed the entry.
TCertifiedKeyPtr TNameCertificates::Get(const TByName& map, const std::string& name) const {
  std::lock_guard lock(mutex_);
  const auto found = map.find(config::AsciiLowerCase(name));
  return found == map.end() ? nullptr : found->second;
}

void TNameCertificates::SetCertificate(const std::string& name, TCertifiedKeyPtr certificate) {
  Put(certificates_, name, std::move(certificate));
}

TCertifiedKeyPtr TNameCertificates::Certificate(const std::string& name) const {
  return Get(certificates_, name);
}

void TNameCertificates::SetAlpnChallenge(const std::string& name, TCertifiedKeyPtr certificate) {
  Put(alpnChallenges_, name, std::move(certificate));
}

TCertifiedKeyPtr TNameCertificates::AlpnChallenge(const std::string& name) const {
  return Get(alpnChallenges_, name);
}

// An empty keyAuthorization withdraws the token. Tokens are case-sensitive, so unlike names they
// are stored unchanged.
void TNameCertificates::SetHttpChallenge(const std::string& token,
                                         const std::string& keyAuthorization) {
  std::lock_guard lock(mutex_);
  if (keyAuthorization.empty())
    httpChallenges_.erase(token);
  else
    httpChallenges_[token] = keyAuthorization;
}

std::optional<std::string> TNameCertificates::HttpChallenge(const std::string& token) const {
  std::lock_guard lock(mutex_);
  const auto found = httpChallenges_.find(token);
  if (found == httpChallenges_.end()) return std::nullopt;
  return found->second;
}

// The rest of the path after the prefix is the token as it stands: /.well-known/acme-challenge/abc
// looks up abc.
std::optional<std::string> TNameCertificates::HttpChallengeForPath(const std::string& path) const {
  if (path.rfind(kChallengePath, 0) != 0) return std::nullopt;
  return HttpChallenge(path.substr(kChallengePath.size()));
}

// The context owns a shared pointer, not a copy of the maps, so a certificate set later is served
// from the next handshake on without touching the context.
void TNameCertificates::Install(SSL_CTX* ctx, std::shared_ptr<TNameCertificates> holder) {
  // Freed by FreeHolder together with the context.
  SSL_CTX_set_ex_data(ctx, HolderIndex(), new THolder(std::move(holder)));
  SSL_CTX_set_client_hello_cb(ctx, &ClientHello, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx, &SelectProtocol, nullptr);
}

}  // namespace tarvo::tls
