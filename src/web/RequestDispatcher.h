// The request handler of the HTTP listener: maps a request path onto the document root,
// refuses whatever leaves it or is private (AccessRules.h), picks the default script for the
// root or an application's front controller, and sends a file (deflate-compressed when the client
// accepts it, the settings allow it and it is no larger than 2 MiB) or has the script runner
// execute a PHP script.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/AccessRules.h"
#include "web/CompressedFileCache.h"
#include "web/Compression.h"
#include "web/DocumentPath.h"
#include "web/HttpTypes.h"
#include "web/Rewrite.h"
#include "web/ScriptRunner.h"

namespace tarvo::web {

// The settings the dispatcher reads, fetched afresh for every request.
struct TDispatcherSettings {
  std::string DocRoot;  // absolute, without a trailing '/'
  bool UseZLib = false;
  bool PreferUpdate = true;
  // The script for paths that name nothing when no .htaccess declares one (see
  // TAccessRules::FrontController); empty: those paths answer 404.
  std::string FrontController{};
  std::string DenyPatterns{};  // see TDenyPatterns
};

// Whether the Accept-Encoding value admits the "deflate" coding (RFC 9110, section 12.5.3):
// codings are compared without case, a q-value of 0 declines, "*" stands for every coding
// not named.
bool AcceptsDeflate(std::string_view acceptEncoding);

class TRequestDispatcher {
 public:
  using TSettingsSource = std::function<TDispatcherSettings()>;

  // `runner` may be null (no PHP engine): PHP requests then fail with a 500
  // "PHP engine not running". The dispatcher shares the runner, so the runner lives as long as
  // the dispatcher whoever else lets it go. `slots` bounds the compressions at once (none: one
  // per core); an answer that finds no slot in time is sent uncompressed. A static file's
  // compressed copy is kept once the file has not changed for `settle` (see TCompressedFileCache).
  // `log` (may be null) gets the .htaccess notes.
  TRequestDispatcher(TSettingsSource settings, std::shared_ptr<IScriptRunner> runner,
                     std::shared_ptr<TCompressionSlots> slots = nullptr,
                     std::chrono::milliseconds settle = TCompressedFileCache::kSettle,
                     TLogLine log = nullptr);

  // Fills the response for one request. Scripts run for every method; static files answer
  // GET, HEAD and POST, and 405 with "Allow" for the rest. A folder below the root answers
  // with its index.php or index.html, or 301 to its path with a trailing '/'. A path that
  // names nothing goes to the front controller when there is one (with no path info), else
  // 404. Private places (see TAccessRules::Denied) answer 403, and no script in them runs.
  // Throws on failures (a file that can't be read, ECompressionError, the runner's errors);
  // the server answers those 500.
  void IdHTTPServer2CommandGet(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                               TIdHTTPResponseInfo& AResponseInfo) const;

 private:
  // Puts the compressed copy of the file (kept or made now) into the response; false when
  // the file is larger than 2 MiB, or when its copy had to be made and no compression slot
  // came free in time.
  bool CompressedFile(const std::string& fileName, TIdHTTPResponseInfo& response) const;
  // Everything IdHTTPServer2CommandGet does but the error documents.
  void Dispatch(TIdContext& AContext, TIdHTTPRequestInfo& ARequestInfo,
                TIdHTTPResponseInfo& AResponseInfo, const TDispatcherSettings& settings) const;
  // The ErrorDocument the .htaccess files on the way to `document` give `status`; "" when none.
  std::string ErrorDocument(const std::string& docRoot, const std::string& document,
                            int status) const;
  // Runs the rewrite rules and the redirects of `chain`, the .htaccess files on the way to
  // `target`, in this round (see Rewrite.h). kNone: the request goes on as it is; kStatus with Status 0: an error has been
  // answered and logged. `rulesFile` is set to the file whose rules ran.
  TRewriteResult Rewrite(const std::string& docRoot, const TDocumentTarget& target,
                         const TAccessRules::TChain& chain, bool rewriteEnded,
                         TRewriteRound& round, std::string& rulesFile,
                         TIdHTTPResponseInfo& response) const;
  // Compresses a script's output (in ContentStream, or in the file it came in) when a
  // compression slot comes free in time; otherwise it is sent as it is.
  void CompressScriptOutput(TIdHTTPResponseInfo& response) const;

  TSettingsSource settings_;
  std::shared_ptr<IScriptRunner> runner_;
  std::shared_ptr<TCompressionSlots> compressionSlots_;
  // Static files come out the same every time until they change: up to 16 MiB held, no
  // copy above 2 MiB.
  mutable TCompressedFileCache compressedFiles_;
  TAccessRules access_;
};

}  // namespace tarvo::web
