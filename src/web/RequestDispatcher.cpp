#include "web/RequestDispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "config/AsciiCase.h"
#include "web/Compression.h"
#include "web/MimeTypes.h"

namespace tarvo::web {
namespace {

using config::EqualsIgnoringCase;

constexpr char kDelimiter = '/';  // the platform's path delimiter

// zlib parameters of the "deflate" content coding: default level (6), 32 KiB window,
// memory level 9, default strategy.
constexpr int kLevel = -1, kWindowBits = 15, kMemLevel = 9, kStrategy = 0;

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

// The file extension of ScriptPath's last segment, lower case, dot included.
std::string LowerExtension(std::string_view scriptPath) {
  const auto segment = scriptPath.find_last_of(kDelimiter);
  const auto dot = scriptPath.find_last_of('.');
  if (dot == std::string_view::npos || (segment != std::string_view::npos && dot < segment))
    return {};
  return config::AsciiLowerCase(scriptPath.substr(dot));
}

void Answer(TIdHTTPResponseInfo& response, int status, const char* text, const char* type) {
  response.ResponseNo = status;
  response.ContentText = text;
  response.ContentType = type;
}

class TFileDescriptor {
 public:
  explicit TFileDescriptor(const std::string& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd_ < 0)
      throw std::runtime_error("Cannot open file \"" + path + "\": " + std::strerror(errno));
  }
  ~TFileDescriptor() { ::close(fd_); }
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  int Get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::string NormalisePath(std::string_view path) {
  std::string absolute;
  if (path.empty() || path.front() != kDelimiter) {
    absolute = std::filesystem::current_path().string();
    absolute.push_back(kDelimiter);
  }
  absolute.append(path);
  std::vector<std::string_view> segments;
  std::string_view rest = absolute;
  while (!rest.empty()) {
    const auto slash = rest.find(kDelimiter);
    const std::string_view segment = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  out.reserve(absolute.size());
  for (const auto segment : segments) out.append(1, kDelimiter).append(segment);
  if (out.empty()) out.push_back(kDelimiter);
  return out;
}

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

bool InsideRoot(std::string_view docRoot, std::string_view document) {
  const std::string normal = NormalisePath(std::string(docRoot).append(document));
  return normal.compare(0, docRoot.size(), docRoot) == 0;
}

bool StrictlyBelowRoot(std::string_view docRoot, std::string_view scriptPath) {
  const std::string normal = NormalisePath(std::string(docRoot).append(scriptPath));
  return normal.size() > docRoot.size() && normal.compare(0, docRoot.size(), docRoot) == 0 &&
         normal[docRoot.size()] == kDelimiter;
}

TRequestDispatcher::TRequestDispatcher(TSettingsSource settings, IScriptRunner* runner,
                                       std::shared_ptr<TCompressionSlots> slots)
    : settings_(std::move(settings)),
      runner_(runner),
      compressionSlots_(slots ? std::move(slots) : std::make_shared<TCompressionSlots>()) {}

bool TRequestDispatcher::CompressedFile(const std::string& fileName,
                                        TIdHTTPResponseInfo& response) const {
  const TFileDescriptor file(fileName);
  struct stat st {};
  if (::fstat(file.Get(), &st) != 0)
    throw std::runtime_error("Cannot read file \"" + fileName + "\": " + std::strerror(errno));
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
  const std::string& docRoot = settings.DocRoot;
  const std::string& document = ARequestInfo.Document;

  if (!InsideRoot(docRoot, document)) return Answer(AResponseInfo, 403, "403 Forbidden", "");
  const bool acceptsDeflate = AcceptsDeflate(ARequestInfo.AcceptEncoding);

  std::string scriptPath;
  if (!document.empty() && document != "/") {
    scriptPath = document;  // '/' is already the platform's delimiter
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
      return Answer(AResponseInfo, 404, "Neither index.php, install.php nor update.php found.",
                    "text/plain");
  }

  if (!StrictlyBelowRoot(docRoot, scriptPath))
    return Answer(AResponseInfo, 403, "403 Forbidden", "text/plain");
  const std::string fileName = docRoot + scriptPath;
  if (scriptPath.find('\0') != std::string::npos || !IsRegularFile(fileName))
    return Answer(AResponseInfo, 404, "404 File not found", "text/plain");

  const bool compress = acceptsDeflate && settings.UseZLib;
  if (LowerExtension(scriptPath) != ".php") {
    if (!compress || !CompressedFile(fileName, AResponseInfo))
      AResponseInfo.ServeFile(AContext, fileName);
    return;
  }

  if (!runner_) throw std::runtime_error("PHP engine not running");
  AResponseInfo.CompressStreamed = compress;
  runner_->ExecuteScript(scriptPath, AContext, ARequestInfo, AResponseInfo, docRoot, "");
  // A script that flushed has sent its answer already, compressed as it went.
  if (AResponseInfo.HeaderHasBeenWritten()) return;
  // A script that encoded its output itself (PHP's zlib.output_compression, say) has set
  // a coding already; encoding it twice would leave the client unable to read it.
  const bool alreadyEncoded =
      !AResponseInfo.ContentEncoding.empty() || AResponseInfo.CustomHeaders.Has("Content-Encoding");
  if (compress && !alreadyEncoded) CompressScriptOutput(AResponseInfo);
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
