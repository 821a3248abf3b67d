// One request's exchange with the worker that runs it, over the worker's channel (see
// PhpWire.h): the request out with its body, the parts of the answer to a handler as they come,
// the final answer back. Run on the request's own thread; which worker it talks to is the
// pool's business.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "web/php/PhpWire.h"

namespace tarvo::web::php {

// A request that waited for a worker was dropped because its client had left; also what a
// part handler throws when the client can no longer be written to.
class EClientGone : public std::runtime_error {
 public:
  EClientGone() : std::runtime_error("The client closed the connection") {}
};

// The worker could not take the request (its channel is closed, or it had something to say
// before it was asked): nothing ran, so another worker may take it.
class TRequestNotTaken : public TWireError {
 public:
  using TWireError::TWireError;
};

// Called with every part of the answer that the script flushed, in order.
using TPartHandler = std::function<void(TPhpResponse& part)>;

// Sends request `id` (its encoded fields `request`, with its body: the bytes `body`, or the
// file `bodyFd` when >= 0) to the worker on `fd`, passes the parts of its answer to `onPart`
// (optional) and returns the final answer. `limit` bounds the whole answer, parts included.
//
// EClientGone from `onPart` means the client is gone: the worker is told (the script then ends
// as PHP ends a script whose connection was aborted, unless it asked to ignore that), the rest
// of the answer is read and dropped, and EClientGone is thrown at the end; the worker is then
// not to be used again. Throws TRequestNotTaken when the request could not be written,
// TWireTimeout when the limit passed, TWireError when the worker ended or broke the protocol
// (an answer with another request's id, bytes behind the final answer), and whatever else
// `onPart` throws.
TPhpResponse ExchangeRequest(int fd, uint64_t id, std::string_view request, std::string_view body,
                             int bodyFd, std::optional<std::chrono::milliseconds> limit,
                             const TPartHandler& onPart);

}  // namespace tarvo::web::php
