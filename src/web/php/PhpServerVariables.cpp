#include "web/php/PhpServerVariables.h"

#include <algorithm>
#include <cctype>
#include <cstring>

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

}  // namespace

std::string ScriptName(const std::string& document) {
  const size_t at = config::AsciiLowerCase(document).find(".php");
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

namespace {

// The value of ServerVariableNames[index].
std::string ServerVariable(const TPHPControlBlock& b, size_t index) {
  const TIdHTTPRequestInfo& r = b.RequestInfo;
  switch (index) {
    case 0:
      return "Basic";  // AUTH_TYPE
    case 1:
      return r.AuthUsername;  // AUTH_NAME
    case 2:
      return r.AuthPassword;  // AUTH_PASS
    case 3:
      return Header(b, "content-length");  // CONTENT_LENGTH
    case 4:
      return Header(b, "content-type");  // CONTENT_TYPE
    case 5:
      return "CGI/1.1";  // GATEWAY_INTERFACE
    case 6:
      return b.PathInfo;  // PATH_INFO
    case 7:
      return b.PathTranslated;  // PATH_TRANSLATED
    case 8:
      return r.QueryParams;  // QUERY_STRING
    case 9:
      return r.RemoteIP;  // REMOTE_ADDR
    case 10:
      return b.Names ? b.Names->Lookup(r.RemoteIP) : r.RemoteIP;  // REMOTE_HOST
    case 11:
      return r.AuthUsername;  // REMOTE_USER
    case 12:
      return r.Command;  // REQUEST_METHOD
    case 13:
      return ScriptName(r.Document);  // SCRIPT_NAME
    case 14:
      return r.Host;  // SERVER_NAME
    case 15:
      return std::to_string(b.Context.LocalPort());  // SERVER_PORT
    case 16:
      return r.Version;  // SERVER_PROTOCOL
    case 17:
      return b.HasServer ? b.ServerSoftware : std::string();  // SERVER_SOFTWARE
    case 18:
      return Header(b, "cookie");  // HTTP_COOKIE
    case 19:
      return Header(b, "User-Agent");  // HTTP_USER_AGENT
    case 20:
      return ScriptName(r.Document);  // URL
    case 21:
      // Only the dashed name: a "Cache_Control" header is dropped like every name with an
      // underscore (see BuildServerVariables).
      return Header(b, "Cache-Control");  // HTTP_CACHE_CONTROL
    case 35:
      return b.DocumentRoot;  // DOCUMENT_ROOT
    case 36:
      return b.ServerAdmin;  // SERVER_ADMIN
    // The address the client connected to; the client's own is REMOTE_ADDR.
    case 37:
      return b.Context.LocalIP();  // SERVER_ADDR
    case 40:
      return r.RemoteIP;  // HTTP_CLIENT_IP
    case 41:
      return "200";  // REDIRECT_STATUS
    case 42:
      return "200";  // HTTP_REDIRECT_STATUS
    case 43:
      return r.Document;  // REDIRECT_URL
    case 44:
      return {};  // HTTP_IDSESSION
    default: {
      // The other HTTP_* names are the request header of that name: HTTP_IF_MODIFIED_SINCE
      // is header "IF-MODIFIED-SINCE".
      std::string header(ServerVariableNames[index] + 5);
      std::replace(header.begin(), header.end(), '_', '-');
      return Header(b, header);
    }
  }
}

}  // namespace

std::string GetServerVariable(const TPHPControlBlock& b, std::string_view name) {
  for (size_t i = 0; i < ServerVariableNames.size(); ++i)
    if (EqualsIgnoringCase(name, ServerVariableNames[i])) return ServerVariable(b, i);
  return {};
}

std::vector<std::pair<std::string, std::string>> BuildServerVariables(const TPHPControlBlock& b) {
  const TIdHTTPRequestInfo& r = b.RequestInfo;
  std::vector<std::pair<std::string, std::string>> vars;
  vars.reserve(ServerVariableNames.size() + 8 + r.RawHeaders.Items().size());
  // What applications take as the script's own URL: SCRIPT_NAME followed by the path info.
  vars.emplace_back("PHP_SELF", ScriptName(r.Document) + b.PathInfo);
  for (size_t i = 0; i < ServerVariableNames.size(); ++i)
    vars.emplace_back(ServerVariableNames[i], ServerVariable(b, i));

  std::string uri = r.URI.empty() ? r.Document : r.URI.substr(0, r.URI.find('?'));
  if (!r.QueryParams.empty()) uri += "?" + r.QueryParams;
  vars.emplace_back("REQUEST_URI", std::move(uri));
  vars.emplace_back("SCRIPT_FILENAME", b.ScriptFile);
  vars.emplace_back("REMOTE_PORT", std::to_string(b.Context.PeerPort()));
  const bool tls = b.Context.IsTLS();
  if (tls) vars.emplace_back("HTTPS", "on");
  vars.emplace_back("REQUEST_SCHEME", tls ? "https" : "http");

  // The body's type and length are CONTENT_TYPE and CONTENT_LENGTH, never HTTP_* (RFC 3875
  // 4.1.18); a client's "Proxy" header must not become HTTP_PROXY, which HTTP libraries take
  // for their proxy setting ("httpoxy").
  const size_t firstHeader = vars.size();
  const auto registered = [&](const std::string& cgi) {
    return std::find_if(vars.begin(), vars.end(), [&](const auto& v) { return v.first == cgi; });
  };
  for (const auto& [name, value] : r.RawHeaders.Items()) {
    // "Foo_Bar" and "Foo-Bar" would both become HTTP_FOO_BAR, so a client could slip a header
    // past a front proxy that strips or sets "Foo-Bar": names with an underscore are dropped,
    // as common web servers do by default.
    if (!IsToken(name) || name.find('_') != std::string::npos) continue;
    std::string cgi = "HTTP_";
    for (char c : name) cgi += c == '-' ? '_' : AsciiUpper(c);
    if (cgi == "HTTP_CONTENT_TYPE" || cgi == "HTTP_CONTENT_LENGTH" || cgi == "HTTP_PROXY") continue;
    const auto same = registered(cgi);
    if (same == vars.end()) {
      vars.emplace_back(std::move(cgi), value);
    } else if (same >= vars.begin() + static_cast<std::ptrdiff_t>(firstHeader)) {
      same->second += ", " + value;  // a repeated header (RFC 9110 section 5.3)
    }
  }
  return vars;
}

}  // namespace tarvo::web::php
