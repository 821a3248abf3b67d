#include "tls/TlsHandler.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/system/system_error.hpp>
#include <cstring>
#include <stdexcept>

#include "net/TimedSocket.h"
#include "tls/TlsStream.h"

namespace tarvo::tls {

namespace {

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// Raises `E` and leaves no stale entries in this thread's OpenSSL error queue, which would
// otherwise be reported against the next, unrelated OpenSSL call.
template <class E>
[[noreturn]] void Fail() {
  ERR_clear_error();
  throw E();
}

// OpenSSL's three default TLS 1.3 suites, AES-128-GCM with SHA-256 first: its key schedule
// and transcript hash run on SHA-256, which costs less per handshake than the SHA-384 of the
// default first suite (and has hardware support on current x86 processors). Both are
// equally recommended (RFC 8446, section 9.1).
constexpr const char* kTls13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";
// Put before OpenSSL's default TLS 1.2 list, for the same reason; ciphers named twice keep
// their first place, so the set is the default one.
constexpr const char* kPreferredTls12 = "ECDHE+AES128+AESGCM:";

int MinProtoVersion(TIdSSLVersion method) {
  return method == TIdSSLVersion::sslvTLSv1_3 ? TLS1_3_VERSION : TLS1_2_VERSION;
}

// The password callback must not outlive the key load: boost::asio::ssl::context's destructor
// takes any callback user data for one of its own objects and deletes it.
class PasswordRequest {
 public:
  PasswordRequest(SSL_CTX* ctx, pem_password_cb* cb, void* userdata) : ctx_(ctx) {
    SSL_CTX_set_default_passwd_cb(ctx_, cb);
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, userdata);
  }
  ~PasswordRequest() {
    SSL_CTX_set_default_passwd_cb(ctx_, nullptr);
    SSL_CTX_set_default_passwd_cb_userdata(ctx_, nullptr);
  }
  PasswordRequest(const PasswordRequest&) = delete;
  PasswordRequest& operator=(const PasswordRequest&) = delete;

 private:
  SSL_CTX* ctx_;
};

}  // namespace

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL()
    : bioMethod_(TTlsStream::MakeBioMethod()) {}

int TIdServerIOHandlerSSLOpenSSL::PasswordCallback(char* buf, int size, int /*rwflag*/,
                                                   void* userdata) noexcept {
  auto* self = static_cast<TIdServerIOHandlerSSLOpenSSL*>(userdata);
  if (self == nullptr || buf == nullptr || size <= 0 || !self->OnGetPassword) return 0;
  std::string password;
  try {
    self->OnGetPassword(password);
  } catch (...) {
    // No exception may cross OpenSSL's C frames; a password that cannot be had is no password,
    // and the key load then fails with its own message.
    password.clear();
  }
  // OpenSSL hands over a buffer of `size` bytes (PEM_BUFSIZE); a longer password is cut.
  const std::size_t length = std::min(password.size(), static_cast<std::size_t>(size));
  std::memcpy(buf, password.data(), length);
  if (length < static_cast<std::size_t>(size)) buf[length] = '\0';
  OPENSSL_cleanse(password.data(), password.size());
  return static_cast<int>(length);
}

void TIdServerIOHandlerSSLOpenSSL::SetUpResumption(SSL_CTX* ctx) const {
  // TLS 1.2 clients resume by session id from this cache or by ticket; TLS 1.3 clients by
  // ticket only, which they keep themselves. Ticket keys are OpenSSL's own, made at random
  // with the context. The one session id context (set in Init) keeps resumption working when
  // the certificate is picked by name: that changes the connection's certificate, never its
  // context.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  // One TLS 1.3 ticket after a full handshake instead of OpenSSL's two, and, as OpenSSL does
  // anyway, one fresh ticket with every resumed connection: a returning client always holds
  // an unused ticket for its next connection. Browsers keep only the latest ticket of a
  // server; each ticket costs the server a session encoding and encryption in the handshake.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_sess_set_cache_size(ctx, std::max(SessionCacheSize, 1L));
  SSL_CTX_set_timeout(ctx, std::max<long>(static_cast<long>(SessionLifetime.count()), 1));
}

void TIdServerIOHandlerSSLOpenSSL::Init() {
  // The library: linked in, so this only fails when OpenSSL cannot initialise itself.
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1)
    Fail<EIdOSSLCouldNotLoadSSLLibrary>();
  ERR_clear_error();

  // The context: server side, TLS 1.2 or newer.
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx || SSL_CTX_set_min_proto_version(ctx.get(), MinProtoVersion(SSLOptions.Method)) != 1)
    Fail<EIdOSSLCreatingContextError>();

  {
    // The password request stays installed while the trusted list, the certificate and the
    // key are loaded, and is gone before the context is shared.
    PasswordRequest passwordRequest(ctx.get(), &PasswordCallback, this);
    SSL_CTX_set_default_verify_paths(ctx.get());

    // The certificate file doubles as the list of trusted certificates.
    if (!SSLOptions.RootCertFile.empty() &&
        SSL_CTX_load_verify_locations(ctx.get(), SSLOptions.RootCertFile.c_str(), nullptr) != 1)
      Fail<EIdOSSLLoadingRootCertError>();

    // The server's certificate.
    if (!SSLOptions.CertFile.empty() &&
        SSL_CTX_use_certificate_file(ctx.get(), SSLOptions.CertFile.c_str(), SSL_FILETYPE_PEM) != 1)
      Fail<EIdOSSLLoadingCertError>();

    // The private key (OpenSSL asks PasswordCallback when it is encrypted), and that it
    // belongs to the certificate.
    if (!SSLOptions.KeyFile.empty() &&
        (SSL_CTX_use_PrivateKey_file(ctx.get(), SSLOptions.KeyFile.c_str(), SSL_FILETYPE_PEM) !=
             1 ||
         SSL_CTX_check_private_key(ctx.get()) != 1))
      Fail<EIdOSSLLoadingKeyError>();
  }

  // The TLS 1.2 cipher list.
  const std::string cipherList = SSLOptions.CipherList.empty()
                                     ? std::string(kPreferredTls12) + OSSL_default_cipher_list()
                                     : SSLOptions.CipherList;
  if (SSL_CTX_set_cipher_list(ctx.get(), cipherList.c_str()) != 1 ||
      SSL_CTX_set_ciphersuites(ctx.get(), kTls13Suites) != 1)
    Fail<EIdOSSLSettingCipherError>();
  // The server's order decides, so that the cheaper suite is taken whenever the client
  // offers it; a client that puts ChaCha20 first (no AES instructions) still gets it.
  SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_PRIORITIZE_CHACHA);
  SetUpResumption(ctx.get());

  // Client verification as configured (client-once alone asks for no certificate), and a
  // session id context, without which OpenSSL refuses to resume sessions once verification
  // flags are set.
  SSL_CTX_set_verify(ctx.get(), SSLOptions.VerifyMode, nullptr);
  SSL_CTX_set_verify_depth(ctx.get(), SSLOptions.VerifyDepth);
  static constexpr unsigned char kSessionIdContext[4] = {1, 0, 0, 0};
  SSL_CTX_set_session_id_context(ctx.get(), kSessionIdContext, sizeof kSessionIdContext);

  // The names of acceptable client certificate authorities, from the same file.
  if (!SSLOptions.RootCertFile.empty()) {
    // SSL_CTX_set_client_CA_list takes ownership of the list; a null list just clears it.
    SSL_CTX_set_client_CA_list(ctx.get(), SSL_load_client_CA_file(SSLOptions.RootCertFile.c_str()));
  }

  // The chain sent with the certificate, worked out once from the trusted list. Without it
  // OpenSSL works it out again in every handshake (a chain verification under the store's
  // lock); the result is the same. A chain that cannot be completed is sent as far as known.
  if (!SSLOptions.CertFile.empty())
    SSL_CTX_build_cert_chain(ctx.get(),
                             SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
  ERR_clear_error();
  if (NameCertificates) TNameCertificates::Install(ctx.get(), NameCertificates);

  // The boost context takes ownership of the SSL_CTX.
  context_ = std::make_shared<boost::asio::ssl::context>(ctx.release());
}

std::unique_ptr<net::IConnectionStream> TIdServerIOHandlerSSLOpenSSL::Open(
    net::TTimedSocket& socket) {
  const auto context = context_;
  if (!context) throw std::logic_error("The TLS handler was not initialised.");
  // The whole handshake, however the client paces its bytes, fits into HandshakeTimeout.
  socket.SetReadIdleTimeout(HandshakeTimeout);
  socket.SetReadDeadline(net::TTimedSocket::clock::now() + HandshakeTimeout);
  socket.SetWriteIdleTimeout(HandshakeTimeout);
  auto stream = std::make_unique<TTlsStream>(context, bioMethod_, socket);
  boost::system::error_code ec;
  stream->Handshake(ec);
  socket.SetReadDeadline(net::TTimedSocket::clock::time_point::max());
  if (ec) throw boost::system::system_error(ec, "TLS handshake");
  return stream;
}

std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> MakeTLSServerHandler(
    const std::string& CertFile, const std::string& KeyFile, TIdGetPasswordEvent OnGetPassword) {
  auto handler = std::make_shared<TIdServerIOHandlerSSLOpenSSL>();
  handler->SSLOptions.Method = TIdSSLVersion::sslvTLSv1_2;
  handler->SSLOptions.Mode = TIdSSLMode::sslmServer;
  handler->SSLOptions.RootCertFile = CertFile;
  handler->SSLOptions.CertFile = CertFile;
  handler->SSLOptions.KeyFile = KeyFile;
  handler->SSLOptions.VerifyMode = sslvrfClientOnce;
  handler->SSLOptions.VerifyDepth = 0;
  handler->OnGetPassword = std::move(OnGetPassword);
  return handler;
}

}  // namespace tarvo::tls
