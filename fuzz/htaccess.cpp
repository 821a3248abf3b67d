// The .htaccess reader, the access decision and the rewrite rules on any file and request path:
// the first line is the path below the folder /a (its segments as they come, "." and ".."
// dropped), the second the client's address, the rest the text of /a/.htaccess.
//
// Properties: the access rules answer with a status they give (served, 401, 403, 500);
// rewriting gives a URL path, a redirect with a Location, or an error status; no pattern takes
// the process down or runs away (libFuzzer's -timeout catches the latter).
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "web/AccessRules.h"
#include "web/Rewrite.h"

using namespace tarvo::web;
using tarvo::fuzz::Violated;

namespace {

std::string_view Line(std::string_view& rest) {
  const auto end = rest.find('\n');
  const std::string_view line = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return line;
}

std::string RequestPath(std::string_view line) {
  std::string path = "/a";
  while (!line.empty()) {
    const auto slash = line.find('/');
    const std::string_view segment = line.substr(0, slash);
    line = slash == std::string_view::npos ? std::string_view() : line.substr(slash + 1);
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find('\0') != std::string_view::npos)
      continue;
    path.append("/").append(segment.substr(0, 200));
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const tarvo::fuzz::TScratchDir dir;
  static const std::string root = [] {
    std::filesystem::create_directories(dir.Path() / "root/a");
    return (dir.Path() / "root").string();
  }();
  static const TAccessRules rules;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string path = RequestPath(Line(rest));
  TAccessRequest request;
  request.ClientAddress = std::string(Line(rest).substr(0, 64));
  request.Method = size % 3 == 0 ? "POST" : size % 3 == 1 ? "GET" : "PROPFIND";
  request.HasCredentials = size % 2 == 0;
  request.User = "alice";
  request.Password = "secret";
  request.Variable = [&](std::string_view name) -> std::optional<std::string> {
    if (name == "REQUEST_URI") return path;
    if (name == "REQUEST_FILENAME") return root + path;
    return std::nullopt;
  };
  tarvo::fuzz::WriteBytes(root + "/a/.htaccess", rest);

  for (const bool folder : {false, true}) {
    const TAccessDecision decision =
        rules.Check(root, path, folder, TDenyPatterns{}, request, nullptr);
    const int s = decision.Status;
    if (s != 0 && (s < 400 || s > 599)) Violated("an answer no access rule gives");
    if (s != 0 && !decision.User.empty()) Violated("a refusal that names a user");

    const TAccessRules::TChain chain = rules.Chain(root, path, folder);
    std::vector<const THtAccess*> rootFirst, deepestFirst;
    for (const auto& entry : chain) rootFirst.push_back(entry.second.get());
    deepestFirst.assign(rootFirst.rbegin(), rootFirst.rend());
    TRewriteRound round{root, folder ? path + "/" : path, "q=1", {}, &request};
    try {
      RunSetEnvIf(rootFirst, round, round.Environment);
      TRewriteResult result;
      if (!chain.empty() && chain.back().second->HasRewrite)
        result = RunRewriteRules(*chain.back().second, chain.back().first, round);
      if (result.Kind == TRewriteResult::TKind::kNone) result = RunAliasRedirects(deepestFirst, round);
      switch (result.Kind) {
        case TRewriteResult::TKind::kInternal:
          if (result.Path.empty() || result.Path.front() != '/') Violated("a rewrite to no path");
          break;
        case TRewriteResult::TKind::kRedirect:
          if (result.Location.empty() || result.Status < 300 || result.Status > 399)
            Violated("a redirect without a place or a 3xx status");
          break;
        case TRewriteResult::TKind::kStatus:
          if (result.Status < 400 || result.Status > 599) Violated("a refusal that is no error");
          break;
        case TRewriteResult::TKind::kNone:
          break;
      }
    } catch (const ERegexLimit&) {
    } catch (const ERewriteFailed& e) {
      if (e.Status < 400 || e.Status > 599) Violated("a failure that is no error");
    }
  }
  return 0;
}
