// A small ACME client (RFC 8555): the directory, an account, an order for one name, its
// authorization through a challenge this server answers itself, finalization and download.
// Each request is one HTTPS exchange of the program's HTTP client (net/HttpClient.h) with a
// time limit; signed requests are retried with a fresh nonce when the server turns one down
// (section 6.5).
//
// Threads: one object is used by one thread (the certificate keeper's).
#pragma once

#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tarvo::tls::acme {

// The server answered with a problem document (RFC 8555 section 6.7), or not as ACME says.
class EAcmeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TAcmeLimits {
  std::chrono::milliseconds RequestTimeout{std::chrono::seconds(30)};  // one HTTPS exchange
  std::chrono::milliseconds PollInterval{std::chrono::seconds(2)};     // between status checks
  int PollAttempts = 60;  // status checks of an authorization or an order
  int NonceRetries = 5;   // new tries of a request whose nonce was turned down
  // Waits between status checks; false ends the work (the owner is stopping). None: sleeps.
  std::function<bool(std::chrono::milliseconds)> Pause;
  // True once the owner is stopping: asked before every request and several times a second
  // while one is under way, which then ends with EAcmeError. None: never.
  std::function<bool()> Stopping;
};

// Orders name one domain, so a server that asks for more authorizations than this is not
// taken at its word.
inline constexpr std::size_t kMaxAuthorizations = 16;

enum class TChallengeType { TlsAlpn01, Http01 };
const char* ChallengeTypeName(TChallengeType type);

// What the client asks of the server it runs in while a challenge is pending.
struct TChallengeAnswer {
  // Starts answering: the name, the challenge's token, and the key authorization.
  std::function<void(const std::string& domain, const std::string& token,
                     const std::string& keyAuthorization)>
      Publish;
  std::function<void()> Withdraw;
};

struct TAcmeOrder {
  std::string Url;
  std::string Status;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;  // once valid
};

class TAcmeClient {
 public:
  // `accountKey` (P-256) must outlive the client. `trustedCaFile`: certificates trusted for the
  // directory's server besides the system's; empty for the system's alone.
  TAcmeClient(std::string directoryUrl, EVP_PKEY* accountKey, std::string trustedCaFile,
              TAcmeLimits limits);

  // Reads the directory and a first nonce. A directory address that is not https://host[:port]
  // [/path] with a plain host name or address is refused before any name lookup.
  void LoadDirectory();
  // Finds or makes the account of the key, agreeing to the terms of service; returns its URL.
  std::string Register(const std::string& email);
  TAcmeOrder NewOrder(const std::string& domain);
  // Brings one authorization to "valid" with a challenge of `type`, answered by `answer`.
  // Returns false when it was valid already.
  bool Authorize(const std::string& authorizationUrl, TChallengeType type,
                 const TChallengeAnswer& answer);
  // Sends the certificate request and waits for the certificate's URL.
  void Finalize(TAcmeOrder& order, const std::string& csrDer);
  // The certificate chain, PEM, leaf first.
  std::string Download(const TAcmeOrder& order);

 private:
  struct TReply;
  TReply Post(const std::string& url, const std::string& payload, const char* accept = nullptr);
  TAcmeOrder ReadOrder(const std::string& url, const std::string& body);
  void Sleep() const;

  std::string directoryUrl_;
  EVP_PKEY* accountKey_;
  std::string trustedCaFile_;
  TAcmeLimits limits_;
  std::string newNonce_, newAccount_, newOrder_;
  std::string nonce_;
  std::string kid_;
};

}  // namespace tarvo::tls::acme
