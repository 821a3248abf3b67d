// Errors shared by the system's listeners (HTTP and SMTP).
#pragma once

#include <stdexcept>

namespace tarvo::web {

// A listener could not bind its port (another program holds it).
class EIdCouldNotBindSocket : public std::runtime_error {
 public:
  EIdCouldNotBindSocket()
      : std::runtime_error("Could not bind socket. Address and port are already in use.") {}
};

}  // namespace tarvo::web
