#include "tls/AcmeClient.h"

#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>
#include <sstream>
#include <thread>

#include "config/Base64.h"
#include "config/Product.h"
#include "tls/AcmeJws.h"

namespace tarvo::tls::acme {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::property_tree::ptree;

namespace {

constexpr std::size_t kMaxBody = 1 << 20;
constexpr const char* kJoseJson = "application/jose+json";

struct TUrl {
  std::string host, port = "443", target = "/";
};

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.';
}

// https://host[:port][/path]; IPv6 addresses in brackets. Only a host name (letters, digits,
// '-' and '.'), an IPv4 address or a bracketed IPv6 address, a port of 1-65535 and a path of
// visible characters pass: anything else (user information, spaces, control characters, an
// empty or overlong name) is refused here, before a name is looked up.
TUrl ParseUrl(const std::string& url) {
  static const std::string scheme = "https://";
  const auto refuse = [&url]() { return EAcmeError("Not an https address: " + url); };
  if (url.rfind(scheme, 0) != 0 || url.size() > 2048) throw refuse();
  TUrl parsed;
  std::string rest = url.substr(scheme.size());
  const std::size_t slash = rest.find('/');
  if (slash != std::string::npos) {
    parsed.target = rest.substr(slash);
    rest.resize(slash);
  }
  for (const char c : parsed.target)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f || c == '#')
      throw refuse();
  const std::size_t close = rest.rfind(']');
  const std::size_t colon = rest.rfind(':');
  if (colon != std::string::npos && (close == std::string::npos || colon > close)) {
    parsed.port = rest.substr(colon + 1);
    rest.resize(colon);
    if (parsed.port.empty() || parsed.port.size() > 5 ||
        parsed.port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoi(parsed.port) < 1 || std::stoi(parsed.port) > 65535)
      throw refuse();
  }
  if (rest.size() > 1 && rest.front() == '[' && rest.back() == ']') {
    rest = rest.substr(1, rest.size() - 2);
    boost::system::error_code ec;
    asio::ip::make_address_v6(rest, ec);
    if (ec) throw refuse();
  } else if (rest.empty() || rest.size() > 253 || rest.front() == '.' || rest.front() == '-' ||
             rest.find("..") != std::string::npos ||
             !std::all_of(rest.begin(), rest.end(), IsHostNameChar)) {
    throw refuse();
  }
  parsed.host = rest;
  return parsed;
}

using TStopping = std::function<bool()>;

// How often a request under way looks whether its owner is stopping.
constexpr std::chrono::milliseconds kStopCheck{100};

EAcmeError Stopped() { return EAcmeError("Stopped."); }

// Runs one asynchronous operation to its end; the stream's time-out bounds it. Throws when the
// owner stops meanwhile: the operation is then abandoned with the io_context, which is never
// run again.
template <class Start>
void Await(asio::io_context& ioc, const TStopping& stopping, Start start) {
  boost::system::error_code result = asio::error::would_block;
  bool done = false;
  start([&result, &done](boost::system::error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done) {
    ioc.run_for(kStopCheck);
    if (done) break;
    if (stopping && stopping()) throw Stopped();
    if (ioc.stopped()) throw EAcmeError("The ACME exchange ended without an answer.");
  }
  if (result) throw boost::system::system_error(result);
}

struct THttpsReply {
  int status = 0;
  std::string body, location, nonce, contentType;
};

THttpsReply Exchange(http::verb method, const std::string& url, const std::string& body,
                     const char* contentType, const char* accept, const std::string& trustedCaFile,
                     std::chrono::milliseconds timeout, const TStopping& stopping) {
  const TUrl target = ParseUrl(url);
  if (stopping && stopping()) throw Stopped();
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  if (!trustedCaFile.empty()) tls.load_verify_file(trustedCaFile);
  tls.set_verify_mode(asio::ssl::verify_peer);

  asio::io_context ioc;
  beast::ssl_stream<beast::tcp_stream> stream(ioc, tls);
  SSL* ssl = stream.native_handle();
  boost::system::error_code ec;
  asio::ip::make_address(target.host, ec);
  if (ec) {  // a name: send it and check the certificate for it
    SSL_set_tlsext_host_name(ssl, target.host.c_str());
    SSL_set1_host(ssl, target.host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target.host.c_str());
  }
  auto& socket = beast::get_lowest_layer(stream);
  socket.expires_after(timeout);  // the whole exchange, from resolving to the last byte
  asio::ip::tcp::resolver resolver(ioc);
  asio::ip::tcp::resolver::results_type addresses;
  Await(ioc, stopping, [&](auto handler) {
    resolver.async_resolve(target.host, target.port,
                           [&addresses, handler](boost::system::error_code e, auto results) {
                             addresses = results;
                             handler(e);
                           });
  });
  Await(ioc, stopping, [&](auto handler) { socket.async_connect(addresses, handler); });
  Await(ioc, stopping,
        [&](auto handler) { stream.async_handshake(asio::ssl::stream_base::client, handler); });

  http::request<http::string_body> request(method, target.target, 11);
  // The server builds its addresses from this, so it carries the port (RFC 9110 7.2).
  const std::string host =
      target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
  request.set(http::field::host, target.port == "443" ? host : host + ":" + target.port);
  request.set(http::field::user_agent, config::kProductName);
  if (accept) request.set(http::field::accept, accept);
  if (contentType) request.set(http::field::content_type, contentType);
  request.body() = body;
  request.prepare_payload();
  Await(ioc, stopping, [&](auto handler) { http::async_write(stream, request, handler); });

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxBody);
  if (method == http::verb::head) parser.skip(true);
  Await(ioc, stopping, [&](auto handler) { http::async_read(stream, buffer, parser, handler); });
  const auto& response = parser.get();
  THttpsReply reply;
  reply.status = static_cast<int>(response.result_int());
  reply.body = response.body();
  reply.location = std::string(response[http::field::location]);
  reply.nonce = std::string(response["Replay-Nonce"]);
  reply.contentType = std::string(response[http::field::content_type]);
  // The connection is dropped without close_notify: nothing more is read from it.
  return reply;
}

// Answers nest a few levels deep; property_tree's reader recurses once per level.
constexpr int kMaxJsonDepth = 32;

// True when no array or object in `text` lies deeper than kMaxJsonDepth (strings skipped).
bool NestsWithinBound(const std::string& text) {
  int depth = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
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

std::string Field(const ptree& tree, const char* name) {
  const auto value = tree.get_optional<std::string>(name);
  if (!value || value->empty()) throw EAcmeError(std::string("The ACME answer lacks ") + name + ".");
  return *value;
}

// The problem document of an error answer as one line: its type's last part and detail.
std::string Problem(int status, const std::string& body) {
  std::string type, detail;
  try {
    const ptree tree = ParseJson(body);
    type = tree.get<std::string>("type", "");
    detail = tree.get<std::string>("detail", "");
  } catch (const EAcmeError&) {
  }
  const std::size_t colon = type.rfind(':');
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
  const THttpsReply directory = Exchange(http::verb::get, directoryUrl_, "", nullptr, nullptr,
                                         trustedCaFile_, limits_.RequestTimeout, limits_.Stopping);
  if (directory.status != 200) throw EAcmeError(Problem(directory.status, directory.body));
  const ptree tree = ParseJson(directory.body);
  newNonce_ = Field(tree, "newNonce");
  newAccount_ = Field(tree, "newAccount");
  newOrder_ = Field(tree, "newOrder");
  const THttpsReply nonce = Exchange(http::verb::head, newNonce_, "", nullptr, nullptr,
                                     trustedCaFile_, limits_.RequestTimeout, limits_.Stopping);
  if (nonce.nonce.empty()) throw EAcmeError("The ACME server gave no nonce.");
  nonce_ = nonce.nonce;
}

TAcmeClient::TReply TAcmeClient::Post(const std::string& url, const std::string& payload,
                                      const char* accept) {
  for (int attempt = 0;; ++attempt) {
    const std::string jws = SignJws(accountKey_, kid_, nonce_, url, payload);
    TReply reply;
    reply.http = Exchange(http::verb::post, url, jws, kJoseJson, accept, trustedCaFile_,
                          limits_.RequestTimeout, limits_.Stopping);
    if (!reply.http.nonce.empty()) nonce_ = reply.http.nonce;
    if (reply.http.status >= 400) {
      const std::string problem = Problem(reply.http.status, reply.http.body);
      if (problem.find(" badNonce") != std::string::npos && attempt < limits_.NonceRetries)
        continue;
      throw EAcmeError(problem);
    }
    if (reply.http.contentType.find("json") != std::string::npos)
      reply.json = ParseJson(reply.http.body);
    return reply;
  }
}

std::string TAcmeClient::Register(const std::string& email) {
  std::string payload = R"({"termsOfServiceAgreed":true)";
  if (!email.empty()) payload += R"(,"contact":[)" + JsonString("mailto:" + email) + "]";
  payload += "}";
  kid_.clear();
  const TReply reply = Post(newAccount_, payload);
  if (reply.http.location.empty()) throw EAcmeError("The ACME server gave no account address.");
  kid_ = reply.http.location;
  return kid_;
}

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

  answer.Publish(domain, token, token + "." + Thumbprint(accountKey_));
  struct TWithdraw {
    const TChallengeAnswer& answer;
    ~TWithdraw() { answer.Withdraw(); }
  } withdraw{answer};
  Post(challengeUrl, "{}");
  for (int attempt = 0; attempt < limits_.PollAttempts; ++attempt) {
    Sleep();
    authz = Post(authorizationUrl, "");
    const std::string status = Field(authz.json, "status");
    if (status == "valid") return true;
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

void TAcmeClient::Finalize(TAcmeOrder& order, const std::string& csrDer) {
  TReply reply = Post(order.Finalize, R"({"csr":")" + config::EncodeBase64Url(csrDer) + R"("})");
  order = ReadOrder(order.Url, reply.http.body);
  for (int attempt = 0; order.Status != "valid" && attempt < limits_.PollAttempts; ++attempt) {
    if (order.Status != "processing" && order.Status != "ready")
      throw EAcmeError("The order is " + order.Status + ".");
    Sleep();
    order = ReadOrder(order.Url, Post(order.Url, "").http.body);
  }
  if (order.Status != "valid" || order.Certificate.empty())
    throw EAcmeError("The order was not completed.");
}

std::string TAcmeClient::Download(const TAcmeOrder& order) {
  const TReply reply = Post(order.Certificate, "", "application/pem-certificate-chain");
  if (reply.http.body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    throw EAcmeError("The ACME server sent no certificate.");
  return reply.http.body;
}

void TAcmeClient::Sleep() const {
  if (!limits_.Pause) {
    std::this_thread::sleep_for(limits_.PollInterval);
    return;
  }
  if (!limits_.Pause(limits_.PollInterval)) throw Stopped();
}

}  // namespace tarvo::tls::acme
