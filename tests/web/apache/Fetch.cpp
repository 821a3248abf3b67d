#include "Fetch.h"

namespace tarvo::web::test {

TCurlAnswer Fetch(const std::filesystem::path& scratch, uint16_t port, const TFetch& fetch) {
  // The later --max-time wins over the helper's own.
  std::string args = "--max-time " + std::to_string(fetch.Seconds) + " --interface " + fetch.From;
  // The -X is needed for methods such as PUT, since --data-raw alone makes curl send a POST.
  if (fetch.Method != "GET") args += " -X " + fetch.Method + " --data-raw x=1";
  if (!fetch.Credentials.empty()) args += " --basic -u '" + fetch.Credentials + "'";
  for (const std::string& header : fetch.Headers) args += " -H '" + header + "'";
  return Curl(scratch, "http://127.0.0.1:" + std::to_string(port) + fetch.Target, args);
}

}  // namespace tarvo::web::test
