#include "web/php/PhpServerVariables.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <unordered_set>

#include "web/php/PhpText.h"

namespace tarvo::web::php {

const std::array<const char*, 45> ServerVariableNames = {
    "AUTH_TYPE",
    "AUTH_NAME",
    "AUTH_PASS",
    "CONTENT_LENGTH",
    "CONTENT_TYPE",
    "GATEWAY_INTERFACE",
    "PATH_INFO",
    "PATH_TRANSLATED",
    "QUERY_STRING",
    "REMOTE_ADDR",
    "REMOTE_HOST",
    "REMOTE_USER",
    "REQUEST_METHOD",
    "SCRIPT_NAME",
    "SERVER_NAME",
    "SERVER_PORT",
    "SERVER_PROTOCOL",
    "SERVER_SOFTWARE",
    "HTTP_COOKIE",
    "HTTP_USER_AGENT",
    "URL",
    "HTTP_CACHE_CONTROL",
    "HTTP_DATE",
    "HTTP_ACCEPT",
    "HTTP_FROM",
    "HTTP_HOST",
    "HTTP_IF_MODIFIED_SINCE",
    "HTTP_REFERER",
    "HTTP_CONTENT_ENCODING",
    "HTTP_CONTENT_VERSION",
    "HTTP_DERIVED_FROM",
    "HTTP_EXPIRES",
    "HTTP_TITLE",
    "HTTP_CONNECTION",
    "HTTP_AUTHORIZATION",
    "DOCUMENT_ROOT",
    "SERVER_ADMIN",
    "SERVER_ADDR",
    "HTTP_ACCEPT_LANGUAGE",
    "HTTP_ACCEPT_ENCODING",
    "HTTP_CLIENT_IP",
    "REDIRECT_STATUS",
    "HTTP_REDIRECT_STATUS",
    "REDIRECT_URL",
    "HTTP_IDSESSION",
};

namespace {

// The request header of that name (without case), or "".
std::string Header(const TPHPControlBlock& b, std::string_view name) {
  return b.RequestInfo.RawHeaders.Values(name);
}

// Reverse look-up of the client's address; the address itself when there is no name.
std::string RemoteHost(const std::string& ip) {
  sockaddr_storage address{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
  if (::inet_pton(AF_INET, ip.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    length = sizeof *v4;
  } else if (::inet_pton(AF_INET6, ip.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    length = sizeof *v6;
  } else {
    return ip;
  }
  char host[NI_MAXHOST];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&address), length, host, sizeof host, nullptr, 0,
                    NI_NAMEREQD) != 0)
    return ip;
  return host;
}

}  // namespace

std::string ScriptName(const std::string& document) {
  std::string lower(document.size(), '\0');
  std::transform(document.begin(), document.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t at = lower.find(".php");
  return at == std::string::npos ? document : document.substr(0, at + 4);
}

std::string NormalisePath(std::string_view path) {
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string out;
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
  return out.empty() ? "/" : out;
}

std::string GetServerVariable(const TPHPControlBlock& b, std::string_view name) {
  const TIdHTTPRequestInfo& r = b.RequestInfo;
  const auto is = [&](const char* n) { return SameIgnoringCase(name, n); };
  if (is("AUTH_TYPE")) return "Basic";
  if (is("AUTH_NAME") || is("REMOTE_USER")) return r.AuthUsername;
  if (is("AUTH_PASS")) return r.AuthPassword;
  if (is("CONTENT_LENGTH")) return Header(b, "content-length");
  if (is("CONTENT_TYPE")) return Header(b, "content-type");
  if (is("GATEWAY_INTERFACE")) return "CGI/1.1";
  if (is("PATH_INFO")) return b.PathInfo;
  if (is("PATH_TRANSLATED")) return b.PathTranslated;
  if (is("QUERY_STRING")) return r.QueryParams;
  if (is("REMOTE_ADDR") || is("HTTP_CLIENT_IP")) return r.RemoteIP;
  if (is("REMOTE_HOST")) return RemoteHost(r.RemoteIP);
  if (is("REQUEST_METHOD")) return r.Command;
  if (is("SCRIPT_NAME") || is("URL")) return ScriptName(r.Document);
  if (is("SERVER_NAME")) return r.Host;
  if (is("SERVER_PORT")) return std::to_string(b.Context.LocalPort());
  if (is("SERVER_PROTOCOL")) return r.Version;
  if (is("SERVER_SOFTWARE")) return b.HasServer ? b.ServerSoftware : std::string();
  if (is("HTTP_COOKIE")) return Header(b, "cookie");
  if (is("HTTP_USER_AGENT")) return Header(b, "User-Agent");
  if (is("HTTP_CACHE_CONTROL")) {
    std::string value = Header(b, "CACHE_CONTROL");
    return value.empty() ? Header(b, "CACHE-CONTROL") : value;
  }
  if (is("DOCUMENT_ROOT")) return b.DocumentRoot;
  if (is("SERVER_ADMIN")) return b.ServerAdmin;
  // The address the client connected to; the client's own is REMOTE_ADDR.
  if (is("SERVER_ADDR")) return b.Context.LocalIP();
  if (is("REDIRECT_STATUS") || is("HTTP_REDIRECT_STATUS")) return "200";
  if (is("REDIRECT_URL")) return r.Document;
  if (is("HTTP_IDSESSION")) return {};
  // The remaining HTTP_* names of the list are the request header of that name.
  for (const char* listed : ServerVariableNames) {
    if (!is(listed)) continue;
    std::string header(listed + 5);
    std::replace(header.begin(), header.end(), '_', '-');
    return Header(b, header);
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> BuildServerVariables(const TPHPControlBlock& b) {
  const TIdHTTPRequestInfo& r = b.RequestInfo;
  std::vector<std::pair<std::string, std::string>> vars;
  vars.reserve(ServerVariableNames.size() + 8 + r.RawHeaders.Items().size());
  // What applications take as the script's own URL: SCRIPT_NAME followed by the path info.
  vars.emplace_back("PHP_SELF", ScriptName(r.Document) + b.PathInfo);
  for (const char* name : ServerVariableNames) vars.emplace_back(name, GetServerVariable(b, name));

  std::string uri = r.URI.empty() ? r.Document : r.URI.substr(0, r.URI.find('?'));
  if (!r.QueryParams.empty()) uri += "?" + r.QueryParams;
  vars.emplace_back("REQUEST_URI", std::move(uri));
  vars.emplace_back("SCRIPT_FILENAME", b.ScriptFile);
  vars.emplace_back("REMOTE_PORT", std::to_string(b.Context.PeerPort()));
  const bool tls = b.Context.IsTLS();
  if (tls) vars.emplace_back("HTTPS", "on");
  vars.emplace_back("REQUEST_SCHEME", tls ? "https" : "http");

  std::unordered_set<std::string> taken;
  for (const auto& [name, value] : vars) taken.insert(name);
  // The body's type and length are CONTENT_TYPE and CONTENT_LENGTH, never HTTP_* (RFC 3875
  // 4.1.18); a client's "Proxy" header must not become HTTP_PROXY, which HTTP libraries take
  // for their proxy setting ("httpoxy").
  taken.insert("HTTP_CONTENT_TYPE");
  taken.insert("HTTP_CONTENT_LENGTH");
  taken.insert("HTTP_PROXY");
  const size_t firstHeader = vars.size();
  for (const auto& [name, value] : r.RawHeaders.Items()) {
    if (!IsToken(name)) continue;
    std::string cgi = "HTTP_";
    for (char c : name) cgi += c == '-' ? '_' : AsciiUpper(c);
    if (taken.count(cgi)) {
      // A repeated header joins the value already registered (RFC 9110 section 5.3).
      auto same = std::find_if(vars.begin() + static_cast<std::ptrdiff_t>(firstHeader), vars.end(),
                               [&](const auto& v) { return v.first == cgi; });
      if (same != vars.end()) same->second += ", " + value;
      continue;
    }
    taken.insert(cgi);
    vars.emplace_back(std::move(cgi), value);
  }
  return vars;
}

}  // namespace tarvo::web::php
