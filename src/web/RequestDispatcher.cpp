#include "web/RequestDispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "config/AsciiCase.h"
#include "config/UniqueFd.h"
#include "web/ClientFilter.h"
#include "web/Compression.h"
#include "web/HttpSession.h"
#include "web/MimeTypes.h"
#include "web/Rewrite.h"

namespace tarvo::web {
namespace {

using config::EqualsIgnoringCase;

constexpr char kDelimiter = '/';  // the platform's path delimiter

// zlib parameters of the "deflate" content coding: default level (6), 32 KiB window,
// memory level 9, default strategy.
constexpr int kLevel = -1, kWindowBits = 15, kMemLevel = 9, kStrategy = 0;

// The largest static file sent compressed, and the largest compressed copy kept.
constexpr off_t kMaxCompressedFileBytes = 2 << 20;

bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The q-value of one list member's parameters (RFC 9110, section 12.4.2); 1 when absent.
// Only "0" with zeros after the point counts as zero.
bool QualityIsZero(std::string_view parameters) {
  while (!parameters.empty()) {
    const auto semicolon = parameters.find(';');
    const std::string_view parameter = Trim(parameters.substr(0, semicolon));
    parameters =
        semicolon == std::string_view::npos ? std::string_view() : parameters.substr(semicolon + 1);
    const auto equals = parameter.find('=');
    if (equals == std::string_view::npos ||
        !EqualsIgnoringCase(Trim(parameter.substr(0, equals)), "q"))
      continue;
    const std::string_view value = Trim(parameter.substr(equals + 1));
    if (value.empty() || value.front() != '0') return false;
    return value.find_first_not_of("0.", 1) == std::string_view::npos;
  }
  return false;
}

void Answer(TIdHTTPResponseInfo& response, int status, const char* text, const char* type) {
  response.ResponseNo = status;
  response.ContentText = text;
  response.ContentType = type;
}

void AnswerMissing(TIdHTTPResponseInfo& response) {
  Answer(response, 404, "404 File not found", "text/plain");
}

// Characters a path keeps as they are in a Location (RFC 3986, section 3.3); the rest are
// percent-encoded.
bool PathCharacter(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("/-._~!$&'()*+,;=:@", c) != nullptr);
}

// A folder asked for without its trailing '/': 301 to the same path with it, query kept, so
// that the relative links of the folder's index resolve inside the folder. Built from the
// normalised path, so it always starts with one '/' and never names another host.
void AnswerFolderMoved(TIdHTTPResponseInfo& response, const std::string& folder,
                       const std::string& query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string location;
  for (const char c : folder) {
    const auto u = static_cast<unsigned char>(c);
    if (PathCharacter(u)) {
      location.push_back(c);
    } else {
      location.append(1, '%').append(1, kHex[u >> 4]).append(1, kHex[u & 15]);
    }
  }
  location.push_back(kDelimiter);
  if (!query.empty()) location.append("?").append(query);
  Answer(response, 301, "301 Moved Permanently", "text/plain");
  response.Location = std::move(location);
}

// A folder's index: the first of the names the deepest DirectoryIndex on the way gives (a name
// beginning with '/' is a path from the root), by default its index.php, else its index.html;
// "" when it has none.
std::string FolderIndex(const std::string& docRoot, const std::string& folder,
                        const TAccessRules::TChain& chain) {
  std::vector<std::string> names{"index.php", "index.html"};
  for (const auto& entry : chain)
    if (entry.second->DirectoryIndex) names = *entry.second->DirectoryIndex;
  for (const std::string& name : names) {
    const std::string path = name.front() == '/' ? name : folder + "/" + name;
    if (StrictlyBelowRoot(docRoot, path) && IsRegularFile(docRoot + path))
      return NormalisePath(docRoot + path).substr(docRoot.size());
  }
  return {};
}

// The path with repeated '/' merged and "/./" taken out, as Apache and nginx read it before any
// rule sees it (so "//.env" and "/./.env" are the dot file they name, and closed as such). ".."
// and a final "/." stay for the checks against the root, which refuse a path that comes to the
// root itself.
std::string MergeSlashes(const std::string& document) {
  if (document.find("//") == std::string::npos && document.find("/./") == std::string::npos)
    return document;
  std::string merged;
  merged.reserve(document.size());
  for (size_t i = 0; i < document.size(); ++i) {
    const char c = document[i];
    if (c == kDelimiter && !merged.empty() && merged.back() == kDelimiter) continue;
    if (c == '.' && !merged.empty() && merged.back() == kDelimiter && i + 1 < document.size() &&
        document[i + 1] == kDelimiter) {
      ++i;  // "/./"
      continue;
    }
    merged.push_back(c);
  }
  return merged;
}

std::vector<const THtAccess*> RootFirst(const TAccessRules::TChain& chain) {
  std::vector<const THtAccess*> files;
  for (const auto& entry : chain) files.push_back(entry.second.get());
  return files;
}

// Apache's LimitInternalRecursion: internal redirects one request may take.
constexpr int kMaxInternalRedirects = 10;

// Static files answer these methods only; scripts answer every method.
constexpr const char* kFileMethods = "GET, HEAD, POST";
bool IsFileMethod(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "POST";
}

// A file opened for reading, or the error that names it.
config::TUniqueFd OpenForReading(const std::string& path) {
  config::TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("Cannot open file \"" + path + "\": " + std::strerror(errno));
  return fd;
}

// The answer to a request the access rules refuse; a 401 carries the challenge for its realm.
void AnswerRefusal(TIdHTTPResponseInfo& response, const TAccessDecision& decision) {
  switch (decision.Status) {
    case 401: {
      Answer(response, 401, "401 Unauthorized", "text/plain");
      std::string realm;
      for (const char c : decision.Realm) {
        if (c == '"' || c == '\\') realm.push_back('\\');
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) realm.push_back(c);
      }
      response.CustomHeaders.Add("WWW-Authenticate", "Basic realm=\"" + realm + "\"");
      return;
    }
    case 403:
      return Answer(response, 403, "403 Forbidden", "text/plain");
    case 404:
      return AnswerMissing(response);
    case 410:
      return Answer(response, 410, "410 Gone", "text/plain");
    case 500:
      return Answer(response, 500, "500 Internal Server Error", "text/plain");
    default:
      response.ResponseNo = decision.Status;
      response.ContentText = std::to_string(decision.Status);
      response.ContentType = "text/plain";
  }
}

// The request as the access rules see it, with the server variables the rules read from the
// request itself (those of the path a rewrite round has, the rules work out: Rewrite.cpp).
TAccessRequest AccessRequest(const TIdContext& context, const TIdHTTPRequestInfo& request) {
  TAccessRequest access;
  access.Method = request.Command;
  access.ClientAddress = request.RemoteIP;
  access.LocalAddress = context.LocalIP();
  access.HasCredentials = request.HasBasicCredentials;
  access.User = request.AuthUsername;
  access.Password = request.AuthPassword;
  access.Tls = context.IsTLS();
  // Read only when a rule asks: the request and its connection outlive the check.
  access.Variable = [&request, &context](std::string_view name)
      -> std::optional<std::string> {
    const bool tls = context.IsTLS();
    if (name.size() > 5 && EqualsIgnoringCase(name.substr(0, 5), "HTTP:"))
      return request.RawHeaders.Values(name.substr(5));
    if (name == "REQUEST_METHOD") return request.Command;
    if (name == "REQUEST_SCHEME") return std::string(tls ? "https" : "http");
    if (name == "HTTPS") return std::string(tls ? "on" : "off");
    if (name == "HTTP_HOST") return request.RawHeaders.Values("Host");
    if (name == "HTTP_USER_AGENT") return request.RawHeaders.Values("User-Agent");
    if (name == "HTTP_REFERER") return request.RawHeaders.Values("Referer");
    if (name == "HTTP_COOKIE") return request.RawHeaders.Values("Cookie");
    if (name == "HTTP_ACCEPT") return request.RawHeaders.Values("Accept");
    if (name == "REMOTE_ADDR" || name == "REMOTE_HOST") return request.RemoteIP;
    if (name == "SERVER_NAME") return ServerName(request.Host, context.LocalIP());
    if (name == "SERVER_ADDR") return context.LocalIP();
    if (name == "SERVER_PORT") return std::to_string(context.LocalPort());
    if (name == "SERVER_PROTOCOL") return request.Version;
    if (name == "THE_REQUEST") return request.Command + " " + request.URI + " " + request.Version;
    return std::nullopt;
  };
  return access;
}

}  // namespace

bool AcceptsDeflate(std::string_view acceptEncoding) {
  bool wildcard = false;
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    const std::string_view member = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const auto semicolon = member.find(';');
    const std::string_view coding = Trim(member.substr(0, semicolon));
    const std::string_view parameters =
        semicolon == std::string_view::npos ? std::string_view() : member.substr(semicolon + 1);
    if (EqualsIgnoringCase(coding, "deflate")) return !QualityIsZero(parameters);
    if (coding == "*") wildcard = !QualityIsZero(parameters);
  }
  return wildcard;
}

TRequestDispatcher::TRequestDispatcher(TSettingsSource settings,
                                       std::shared_ptr<IScriptRunner> runner,
                                       std::shared_ptr<TCompressionSlots> slots,
                                       std::chrono::milliseconds settle, TLogLine log)
    : settings_(std::move(settings)),
      runner_(std::move(runner)),
      compressionSlots_(slots ? std::move(slots) : std::make_shared<TCompressionSlots>()),
      compressedFiles_(16 << 20, kMaxCompressedFileBytes, settle),
      access_(std::move(log)) {}

bool TRequestDispatcher::CompressedFile(const std::string& fileName,
                                        TIdHTTPResponseInfo& response) const {
  const config::TUniqueFd file = OpenForReading(fileName);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0)
    throw std::runtime_error("Cannot read file \"" + fileName + "\": " + std::strerror(errno));
  // A compressed answer is held in memory until the client has read it; a larger file goes
  // out as it is, straight from the file.
  if (st.st_size > kMaxCompressedFileBytes) return false;
  std::shared_ptr<const std::string> compressed = compressedFiles_.Find(st);
  if (!compressed) {
    const auto slot = compressionSlots_->Take();
    if (!slot) return false;
    auto made = std::make_shared<std::string>();
    CompressStream(file.Get(), *made, kLevel, kWindowBits, kMemLevel, kStrategy);
    made->shrink_to_fit();
    compressedFiles_.Store(st, made);
    compressed = std::move(made);
  }
  response.ContentType = MimeTypeForFile(fileName);
  response.ContentStream = *compressed;
  response.ContentEncoding = "deflate";
  return true;
}

void TRequestDispatcher::IdHTTPServer2CommandGet(TIdContext& AContext,
                                                 TIdHTTPRequestInfo& ARequestInfo,
                                                 TIdHTTPResponseInfo& AResponseInfo) const {
  const TDispatcherSettings settings = settings_();
  const std::string document = ARequestInfo.Document;
  const std::string query = ARequestInfo.QueryParams;
  Dispatch(AContext, ARequestInfo, AResponseInfo, settings);
  // An error this server answered itself (a script's own error pages stand) may have an
  // ErrorDocument, which answers in its place as Apache's internal redirect to it does.
  const int status = AResponseInfo.ResponseNo;
  if (status < 400 || AResponseInfo.ServedFile || AResponseInfo.ContentStream ||
      AResponseInfo.HeaderHasBeenWritten())
    return;
  const std::string errorDocument = ErrorDocument(settings.DocRoot, document, status);
  if (errorDocument.empty()) return;
  if (errorDocument.front() != '/') {
    if (errorDocument.find("://") != std::string::npos && status != 401) {
      Answer(AResponseInfo, 302, "", "text/plain");
      AResponseInfo.ContentText = "302 " + errorDocument;
      AResponseInfo.Location = errorDocument;
    } else {
      AResponseInfo.ContentText = errorDocument;  // a message in place of the standard one
      AResponseInfo.ContentType = "text/html";
    }
    return;
  }
  const auto question = errorDocument.find('?');
  ARequestInfo.Document = PercentDecode(errorDocument.substr(0, question));
  ARequestInfo.QueryParams = question == std::string::npos ? "" : errorDocument.substr(question + 1);
  if (ARequestInfo.Command != "HEAD") ARequestInfo.Command = "GET";
  ARequestInfo.Environment = {{"REDIRECT_STATUS", std::to_string(status)}, {"REDIRECT_URL", document}};
  if (!query.empty()) ARequestInfo.Environment.emplace_back("REDIRECT_QUERY_STRING", query);
  const std::string challenge = AResponseInfo.CustomHeaders.Values("WWW-Authenticate");
  TIdHTTPResponseInfo answer;
  answer.Connection = AResponseInfo.Connection;
  answer.CloseConnection = AResponseInfo.CloseConnection;
  if (!challenge.empty()) answer.CustomHeaders.Add("WWW-Authenticate", challenge);
  Dispatch(AContext, ARequestInfo, answer, settings);
  // The error's status stands unless the error document's script sets one of its own.
  if (answer.ResponseNo == 200) answer.ResponseNo = status;
  AResponseInfo = std::move(answer);
}

std::string TRequestDispatcher::ErrorDocument(const std::string& docRoot,
                                              const std::string& document, int status) const {
  if (!InsideRoot(docRoot, document) || document.find('\0') != std::string::npos) return {};
  const bool atRoot = document.empty() || document == "/";
  const TDocumentTarget target =
      atRoot ? TDocumentTarget{TDocumentTarget::TKind::kFolder, {}, {}}
             : FindDocument(docRoot, document);
  std::string found;
  for (const auto& entry : access_.Chain(docRoot, target.Path,
                                         target.Kind == TDocumentTarget::TKind::kFolder))
    for (const auto& [code, page] : entry.second->ErrorDocuments)
      if (code == status) found = page;
  return found;
}

namespace {

// The answer for a root without a default script. A document root that is not there (or can't
// be read) is named to a client on this machine, whose user can mend it; others learn nothing
// of the machine's folders.
std::string RootMissingText(const std::string& docRoot, const std::string& peerIP) {
  std::string text = "Neither index.php, install.php nor update.php found.";
  if (!IsLoopback(peerIP)) return text;
  struct stat st {};
  if (::stat(docRoot.c_str(), &st) != 0)
    return text + "\nThe document root " + docRoot + " can't be read (" + std::strerror(errno) +
           ").";
  if (!S_ISDIR(st.st_mode)) return text + "\nThe document root " + docRoot + " is not a folder.";
  return text;
}

}  // namespace

void TRequestDispatcher::Dispatch(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                                  TIdHTTPResponseInfo& AResponseInfo,
                                  const TDispatcherSettings& settings) const {
  const std::string& docRoot = settings.DocRoot;
  ARequestInfo.Document = MergeSlashes(ARequestInfo.Document);

  if (!InsideRoot(docRoot, ARequestInfo.Document))
    return Answer(AResponseInfo, 403, "403 Forbidden", "");
  const bool acceptsDeflate = AcceptsDeflate(ARequestInfo.AcceptEncoding);

  const TDenyPatterns denyPatterns = TDenyPatterns::Parse(settings.DenyPatterns);
  TAccessRequest accessRequest = AccessRequest(AContext, ARequestInfo);
  TAccessRules::TSeen htAccessSeen;
  // Whether the request may have `path`; when not, the answer is made.
  const auto denied = [&](const std::string& path, bool isFolder) {
    const TAccessDecision decision =
        access_.Check(docRoot, path, isFolder, denyPatterns, accessRequest, &htAccessSeen);
    if (decision.Status == 0) {
      if (!decision.User.empty()) ARequestInfo.AuthenticatedUser = decision.User;
      return false;
    }
    AnswerRefusal(AResponseInfo, decision);
    return true;
  };
  const auto forbidden = [&] { Answer(AResponseInfo, 403, "403 Forbidden", "text/plain"); };

  // The rounds of a request: what it names is checked, then the rewrite rules and redirects of
  // the .htaccess files on its way may answer it or send it on to another path, which is
  // checked and rewritten in its turn, as Apache's internal redirects are.
  std::string document = ARequestInfo.Document;
  TRewriteRound round{docRoot, {}, ARequestInfo.QueryParams, ARequestInfo.Environment,
                      &accessRequest};
  TDocumentTarget target;
  bool rewriteEnded = false;
  std::string previousPath, previousQuery, rulesFile;
  std::string forcedType;  // [T=]
  for (int rounds = 0;; ++rounds) {
    const bool atRoot = document.empty() || document == "/";
    target = TDocumentTarget{TDocumentTarget::TKind::kFolder, {}, {}};
    if (!atRoot) {
      if (!StrictlyBelowRoot(docRoot, document)) return forbidden();
      if (document.find('\0') != std::string::npos) return AnswerMissing(AResponseInfo);
      target = FindDocument(docRoot, document);
    }
    const bool isFolder = target.Kind == TDocumentTarget::TKind::kFolder;
    const TAccessRules::TChain chain = access_.Chain(docRoot, target.Path, isFolder, &htAccessSeen);
    // No .htaccess on the way: only the built-in rules decide, and nothing rewrites.
    if (chain.empty()) {
      if (!atRoot && denied(target.Path, isFolder)) return;
      break;
    }
    round.Path = atRoot ? std::string("/")
                        : NormalisePath(docRoot + document).substr(docRoot.size()) +
                              (document.back() == kDelimiter ? "/" : "");
    // The variables SetEnvIf sets come before the access rules, which may ask for them.
    try {
      RunSetEnvIf(RootFirst(chain), round, round.Environment);
    } catch (const ERegexLimit& e) {
      access_.LogFailure(docRoot, e.what());
      return Answer(AResponseInfo, 500, "500 Internal Server Error", "text/plain");
    }
    accessRequest.Environment = round.Environment;
    // What the request names is checked before whether it is there, as Apache does: a private
    // place answers alike for what it holds and what it does not.
    if (!atRoot && denied(target.Path, isFolder)) return;
    const TRewriteResult result =
        Rewrite(docRoot, target, chain, rewriteEnded, round, rulesFile, AResponseInfo);
    if (result.Kind == TRewriteResult::TKind::kStatus && result.Status == 0) return;  // answered
    if (result.Kind == TRewriteResult::TKind::kNone) {
      forcedType = result.MimeType;
      break;
    }
    if (result.Kind == TRewriteResult::TKind::kStatus) {
      AnswerRefusal(AResponseInfo, TAccessDecision{result.Status, {}, {}, {}});
      return;
    }
    if (result.Kind == TRewriteResult::TKind::kRedirect) {
      Answer(AResponseInfo, result.Status, "", "text/plain");
      AResponseInfo.ContentText = std::to_string(result.Status) + " " + result.Location;
      AResponseInfo.Location = result.Location;
      return;
    }
    if (rounds + 1 == kMaxInternalRedirects) {
      access_.LogFailure(rulesFile, "Request exceeded the limit of 10 internal redirects due to "
                                    "probable configuration error.");
      return Answer(AResponseInfo, 500, "500 Internal Server Error", "text/plain");
    }
    // The next round sees what this one set as REDIRECT_ variables, as after Apache's
    // internal redirect.
    for (auto& [name, value] : round.Environment) name.insert(0, "REDIRECT_");
    round.Environment.emplace_back("REDIRECT_STATUS", "200");
    previousPath = round.Path;
    previousQuery = round.Query;
    document = result.Path;
    round.Query = result.Query;
    rewriteEnded = result.End;
  }
  if (!previousPath.empty()) {
    ARequestInfo.Document = document;
    round.Environment.emplace_back("REDIRECT_URL", previousPath);
    if (!previousQuery.empty()) round.Environment.emplace_back("REDIRECT_QUERY_STRING", previousQuery);
  }
  ARequestInfo.QueryParams = round.Query;
  ARequestInfo.Environment = std::move(round.Environment);

  std::string scriptPath, pathInfo;
  if (!target.Path.empty()) {
    if (target.Kind == TDocumentTarget::TKind::kFolder) {
      if (document.back() != kDelimiter)
        return AnswerFolderMoved(AResponseInfo, target.Path, ARequestInfo.QueryParams);
      scriptPath = FolderIndex(docRoot, target.Path, access_.Chain(docRoot, target.Path, true,
                                                                   &htAccessSeen));
    } else if (target.Kind == TDocumentTarget::TKind::kFile) {
      scriptPath = target.Path;
      pathInfo = target.PathInfo;
    } else {
      // Clean URLs: the application's own script answers, and reads the path it was asked for
      // from REQUEST_URI.
      std::string controller =
          access_.FrontController(docRoot, target.Path, settings.FrontController, &htAccessSeen);
      if (!controller.empty() && StrictlyBelowRoot(docRoot, controller)) {
        controller = NormalisePath(docRoot + controller).substr(docRoot.size());
        if (IsRegularFile(docRoot + controller)) scriptPath = std::move(controller);
      }
    }
    if (scriptPath.empty()) return AnswerMissing(AResponseInfo);
    if (scriptPath != target.Path && denied(scriptPath, false)) return;
  } else {
    const auto exists = [&](const char* name) {
      return IsRegularFile(docRoot + kDelimiter + name);
    };
    if (settings.PreferUpdate && exists("update.php"))
      scriptPath = "/update.php";
    else if (exists("index.php"))
      scriptPath = "/index.php";
    else if (exists("install.php"))
      scriptPath = "/install.php";
    else
      return Answer(AResponseInfo, 404, RootMissingText(docRoot, AContext.PeerIP()).c_str(),
                    "text/plain");
    if (denied(scriptPath, false)) return;
  }

  if (!StrictlyBelowRoot(docRoot, scriptPath)) return forbidden();
  // Every way to scriptPath above found it a regular file already.
  const std::string fileName = docRoot + scriptPath;

  const bool compress = acceptsDeflate && settings.UseZLib;
  if (LowerExtension(scriptPath) != ".php") {
    if (!IsFileMethod(ARequestInfo.Command)) {
      Answer(AResponseInfo, 405, "405 Method Not Allowed", "text/plain");
      AResponseInfo.CustomHeaders.Add("Allow", kFileMethods);
      return;
    }
    if (!compress || !CompressedFile(fileName, AResponseInfo))
      AResponseInfo.ServeFile(AContext, fileName);
    if (!forcedType.empty()) AResponseInfo.ContentType = forcedType;
    return;
  }

  if (!runner_) throw std::runtime_error("PHP engine not running");
  const TAccessRules::TChain scriptChain = access_.Chain(docRoot, scriptPath, false, &htAccessSeen);
  const std::vector<const THtAccess*> scriptFiles = RootFirst(scriptChain);
  std::string engine = "1";
  for (const THtAccess* file : scriptFiles)
    for (const auto& setting : file->PhpSettings) {
      // mod_php's own switch, no setting PHP knows: "php_flag engine off" keeps the folder's
      // scripts from running (uploads folders). Their source is not sent either.
      if (EqualsIgnoringCase(setting.first, "engine"))
        engine = setting.second;
      else
        ARequestInfo.PhpSettings.push_back(setting);
    }
  const std::string engineValue = config::AsciiLowerCase(engine);
  if (engineValue == "0" || engineValue == "off" || engineValue == "false" || engineValue == "no")
    return forbidden();
  RunSetEnv(scriptFiles, ARequestInfo.Environment);
  AResponseInfo.CompressStreamed = compress;
  runner_->ExecuteScript(scriptPath, AContext, ARequestInfo, AResponseInfo, docRoot, pathInfo);
  // A script that flushed has sent its answer already, compressed as it went.
  if (AResponseInfo.HeaderHasBeenWritten()) return;
  // A script that encoded its output itself (PHP's zlib.output_compression, say) has set
  // a coding already; encoding it twice would leave the client unable to read it.
  const bool alreadyEncoded =
      !AResponseInfo.ContentEncoding.empty() || AResponseInfo.CustomHeaders.Has("Content-Encoding");
  const bool empty =
      (!AResponseInfo.ContentStream || AResponseInfo.ContentStream->empty()) &&
      !(AResponseInfo.ServedFileHandle && AResponseInfo.ServedFileHandle->Size() > 0);
  if (compress && !alreadyEncoded) CompressScriptOutput(AResponseInfo);
  // The script ran as for GET, so its body's length is GET's. A script that wrote nothing
  // may have done so because it was asked HEAD: no length rather than a wrong one.
  if (ARequestInfo.Command == "HEAD" && empty && AResponseInfo.ContentText.empty())
    AResponseInfo.SendContentLength = false;
}

TRewriteResult TRequestDispatcher::Rewrite(const std::string& docRoot,
                                           const TDocumentTarget& target,
                                           const TAccessRules::TChain& chain, bool rewriteEnded,
                                           TRewriteRound& round, std::string& rulesFile,
                                           TIdHTTPResponseInfo& response) const {
  const bool isFolder = target.Kind == TDocumentTarget::TKind::kFolder;
  TRewriteResult result;
  const auto failed = [&](int status, const std::string& why) {
    access_.LogFailure(rulesFile.empty() ? docRoot : rulesFile, why);
    AnswerRefusal(response, TAccessDecision{status, {}, {}, {}});
    TRewriteResult answered;
    answered.Kind = TRewriteResult::TKind::kStatus;
    return answered;
  };
  try {
    // The rules of the deepest file that has any, with the engine as the files from the root
    // down last switched it.
    bool engine = false;
    const THtAccess* rules = nullptr;
    std::string folder;
    for (const auto& [at, file] : chain) {
      if (file->RewriteEngine) engine = *file->RewriteEngine;
      if (file->HasRewrite) {
        rules = file.get();
        folder = at;
      }
    }
    if (rules) rulesFile = docRoot + folder + "/.htaccess";
    // A folder asked for without its '/' is left to the redirect that adds it: mod_rewrite
    // doesn't run a folder's rules on such a request.
    const bool folderWithoutSlash = isFolder && !target.Path.empty() && round.Path.back() != '/';
    if (!rewriteEnded && engine && rules && !rules->RewriteRules.empty() && !folderWithoutSlash)
      result = RunRewriteRules(*rules, folder, round);
    if (result.Kind == TRewriteResult::TKind::kNone) {
      std::vector<const THtAccess*> deepestFirst;
      for (auto entry = chain.rbegin(); entry != chain.rend(); ++entry)
        if (!entry->second->Redirects.empty()) deepestFirst.push_back(entry->second.get());
      if (!deepestFirst.empty()) result = RunAliasRedirects(deepestFirst, round);
    }
  } catch (const ERegexLimit& e) {
    return failed(500, e.what());
  } catch (const ERewriteFailed& e) {
    return failed(e.Status, e.what());
  }
  return result;
}

void TRequestDispatcher::CompressScriptOutput(TIdHTTPResponseInfo& response) const {
  const auto output = response.ServedFileHandle;
  const bool inFile = output && output->Size() > 0;
  if (!inFile && (!response.ContentStream || response.ContentStream->empty())) return;
  const auto slot = compressionSlots_->Take();
  if (!slot) return;
  if (!inFile) {
    std::string compressed;
    CompressStream(std::string_view(*response.ContentStream), compressed, kLevel, kWindowBits,
                   kMemLevel, kStrategy);
    response.ContentStream = std::move(compressed);
    response.ContentEncoding = "deflate";
    return;
  }
  // Output too large for memory came as a file; it is compressed into another spool.
  if (::lseek(output->Fd(), 0, SEEK_SET) != 0)
    throw std::runtime_error(std::string("Cannot read the script's output: ") +
                             std::strerror(errno));
  TSpool compressed;
  CompressStream(output->Fd(), compressed, kLevel, kWindowBits, kMemLevel, kStrategy);
  response.ServedFileHandle.reset();
  response.ContentLength = -1;
  if (compressed.InFile()) {
    const auto size = static_cast<int64_t>(compressed.size());
    response.ServedFileHandle = std::make_shared<TOpenFile>(compressed.TakeFile().Release(), size);
  } else {
    response.ContentStream = compressed.TakeMemory();
  }
  response.ContentEncoding = "deflate";
}

}  // namespace tarvo::web
