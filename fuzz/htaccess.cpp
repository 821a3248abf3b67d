// The .htaccess reader and the access decision on any file and request path: the first line is
// the path below the folder /a (its segments as they come, "." and ".." dropped), the second the
// client's address, the rest the text of /a/.htaccess.
//
// Property: every request is answered with a status the access rules give (served, 401, 403,
// 410, 500 or another 4xx/5xx of a refusing rule), whatever the file says; no pattern takes
// the process down or runs away (libFuzzer's -timeout catches the latter).
#include <cstdint>
#include <filesystem>
#include <string>

#include "FuzzSupport.h"
#include "web/AccessRules.h"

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
  }
  return 0;
}
