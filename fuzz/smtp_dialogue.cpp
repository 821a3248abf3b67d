// The SMTP receiver's dialogue from raw bytes: the client's bytes are cut into lines as the
// server's reader cuts them (at LF, CR LF taken off and a bare LF told apart, command lines cut at 4096 bytes and
// message lines at 1 MiB), fed to the session with the receiver's real event handlers, and
// every message that ends goes to the real relay, which has no route and answers 554 without
// touching the network.
//
// Property: every reply is one or more lines "ddd" + " " or "-" + text + CR LF, with no
// other CR or LF in them (a client's text echoed back must not forge a reply line).
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "mail/SmtpHandlers.h"
#include "mail/SmtpSession.h"

namespace {

using namespace tarvo::mail;

constexpr std::size_t kCommandLineMax = 4096;
constexpr std::size_t kDataLineMax = 1u << 20;

void CheckReply(const std::string& reply) {
  std::size_t start = 0;
  while (start < reply.size()) {
    const auto end = reply.find("\r\n", start);
    if (end == std::string::npos) tarvo::fuzz::Violated("reply without CR LF", reply);
    const std::string_view line(reply.data() + start, end - start);
    if (line.size() < 4 || !std::isdigit(static_cast<unsigned char>(line[0])) ||
        !std::isdigit(static_cast<unsigned char>(line[1])) ||
        !std::isdigit(static_cast<unsigned char>(line[2])) || (line[3] != ' ' && line[3] != '-'))
      tarvo::fuzz::Violated("malformed reply line", reply);
    if (line.find_first_of("\r\n") != std::string_view::npos)
      tarvo::fuzz::Violated("bare CR or LF inside a reply", reply);
    start = end + 2;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const TSMTPHandlers handlers([] { return TRelayConfig{}; }, {});
  static const TSMTPServerEvents events = handlers.Events();

  TIdSMTPServerContext context;
  context.PeerAddress = "127.0.0.1";
  context.LocalAddress = "127.0.0.1";
  events.OnConnect(context);
  if (context.Disconnect) tarvo::fuzz::Violated("the machine itself was refused");
  TSmtpSession::TLimits limits;
  limits.MaxMessageBytes = 256 * 1024;
  limits.MaxRecipients = 50;
  TSmtpSession session(events, context, "Tarvo Pondrel", "fuzzhost", limits);
  CheckReply(session.Greeting());

  const std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t pos = 0;
  while (pos < input.size() && !session.Closing()) {
    auto eol = input.find('\n', pos);
    if (eol == std::string_view::npos) break;  // the client stopped mid-line: the reader waits
    std::string_view line = input.substr(pos, eol - pos);
    pos = eol + 1;
    const bool crlf = !line.empty() && line.back() == '\r';
    if (crlf) line.remove_suffix(1);
    const std::size_t max = session.InData() ? kDataLineMax : kCommandLineMax;
    const bool truncated = line.size() > max;
    if (truncated) line = line.substr(0, max);
    const std::string reply = session.Line(std::string(line), truncated, crlf);
    if (!reply.empty())
      CheckReply(reply);
    else if (!session.InData() && !session.Closing())
      tarvo::fuzz::Violated("no reply to a command", line);
  }
  return 0;
}
