// The receiver's four event handlers as a plain class, and the steps of starting the
// receiver. TfmMain's handlers (IdSMTPServer1Connect, ...) call these one to one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mail/MailRelay.h"
#include "mail/SmtpServer.h"
#include "mail/SmtpTypes.h"

namespace tarvo::mail {

class TOutbox;
class TOutboxWorker;

// The log line written when the receiver is listening; %d is the port.
inline constexpr const char* kLogSMTPListening = "SMTP server listening on port %d";

// Receives one finished log line from a connection thread: an English text with %s
// placeholders and their values. The receiver of the call posts it to the main thread,
// translates the text there and fills the placeholders in order.
using TMailLogCallback = std::function<void(std::string text, std::vector<std::string> args)>;

class TSMTPHandlers {
 public:
  // config is called once per message, on the connection thread, and returns the relay
  // settings as one consistent copy. log may be empty (nothing is reported).
  TSMTPHandlers(std::function<TRelayConfig()> config, TMailLogCallback log, TRelayPorts ports = {},
                std::function<std::string()> nameServer = {}, TSmtpClientOptions options = {});

  // Greets only 127.0.0.1 (a text comparison); any other peer is disconnected at once.
  void IdSMTPServer1Connect(TIdSMTPServerContext& context) const;
  // Accepts every sender, the empty reverse path included.
  void IdSMTPServer1MailFrom(TIdSMTPServerContext& context, const std::string& address,
                             const std::vector<std::string>& params,
                             TIdMailFromReply& verdict) const;
  // Accepts an address that holds "@" anywhere; refuses any other.
  void IdSMTPServer1RcptTo(TIdSMTPServerContext& context, const std::string& address,
                           const std::vector<std::string>& params, std::string& forward,
                           TIdRCPToReply& verdict) const;
  // Relays the message and sets the end-of-data reply from the outcome; writes one log
  // line through the callback.
  void IdSMTPServer1MsgReceive(TIdSMTPServerContext& context, const std::string& data,
                               TIdDataReply& verdict) const;

  // Events that call the four handlers above.
  TSMTPServerEvents Events() const;

  // From now on a message that some recipients could not get for the time being is kept in
  // outbox for worker to send later, and the script is told "250 Queued for later delivery".
  // Both must outlive the handlers' events; null for neither keeps nothing (the default).
  void KeepInOutbox(TOutbox* outbox, TOutboxWorker* worker);

 private:
  // Sets the verdict and writes the log lines for the relay's outcome.
  void Settle(TRelayOutcome& outcome, const std::string& data, TIdDataReply& verdict) const;
  void Log(const std::string& text, std::vector<std::string> args) const;

  std::function<TRelayConfig()> config_;
  TMailLogCallback log_;
  TRelayPorts ports_;
  std::function<std::string()> nameServer_;
  TSmtpClientOptions options_;
  TOutbox* outbox_ = nullptr;
  TOutboxWorker* worker_ = nullptr;
};

// The work of TfmMain::StartSMTPServer before its log line: frees the server in `server`
// (stopping it), makes a new one named "Tarvo Pondrel" with events on port, stores it in
// `server` and activates it. Throws tarvo::config::EIdCouldNotBindSocket when the port cannot
// be bound; `server` then holds the new, inactive server.
void StartSMTPServer(std::unique_ptr<TIdSMTPServer>& server, int port, TSMTPServerEvents events);

}  // namespace tarvo::mail
