#include "web/php/PhpExchange.h"

#include <algorithm>
#include <string>
#include <utility>

namespace tarvo::web::php {

using namespace std::chrono_literals;

TPhpResponse ExchangeRequest(int fd, uint64_t id, std::string_view request, std::string_view body,
                             int bodyFd, std::optional<std::chrono::milliseconds> limit,
                             const TPartHandler& onPart) {
  // A worker between requests has nothing to say: bytes on its channel are a stray answer (a
  // forked script's second process, a script writing onto its socket), or it died meanwhile.
  if (ChannelHasPending(fd)) throw TRequestNotTaken("PHP worker spoke before it was asked");
  try {
    WriteFrame(fd, {request, body}, bodyFd);
  } catch (const TWireError& e) {
    throw TRequestNotTaken(e.what());
  }
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + limit.value_or(0ms);
  bool clientLeft = false;
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (limit)
      left = std::max(
          0ms, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    config::TUniqueFd passed;
    std::optional<std::string> frame = ReadFrame(fd, left, 30s, &passed);
    if (!frame) throw TWireError("PHP worker ended while running the script (crashed or killed)");
    TPhpResponse response = DecodeResponse(std::move(*frame), std::move(passed));
    CheckAnswerId(response, id);
    if (response.Final) {
      // Nothing may follow the final answer until the next request: what does is a second
      // answer from somewhere, and this one may be it as well.
      if (ChannelHasPending(fd))
        throw TWireError("PHP worker sent more than one answer to a request");
      if (clientLeft) throw EClientGone();  // the notice may still lie unread in the worker
      return response;
    }
    if (!onPart || clientLeft) continue;  // the rest of the output is read and dropped
    try {
      onPart(response);
    } catch (const EClientGone&) {
      // The script ends at its next output, as PHP ends a script whose connection was
      // aborted, or (ignore_user_abort) runs on with its output dropped.
      clientLeft = true;
      TellClientGone(fd, id);
    }
  }
}

}  // namespace tarvo::web::php
