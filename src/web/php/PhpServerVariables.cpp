#include "web/php/PhpServerVariables.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "web/php/PhpText.h"

namespace tarvo::web::php {

namespace {

// The request header of that name (without case), or "".
std::string Header(const TPHPControlBlock& b, std::string_view name) {
  return b.RequestInfo.RawHeaders.Values(name);
}

}  // namespace

std::string ScriptName(const std::string& document, const std::string& scriptPath) {
  return document.empty() || document == "/" ? document : scriptPath;
}


namespace {

// The request header that ServerVariableNames[index] stands for, or "" for a name that is
// worked out otherwise. HTTP_IF_MODIFIED_SINCE is header "If-Modified-Since".
std::string_view RequestHeaderOf(size_t index) {
  static const auto headers = [] {
    std::array<std::string, ServerVariableNames.size()> names;
    names[3] = "Content-Length";  // CONTENT_LENGTH
    names[4] = "Content-Type";    // CONTENT_TYPE
    // Only the dashed names: a "Cache_Control" header is dropped like every name with an
    // underscore (see BuildServerVariables).
    for (size_t i : {18, 19, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 38, 39}) {
      std::string header(ServerVariableNames[i] + 5);
      std::replace(header.begin(), header.end(), '_', '-');
      names[i] = std::move(header);
    }
    return names;
  }();
  return headers[index];
}

// The value of ServerVariableNames[index].
std::string ServerVariable(const TPHPControlBlock& b, size_t index) {
  const TIdHTTPRequestInfo& r = b.RequestInfo;
  if (const std::string_view header = RequestHeaderOf(index); !header.empty())
    return Header(b, header);
  switch (index) {
    case 0:
      return r.AuthenticatedUser.empty() ? "" : "Basic";  // AUTH_TYPE
    case 1:
      return r.AuthUsername;  // AUTH_NAME
    case 2:
      return r.AuthPassword;  // AUTH_PASS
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
      return r.AuthenticatedUser;  // REMOTE_USER
    case 12:
      return r.Command;  // REQUEST_METHOD
    case 13:
      return b.ScriptName;  // SCRIPT_NAME
    case 14:
      return ServerName(r.Host, b.Context.LocalIP());  // SERVER_NAME
    case 15:
      return std::to_string(b.Context.LocalPort());  // SERVER_PORT
    case 16:
      return r.Version;  // SERVER_PROTOCOL
    case 17:
      return b.HasServer ? b.ServerSoftware : std::string();  // SERVER_SOFTWARE
    case 20:
      return b.ScriptName;  // URL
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
    default:
      return {};  // HTTP_IDSESSION
  }
}

// Whether ServerVariableNames[index] goes into $_SERVER: a name that stands for a request
// header only when the request has it (applications test isset($_SERVER['HTTP_REFERER']) and
// the like, and an empty HTTP_AUTHORIZATION reads as credentials); AUTH_TYPE and REMOTE_USER
// only when the access rules authenticated the user, as under Apache.
bool Registered(const TPHPControlBlock& b, size_t index) {
  if (index == 0 || index == 11) return !b.RequestInfo.AuthenticatedUser.empty();
  // PATH_INFO and PATH_TRANSLATED only with path info after the script's name, as Apache and
  // nginx give them: an empty one reads to applications as a path of "".
  if (index == 6 || index == 7) return !b.PathInfo.empty();
  const std::string_view header = RequestHeaderOf(index);
  return header.empty() || b.RequestInfo.RawHeaders.Has(header);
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
  vars.emplace_back("PHP_SELF", b.ScriptName + b.PathInfo);
  // PHP_AUTH_USER and PHP_AUTH_PW come from the engine's own request fields.
  for (size_t i = 0; i < ServerVariableNames.size(); ++i)
    if (Registered(b, i)) vars.emplace_back(ServerVariableNames[i], ServerVariable(b, i));

  // The request's target as the client sent it, also after the rewrite rules have sent the
  // request on to another script or query.
  vars.emplace_back("REQUEST_URI", r.URI.empty() ? r.Document : r.URI);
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
  // What the rewrite rules set ([E=], REDIRECT_ copies) takes the place of a variable of the
  // same name, as in Apache's environment.
  for (const auto& [name, value] : r.Environment) {
    const auto same = registered(name);
    if (same == vars.end())
      vars.emplace_back(name, value);
    else
      same->second = value;
  }
  return vars;
}

}  // namespace tarvo::web::php
