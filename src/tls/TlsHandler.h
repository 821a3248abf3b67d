// The TLS server handler of the HTTP listener: its options, the key password event, and the
// activation that builds the one OpenSSL context every connection of the listener shares.
//
// Threads: options, OnGetPassword and Init belong to the thread that sets the listener up
// (the main thread); OnGetPassword is called only from inside Init. Context() may be read
// from connection threads once Init has returned; the context itself is shared read-only.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "net/ConnectionStream.h"
#include "tls/NameCertificates.h"

namespace tarvo::tls {

// Errors of the activation; each carries the fixed English text of its step (never translated).
class EIdOpenSSLError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class EIdOSSLCouldNotLoadSSLLibrary : public EIdOpenSSLError {
 public:
  EIdOSSLCouldNotLoadSSLLibrary() : EIdOpenSSLError("Could not load SSL library.") {}
};
class EIdOSSLCreatingContextError : public EIdOpenSSLError {
 public:
  EIdOSSLCreatingContextError() : EIdOpenSSLError("Error creating SSL context.") {}
};
class EIdOSSLLoadingRootCertError : public EIdOpenSSLError {
 public:
  EIdOSSLLoadingRootCertError() : EIdOpenSSLError("Could not load root certificate.") {}
};
class EIdOSSLLoadingCertError : public EIdOpenSSLError {
 public:
  EIdOSSLLoadingCertError() : EIdOpenSSLError("Could not load certificate.") {}
};
class EIdOSSLLoadingKeyError : public EIdOpenSSLError {
 public:
  EIdOSSLLoadingKeyError() : EIdOpenSSLError("Could not load key, check password.") {}
};
class EIdOSSLSettingCipherError : public EIdOpenSSLError {
 public:
  EIdOSSLSettingCipherError() : EIdOpenSSLError("SetCipher failed.") {}
};

// Lowest protocol version the server accepts. TLS 1.0 and 1.1 are not offered at all: current
// browsers and the system's OpenSSL policy refuse them (RFC 8996).
enum class TIdSSLVersion { sslvTLSv1_2, sslvTLSv1_3 };
enum class TIdSSLMode { sslmServer };
// Client certificate flags, as OpenSSL's SSL_VERIFY_*. Without sslvrfPeer no client
// certificate is asked for.
enum TIdSSLVerifyMode : int {
  sslvrfPeer = 0x01,
  sslvrfFailIfNoPeerCert = 0x02,
  sslvrfClientOnce = 0x04,
};

struct TIdSSLOptions {
  TIdSSLVersion Method = TIdSSLVersion::sslvTLSv1_2;
  TIdSSLMode Mode = TIdSSLMode::sslmServer;
  std::string RootCertFile;  // trusted list and client CA list; empty: none
  std::string CertFile;      // server certificate (chain), PEM
  std::string KeyFile;       // private key, PEM, possibly encrypted
  int VerifyMode = sslvrfClientOnce;
  int VerifyDepth = 0;
  // TLS 1.2 cipher list; empty: OpenSSL's default set with AES-128-GCM first.
  std::string CipherList;
};

// Fills Password with the private key's password. Called during Init only.
using TIdGetPasswordEvent = std::function<void(std::string& Password)>;

// Installed as TIdHTTPServer::IOHandler: every connection of the listener speaks TLS.
class TIdServerIOHandlerSSLOpenSSL final : public net::IServerIOHandler {
 public:
  TIdServerIOHandlerSSLOpenSSL();

  TIdSSLOptions SSLOptions;
  TIdGetPasswordEvent OnGetPassword;
  // Longest time a client may take over its handshake before it is cut off. A handshake is a
  // few round trips; a client that takes longer holds a connection slot for nothing.
  std::chrono::milliseconds HandshakeTimeout{std::chrono::seconds(5)};
  // How long a returning client may resume its session (an abbreviated handshake without
  // key exchange and signature): TLS 1.3 tickets and the TLS 1.2 session cache alike.
  std::chrono::seconds SessionLifetime{std::chrono::hours(1)};
  // Sessions the server keeps for TLS 1.2 clients that resume by session id; beyond it the
  // oldest is dropped. Tickets need no room on the server.
  long SessionCacheSize = 1024;
  // Certificates for the names clients ask for, and pending ACME challenges; none: every
  // client gets the certificate of SSLOptions. Read by Init.
  std::shared_ptr<TNameCertificates> NameCertificates;

  // Builds a new context from SSLOptions: loads OpenSSL, makes the context, loads the trusted
  // list, the certificate and the key (asking OnGetPassword when the key is encrypted), sets
  // the cipher list, the client verification and the session id context, in that order.
  // Each context has its own session cache and its own ticket keys, made at random in memory
  // (never stored), so sessions of an earlier activation are not resumed: such a client gets
  // a full handshake.
  // Throws the EIdOpenSSLError of the first step that fails; the earlier context, if any,
  // stays in place then. Does not touch the network.
  void Init() override;

  // The context of the last successful Init, or null. Connections keep their own reference,
  // so a later Init never pulls a context from under a running handshake.
  std::shared_ptr<boost::asio::ssl::context> Context() const { return context_; }

  // On the connection's thread: runs the handshake, bounded by HandshakeTimeout, and returns
  // the encrypted stream. Throws (the connection is then closed without an answer) when the
  // client fails the handshake, offers only older protocol versions, or stays silent.
  std::unique_ptr<net::IConnectionStream> Open(net::TTimedSocket& socket) override;
  bool IsTLS() const override { return true; }

 private:
  static int PasswordCallback(char* buf, int size, int rwflag, void* userdata) noexcept;
  // Session cache, its size and the lifetime of sessions and tickets.
  void SetUpResumption(SSL_CTX* ctx) const;

  std::shared_ptr<boost::asio::ssl::context> context_;
  std::shared_ptr<BIO_METHOD> bioMethod_;  // how each connection's SSL reads its socket
};

// The handler as the listener set-up attaches it: the certificate file doubles as the list of
// trusted and acceptable client certificate authorities, no client certificate is asked for,
// OpenSSL's default cipher list applies, and `OnGetPassword` supplies the key's password.
// Touches no file and no OpenSSL context yet: that is TIdHTTPServer::SetActive(true)'s work.
std::shared_ptr<TIdServerIOHandlerSSLOpenSSL> MakeTLSServerHandler(
    const std::string& CertFile, const std::string& KeyFile, TIdGetPasswordEvent OnGetPassword);

}  // namespace tarvo::tls
