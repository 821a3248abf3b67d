// The HTTP request path from raw bytes to the dispatcher's decision: header and body
// parsing, percent-decoding of the target, both safety checks and the choice of the file,
// against a small document root with a sibling folder and a secret beside it.
//
// Input: one byte of settings (bit 0 UseZLib, bit 1 PreferUpdate, bits 2-7 the read size
// less one, so the request arrives in pieces of 1 to 64 bytes), then the bytes the client
// sends. Property: whatever the request, a file that is sent or run lies strictly below the
// document root.
#include <netinet/in.h>
#include <sys/socket.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "FuzzSupport.h"
#include "web/ConnectionContext.h"
#include "web/HttpSession.h"
#include "web/RequestDispatcher.h"

namespace {

using namespace tarvo::web;
using tarvo::fuzz::Violated;

// The request bytes handed out in pieces; what the server writes is dropped.
class TFuzzStream final : public IConnectionStream {
 public:
  TFuzzStream(const uint8_t* data, std::size_t size, std::size_t piece)
      : data_(data), size_(size), piece_(piece) {}
  std::size_t ReadSome(void* out, std::size_t size, boost::system::error_code& ec) override {
    ec = {};
    const std::size_t n = std::min({size, piece_, size_ - offset_});
    std::memcpy(out, data_ + offset_, n);
    offset_ += n;
    return n;
  }
  void Write(std::span<const iovec>, bool, boost::system::error_code& ec) override { ec = {}; }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t offset_ = 0;
  std::size_t piece_;
};

// Stands in for the PHP engine: remembers which script it was asked to run.
class TRecordingRunner final : public IScriptRunner {
 public:
  void ExecuteScript(const std::string& ScriptPath, TIdContext&, TIdHTTPRequestInfo&,
                     TIdHTTPResponseInfo& AResponseInfo, const std::string&,
                     const std::string&) override {
    script = ScriptPath;
    AResponseInfo.ContentStream = "<p>out</p>";
  }
  std::string script;
};

struct TFixture {
  tarvo::fuzz::TScratchDir dir;
  std::string root;
  std::string realRoot;

  TFixture() {
    namespace fs = std::filesystem;
    const fs::path r = dir.Path() / "tarvo";
    fs::create_directories(r / "apps" / "sub");
    fs::create_directories(dir.Path() / "tarvo2");
    for (const char* name : {"index.php", "update.php", "install.php", "page.html", "x.php.txt",
                             "Index.PHP", "apps/calc.php", "apps/sub/style.css", "apps/%41.txt"})
      tarvo::fuzz::WriteBytes(r / name, "content of a fixture file\n");
    tarvo::fuzz::WriteBytes(dir.Path() / "tarvo2" / "page.html", "sibling\n");
    tarvo::fuzz::WriteBytes(dir.Path() / "settings.ini", "[misc]\nsecret=1\n");
    root = r.string();
    char resolved[PATH_MAX];
    if (!::realpath(root.c_str(), resolved)) std::abort();
    realRoot = resolved;
  }

  // The property: `path` names an existing regular file strictly below the root.
  void CheckBelowRoot(const std::string& path, std::string_view document) const {
    char resolved[PATH_MAX];
    if (!::realpath(path.c_str(), resolved)) Violated("a file that is not there was chosen", path);
    const std::string real = resolved;
    if (real.size() <= realRoot.size() || real.compare(0, realRoot.size(), realRoot) != 0 ||
        real[realRoot.size()] != '/')
      Violated("a file outside the document root was chosen",
               std::string(document) + " -> " + real);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const TFixture fixture;
  if (size < 1) return 0;
  const uint8_t flags = data[0];
  TDispatcherSettings settings{fixture.root, (flags & 1) != 0, (flags & 2) != 0};
  const auto runner = std::make_shared<TRecordingRunner>();
  const TRequestDispatcher dispatcher([&] { return settings; }, runner);

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) std::abort();
  ::close(pair[1]);  // the peer is gone: draining after an error answer ends at once
  TTimedSocket socket(pair[0]);
  sockaddr_storage peer{};
  auto& v4 = reinterpret_cast<sockaddr_in&>(peer);
  v4.sin_family = AF_INET;
  v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  TConnectionContext context(socket, peer, false);

  THttpLimits limits;
  limits.MaxBodyBytes = 64 * 1024;
  TFuzzStream stream(data + 1, size - 1, (flags >> 2) + 1u);
  ServeHttpExchange(stream, context, limits,
                    [&](TIdContext& c, TIdHTTPRequestInfo& request, TIdHTTPResponseInfo& response) {
                      dispatcher.IdHTTPServer2CommandGet(c, request, response);
                      if (!runner->script.empty())
                        fixture.CheckBelowRoot(fixture.root + runner->script, request.Document);
                      else if (response.ServedFile)
                        fixture.CheckBelowRoot(response.ServedFile->string(), request.Document);
                      else if (response.ContentEncoding == "deflate")
                        fixture.CheckBelowRoot(fixture.root + request.Document, request.Document);
                    });
  return 0;
}
