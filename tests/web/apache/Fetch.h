// One request to a server on 127.0.0.1, from a chosen loopback address, with curl: what a
// reference test asks both servers the same way.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "LoopbackClient.h"

namespace tarvo::web::test {

struct TFetch {
  std::string Method = "GET";        // any other method sends a short form body ("x=1")
  std::string Target;                // path and query, sent as they are
  std::string From = "127.0.0.1";    // the client's address: any of 127.0.0.0/8
  std::string Credentials;           // "user:password" for Basic authentication; "" for none
  std::vector<std::string> Headers;  // further header lines ("Name: value", no single quotes)
  int Seconds = 10;                  // the longest the whole exchange may take
};

// The answer of 127.0.0.1:port to `fetch` (status 0 when none came in time); curl keeps its
// files in `scratch`, so one call at a time per folder.
TCurlAnswer Fetch(const std::filesystem::path& scratch, uint16_t port, const TFetch& fetch);

}  // namespace tarvo::web::test
