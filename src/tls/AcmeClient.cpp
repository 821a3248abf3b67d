/*
 * Takes one domain name from an ACME directory address to a downloaded certificate chain, through
 * signed POST requests over https. The public calls build on one another: LoadDirectory fills the
 * endpoint addresses and the first nonce, Register sets the account address in kid_, then
 * NewOrder, Authorize, Finalize and Download follow. Signed requests go through Post, which uses
 * nonce_ and replaces it from the answer, so the steps share state and cannot overlap. Answers are
 * bounded in size and nesting before they are parsed. Refusals, malformed answers and stopping end
 * in EAcmeError.
 */
#include "tls/AcmeClient.h"

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <thread>

#include "config/Base64.h"
#include "config/Product.h"
#include "net/HttpClient.h"
#include "tls/AcmeJws.h"

namespace tarvo::tls::acme {

using boost::property_tree::ptree;

namespace {

// 1 MiB, used twice: as the bound on a body while it is received and on the text given to
// ParseJson.
constexpr std::size_t kMaxBody = 1 << 20;
constexpr const char* kJoseJson = "application/jose+json";

// The most of an answer's header that is read.
constexpr std::size_t kMaxHeader = 8 * 1024;

using TStopping = std::function<bool()>;

// An interrupted exchange and an interrupted wait end in this same error. It has no type of its
// own, so a caller that must tell stopping from failure has to look at its own stop flag.
EAcmeError Stopped() { return EAcmeError("Stopped."); }

// The parts of an HTTP answer that ACME uses: location carries the address of a new account or
// order, nonce the value for the next signed request.
struct THttpsReply {
  int status = 0;
  std::string body, location, nonce, contentType;
};

// One HTTPS exchange with `url`, which must be https://host[:port][/path] with a plain host
// name or address (net::ParseHttpUrl): anything else is refused here, before a name is looked
// up. `timeout` bounds the connection and, from its start, the whole exchange.
THttpsReply Exchange(const char* method, const std::string& url, const std::string& body,
                     const char* contentType, const char* accept, const std::string& trustedCaFile,
                     std::chrono::milliseconds timeout, const TStopping& stopping) {
  net::THttpUrl target;
  try {
    target = net::ParseHttpUrl(url);
  } catch (const std::invalid_argument&) {
    // An address that does not parse is treated like a plain http one, so both leave through the
    // refusal below.
    target.Tls = false;
  }
  if (!target.Tls) throw EAcmeError("Not an https address: " + url);

  net::THttpRequest request;
  request.Method = method;
  request.Target = target.Target;
  request.UserAgent = config::kProductName;
  if (accept) request.Fields.emplace_back("Accept", accept);
  if (contentType) request.Fields.emplace_back("Content-Type", contentType);
  request.Body = body;
  net::THttpOptions options;
  options.Limits = {timeout, timeout, kMaxBody, kMaxHeader};
  options.Tls = true;
  options.TrustedCaFile = trustedCaFile;
  options.Stopping = stopping;
  net::THttpAnswer answer;
  try {
    // EHttpStopped alone is translated; other exceptions of the exchange reach the caller as
    // thrown.
    answer = net::HttpExchange(target.Server, request, options);
  } catch (const net::EHttpStopped&) {
    throw Stopped();
  }
  THttpsReply reply;
  reply.status = answer.Status;
  reply.body = std::move(answer.Body);
  reply.location = answer.Field("Location");
  reply.nonce = answer.Field("Replay-Nonce");
  reply.contentType = answer.Field("Content-Type");
  return reply;
}

// Answers nest a few levels deep; property_tree's reader recurses once per level.
constexpr int kMaxJsonDepth = 32;

// True when no array or object in `text` lies deeper than kMaxJsonDepth (strings skipped).
bool NestsWithinBound(const std::string& text) {
  // Counts open brackets: 32 nested arrays pass, the 33rd opening bracket fails. Kinds of brackets
  // are not matched, since read_json refuses malformed text afterwards.
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      // Skips the escaped character, so an escaped quote does not end the string and expose
      // brackets inside it to the count.
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

ptree ParseJson(const std::string& text) {
  // Has to come before read_json, whose recursion would otherwise go as deep as the server's text
  // asks and could exhaust the stack.
  if (text.size() > kMaxBody || !NestsWithinBound(text))
    throw EAcmeError("The ACME server's answer is not JSON.");
  ptree tree;
  std::istringstream in(text);
  try {
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception&) {
    throw EAcmeError("The ACME server's answer is not JSON.");
  }
  return tree;
}

// A missing member and an empty one are the same error.
std::string Field(const ptree& tree, const char* name) {
  const auto value = tree.get_optional<std::string>(name);
  if (!value || value->empty()) throw EAcmeError(std::string("The ACME answer lacks ") + name + ".");
  return *value;
}

// The problem document of an error answer as one line: its type's last part and detail.
std::string Problem(int status, const std::string& body) {
  std::string type, detail;
  // A body that is not JSON leaves both strings empty, so the line falls back to the status alone,
  // as in "HTTP 502".
  try {
    const ptree tree = ParseJson(body);
    type = tree.get<std::string>("type", "");
    detail = tree.get<std::string>("detail", "");
  } catch (const EAcmeError&) {
  }
  const std::size_t colon = type.rfind(':');
  // urn:ietf:params:acme:error:badNonce becomes badNonce, giving a line that starts "HTTP 400
  // badNonce". Post searches for that word with the space before it, so a new format here would
  // break its retries.
  if (colon != std::string::npos) type = type.substr(colon + 1);
  std::string text = "HTTP " + std::to_string(status);
  if (!type.empty()) text += " " + type;
  if (!detail.empty()) text += ": " + detail;
  return text;
}

}  // namespace

const char* ChallengeTypeName(TChallengeType type) {
  return type == TChallengeType::TlsAlpn01 ? "tls-alpn-01" : "http-01";
}

// json stays empty unless the answer's content type names JSON.
struct TAcmeClient::TReply {
  THttpsReply http;
  ptree json;
};

TAcmeClient::TAcmeClient(std::string directoryUrl, EVP_PKEY* accountKey,
                         std::string trustedCaFile, TAcmeLimits limits)
    : directoryUrl_(std::move(directoryUrl)),
      accountKey_(accountKey),
      trustedCaFile_(std::move(trustedCaFile)),
      limits_(limits) {}

void TAcmeClient::LoadDirectory() {
  const THttpsReply directory = Exchange("GET", directoryUrl_, "", nullptr, nullptr,
                                         trustedCaFile_, limits_.RequestTimeout, limits_.Stopping);
  if (directory.status != 200) throw EAcmeError(Problem(directory.status, directory.body));
  const ptree tree = ParseJson(directory.body);
  newNonce_ = Field(tree, "newNonce");
  newAccount_ = Field(tree, "newAccount");
  newOrder_ = Field(tree, "newOrder");
  const THttpsReply nonce = Exchange("HEAD", newNonce_, "", nullptr, nullptr,
                                     trustedCaFile_, limits_.RequestTimeout, limits_.Stopping);
  // The nonce is the one thing wanted from this answer: the first signed request cannot be made
  // without it.
  if (nonce.nonce.empty()) throw EAcmeError("The ACME server gave no nonce.");
  nonce_ = nonce.nonce;
}

TAcmeClient::TReply TAcmeClient::Post(const std::string& url, const std::string& payload,
                                      const char* accept) {
  // The request is signed anew on each pass because the nonce lies inside the signed header. With
  // NonceRetries at 5, attempts 0 to 4 may go round again, so a request is sent at most six times.
  for (int attempt = 0;; ++attempt) {
    const std::string jws = SignJws(accountKey_, kid_, nonce_, url, payload);
    TReply reply;
    reply.http = Exchange("POST", url, jws, kJoseJson, accept, trustedCaFile_,
                          limits_.RequestTimeout, limits_.Stopping);
    // Taken before the status is judged, because an error answer can bring a nonce too and the
    // retry needs it.
    if (!reply.http.nonce.empty()) nonce_ = reply.http.nonce;
    if (reply.http.status >= 400) {
      const std::string problem = Problem(reply.http.status, reply.http.body);
      if (problem.find(" badNonce") != std::string::npos && attempt < limits_.NonceRetries)
        continue;
      throw EAcmeError(problem);
    }
    // A certificate chain arrives as PEM and must not reach the JSON parser.
    if (reply.http.contentType.find("json") != std::string::npos)
      reply.json = ParseJson(reply.http.body);
    return reply;
  }
}

std::string TAcmeClient::Register(const std::string& email) {
  std::string payload = R"({"termsOfServiceAgreed":true)";
  if (!email.empty()) payload += R"(,"contact":[)" + JsonString("mailto:" + email) + "]";
  payload += "}";
  // An empty kid_ makes SignJws send the public key, by which the server finds or makes the
  // account. An address left from an earlier call would be sent in its place.
  kid_.clear();
  const TReply reply = Post(newAccount_, payload);
  if (reply.http.location.empty()) throw EAcmeError("The ACME server gave no account address.");
  kid_ = reply.http.location;
  return kid_;
}

// The caller passes url because it comes from a header, not from the body; keeping it in the
// result lets polling go on. finalize and certificate may be absent, and callers check what their
// stage needs.
TAcmeOrder TAcmeClient::ReadOrder(const std::string& url, const std::string& body) {
  const ptree tree = ParseJson(body);
  TAcmeOrder order;
  order.Url = url;
  order.Status = Field(tree, "status");
  order.Finalize = tree.get<std::string>("finalize", "");
  order.Certificate = tree.get<std::string>("certificate", "");
  if (const auto list = tree.get_child_optional("authorizations")) {
    if (list->size() > kMaxAuthorizations)
      throw EAcmeError("The ACME order has too many authorizations.");
    for (const auto& entry : *list) order.Authorizations.push_back(entry.second.data());
  }
  return order;
}

TAcmeOrder TAcmeClient::NewOrder(const std::string& domain) {
  // For example.com this sends {"identifiers":[{"type":"dns","value":"example.com"}]}.
  const TReply reply =
      Post(newOrder_, R"({"identifiers":[{"type":"dns","value":)" + JsonString(domain) + "}]}");
  if (reply.http.location.empty()) throw EAcmeError("The ACME server gave no order address.");
  TAcmeOrder order = ReadOrder(reply.http.location, reply.http.body);
  if (order.Authorizations.empty() || order.Finalize.empty())
    throw EAcmeError("The ACME order lacks its authorizations.");
  return order;
}

bool TAcmeClient::Authorize(const std::string& authorizationUrl, TChallengeType type,
                            const TChallengeAnswer& answer) {
  // The empty payload makes this a read. An authorization that is already valid needs no
  // challenge, so nothing is published for it.
  TReply authz = Post(authorizationUrl, "");
  if (Field(authz.json, "status") == "valid") return false;
  const std::string domain = authz.json.get<std::string>("identifier.value", "");
  std::string challengeUrl, token;
  if (const auto challenges = authz.json.get_child_optional("challenges"))
    for (const auto& entry : *challenges)
      if (entry.second.get<std::string>("type", "") == ChallengeTypeName(type)) {
        challengeUrl = Field(entry.second, "url");
        token = Field(entry.second, "token");
      }
  if (challengeUrl.empty())
    throw EAcmeError(std::string("The ACME server offers no ") + ChallengeTypeName(type) +
                     " challenge.");

  // The key authorization is the token, a dot and the account key's thumbprint. It must be
  // published before the POST to the challenge, since the server may check at once.
  answer.Publish(domain, token, token + "." + Thumbprint(accountKey_));
  // Withdraws the answer on each way out below, including the exceptions for a refusal, a timeout
  // or stopping.
  struct TWithdraw {
    const TChallengeAnswer& answer;
    ~TWithdraw() { answer.Withdraw(); }
  } withdraw{answer};
  // The empty object, unlike an empty payload, tells the server to begin validation.
  Post(challengeUrl, "{}");
  // By default 60 checks, 2 seconds apart, give the server about two minutes besides the time the
  // requests take.
  for (int attempt = 0; attempt < limits_.PollAttempts; ++attempt) {
    Sleep();
    authz = Post(authorizationUrl, "");
    const std::string status = Field(authz.json, "status");
    if (status == "valid") return true;
    // Another state, such as invalid, will not turn valid, so polling ends with the server's
    // reason if a challenge carries one.
    if (status != "pending" && status != "processing") {
      std::string detail;
      if (const auto challenges = authz.json.get_child_optional("challenges"))
        for (const auto& entry : *challenges)
          if (const auto error = entry.second.get_child_optional("error"))
            detail = error->get<std::string>("detail", "");
      throw EAcmeError("The authorization is " + status + (detail.empty() ? "" : ": " + detail));
    }
  }
  throw EAcmeError("The authorization stayed pending.");
}

// Updates order in place, so that Certificate is filled for Download when this returns.
void TAcmeClient::Finalize(TAcmeOrder& order, const std::string& csrDer) {
  TReply reply = Post(order.Finalize, R"({"csr":")" + config::EncodeBase64Url(csrDer) + R"("})");
  order = ReadOrder(order.Url, reply.http.body);
  for (int attempt = 0; order.Status != "valid" && attempt < limits_.PollAttempts; ++attempt) {
    // "ready" is waited out like "processing", as the server may not have moved the order on yet.
    if (order.Status != "processing" && order.Status != "ready")
      throw EAcmeError("The order is " + order.Status + ".");
    Sleep();
    order = ReadOrder(order.Url, Post(order.Url, "").http.body);
  }
  // Covers both running out of attempts and a valid order without a certificate address.
  if (order.Status != "valid" || order.Certificate.empty())
    throw EAcmeError("The order was not completed.");
}

std::string TAcmeClient::Download(const TAcmeOrder& order) {
  const TReply reply = Post(order.Certificate, "", "application/pem-certificate-chain");
  // Looks for a PEM marker and no more; parsing the chain and matching it to its key are left to
  // the caller.
  if (reply.http.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw EAcmeError("The ACME server sent no certificate.");
  return reply.http.body;
}

// A Pause that returns false leaves the polling loops as an exception.
void TAcmeClient::Sleep() const {
  if (!limits_.Pause) {
    std::this_thread::sleep_for(limits_.PollInterval);
    return;
  }
  if (!limits_.Pause(limits_.PollInterval)) throw Stopped();
}

}  // namespace tarvo::tls::acme
