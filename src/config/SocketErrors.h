// Errors shared by the system's listeners (HTTP and SMTP). Header-only, so the mail library
// can use it without linking anything.
#pragma once

#include <stdexcept>

namespace tarvo::config {

// A listener could not bind its port (another program holds it).
class EIdCouldNotBindSocket : public std::runtime_error {
 public:
  EIdCouldNotBindSocket()
      : std::runtime_error("Could not bind socket. Address and port are already in use.") {}
};

}  // namespace tarvo::config
