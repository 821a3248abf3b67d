// Certificates chosen by the name a TLS client asks for (SNI), and the answers to an ACME
// server's challenges: the one place where the certificate keeper (on its own thread) hands
// them to the listener's connections (on theirs).
//
// Threads: every member may be called from any thread; what a getter returns stays valid and
// unchanged however the holder changes afterwards.
#pragma once

#include <openssl/ssl.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "tls/X509Objects.h"

namespace tarvo::tls {

// A certificate, its key and the certificates between it and its root; never changed once
// made.
struct TCertifiedKey {
  TX509Ptr Certificate;
  TPKeyPtr Key;
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> Chain{nullptr, nullptr};
};
using TCertifiedKeyPtr = std::shared_ptr<const TCertifiedKey>;

// Reads a PEM chain (the certificate first, then its issuers) and a PEM key; null when either
// is missing or they do not belong together.
TCertifiedKeyPtr ReadCertifiedKey(const std::string& chainPem, const std::string& keyPem);

class TNameCertificates {
 public:
  // The certificate served to clients that ask for `name` (compared without regard to case);
  // null removes it.
  void SetCertificate(const std::string& name, TCertifiedKeyPtr certificate);
  TCertifiedKeyPtr Certificate(const std::string& name) const;

  // tls-alpn-01 (RFC 8737): the certificate shown to a validator that asks for `name` with
  // the protocol "acme-tls/1"; null removes it.
  void SetAlpnChallenge(const std::string& name, TCertifiedKeyPtr certificate);
  TCertifiedKeyPtr AlpnChallenge(const std::string& name) const;

  // http-01 (RFC 8555 8.3): the body answered for /.well-known/acme-challenge/<token>; an
  // empty answer removes it.
  void SetHttpChallenge(const std::string& token, const std::string& keyAuthorization);
  std::optional<std::string> HttpChallenge(const std::string& token) const;
  // The answer for a request path, when the path is that of a challenge set here.
  std::optional<std::string> HttpChallengeForPath(const std::string& path) const;

  // Makes `ctx` choose its certificate by name through `holder` from the next handshake on:
  // the name's certificate, or the context's own when there is none. The context keeps
  // `holder` alive.
  static void Install(SSL_CTX* ctx, std::shared_ptr<TNameCertificates> holder);

 private:
  using TByName = std::map<std::string, TCertifiedKeyPtr>;
  void Put(TByName& map, const std::string& name, TCertifiedKeyPtr certificate);
  TCertifiedKeyPtr Get(const TByName& map, const std::string& name) const;

  mutable std::mutex mutex_;
  TByName certificates_;
  TByName alpnChallenges_;
  std::map<std::string, std::string> httpChallenges_;
};

}  // namespace tarvo::tls
