// The relay's message handling: GMime parses the received data, the address lists are
// taken, the message is written out again without "Bcc" and with "X-Mailer", and the relay
// works out its recipients and route (no route is configured, so nothing leaves).
//
// Property: the written message, parsed again, has no Bcc recipients.
#include <cstdint>
#include <string>

#include "FuzzSupport.h"
#include "mail/MailMessage.h"
#include "mail/MailRelay.h"

using namespace tarvo::mail;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  static const TMailRelay relay(TRelayConfig{});
  const std::string text(reinterpret_cast<const char*>(data), size);

  const TRelayOutcome outcome = relay.Relay(text, nullptr);
  if (outcome.Code != 554) tarvo::fuzz::Violated("a message left without a route");

  try {
    const TIdMessage message(text);
    for (const auto* list : {&message.To(), &message.Cc(), &message.Bcc()})
      for (const auto& address : *list) (void)DomainOf(address);
    const std::string written = message.Write("Tarvo Pondrel");
    const TIdMessage again(written);
    if (!again.Bcc().empty()) tarvo::fuzz::Violated("Bcc survived the rewrite", written);
  } catch (const std::runtime_error&) {
    // GMime made no message of it; the relay answered that above.
  }
  return 0;
}
