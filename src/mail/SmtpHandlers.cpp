/*
 * Every message is relayed while the script still waits for its end-of-data reply, and the relay's
 * outcome decides that reply and the log lines. Events binds the handlers to the server's
 * connection threads; at end of data IdSMTPServer1MsgReceive runs the relay and Settle turns the
 * result into a verdict, or stores the message for later when an outbox is set. The handlers can
 * run on several threads at once without a lock, so KeepInOutbox has to be called before the
 * server starts.
 */
#include "mail/SmtpHandlers.h"

#include "mail/Outbox.h"
#include "mail/OutboxWorker.h"

namespace tarvo::mail {

TSMTPHandlers::TSMTPHandlers(std::function<TRelayConfig()> config, TMailLogCallback log,
                             TRelayPorts ports, std::function<std::string()> nameServer,
                             TSmtpClientOptions options)
    : config_(std::move(config)),
      log_(std::move(log)),
      ports_(ports),
      nameServer_(std::move(nameServer)),
      options_(std::move(options)) {}

void TSMTPHandlers::IdSMTPServer1Connect(TIdSMTPServerContext& context) const {
  // Any other text counts as foreign, "::1" included; the server then closes the connection before
  // a greeting.
  if (context.PeerAddress != "127.0.0.1") context.Disconnect = true;
}

void TSMTPHandlers::IdSMTPServer1MailFrom(TIdSMTPServerContext&, const std::string&,
                                          const std::vector<std::string>&,
                                          TIdMailFromReply& verdict) const {
  verdict = TIdMailFromReply::mAccept;
}

void TSMTPHandlers::IdSMTPServer1RcptTo(TIdSMTPServerContext&, const std::string& address,
                                        const std::vector<std::string>&, std::string&,
                                        TIdRCPToReply& verdict) const {
  verdict =
      address.find('@') != std::string::npos ? TIdRCPToReply::rAddressOk : TIdRCPToReply::rInvalid;
}

void TSMTPHandlers::IdSMTPServer1MsgReceive(TIdSMTPServerContext& context, const std::string& data,
                                            TIdDataReply& verdict) const {
  // Settings are fetched for each message, so a change takes effect with the next one, and the
  // relay under way keeps its own copy.
  const TMailRelay relay(config_ ? config_() : TRelayConfig{}, ports_, nameServer_, options_);
  TRelayOutcome outcome = relay.Relay(data, context.Cancel);
  Settle(outcome, data, verdict);
}

void TSMTPHandlers::KeepInOutbox(TOutbox* outbox, TOutboxWorker* worker) {
  outbox_ = outbox;
  worker_ = worker;
}

void TSMTPHandlers::Log(const std::string& text, std::vector<std::string> args) const {
  if (log_ && !text.empty()) log_(text, std::move(args));
}

void TSMTPHandlers::Settle(TRelayOutcome& outcome, const std::string& data,
                           TIdDataReply& verdict) const {
  // The relay's own reply is set first, so each early return below leaves it standing.
  verdict.Code = outcome.Code;
  verdict.Enhanced = outcome.Enhanced;
  verdict.Text = outcome.Text;
  const bool keep = outbox_ && worker_ && !outcome.Deferred.empty();
  // Nobody has the message and nothing will be queued: the relay's one log line tells it all. Its
  // arguments can be moved, as the outcome is not read again.
  if (outcome.Delivered.empty() && !keep) return Log(outcome.LogText, std::move(outcome.LogArgs));

  // Some recipients have the message, or it waits in the outbox for some: each group gets a
  // line of its own.
  if (!outcome.Delivered.empty()) Log(outcome.LogText, outcome.LogArgs);
  // Example without an outbox: one recipient delivered, one refused, one deferred gives three
  // lines, namely LogText, kLogRefused and kLogTemporary.
  if (!outcome.Refused.empty())
    Log(kLogRefused, {RecipientDomains(outcome.Refused), outcome.RefuseReason});
  if (outcome.Deferred.empty()) return;
  const std::string deferred = RecipientDomains(outcome.Deferred);
  if (!keep) return Log(kLogTemporary, {deferred, outcome.DeferReason});
  // A failure with a line of its own (a setting that would let the message go) keeps it.
  if (outcome.Delivered.empty() && outcome.LogText != kLogTemporary)
    Log(outcome.LogText, outcome.LogArgs);
  try {
    TOutboxEntry entry = worker_->FirstEntry(outcome);
    outbox_->Add(entry, data);  // on disk before the script hears that it is safe
  } catch (const std::runtime_error& e) {
    // Not kept: the script learns that the message did not go out, as without an outbox.
    Log(kLogTemporary, {deferred, outcome.DeferReason + "; " + e.what()});
    // With some recipients already served the relay's verdict stays: a 45x here could make the
    // script send again, and they would get the message twice.
    if (!outcome.Delivered.empty()) return;
    const bool full = dynamic_cast<const EOutboxFull*>(&e) != nullptr;
    verdict.Code = full ? 452 : 451;
    verdict.Enhanced = full ? "4.3.1" : "4.3.0";
    verdict.Text = "Mail not sent: " + outcome.DeferReason + "; " + e.what();
    return;
  }
  // This replaces whatever code the relay gave, and is reached only once Add has returned without
  // throwing.
  verdict = {250, "2.0.0", "Queued for later delivery"};
  Log(kLogQueued, {deferred, outcome.DeferReason});
  worker_->Queued();
}

TSMTPServerEvents TSMTPHandlers::Events() const {
  TSMTPServerEvents events;
  // The lambdas hold a bare this, so the handlers must outlive the server given these events and
  // stay at the same address.
  events.OnConnect = [this](TIdSMTPServerContext& c) { IdSMTPServer1Connect(c); };
  events.OnMailFrom = [this](TIdSMTPServerContext& c, const std::string& a,
                             const std::vector<std::string>& p,
                             TIdMailFromReply& v) { IdSMTPServer1MailFrom(c, a, p, v); };
  events.OnRcptTo = [this](TIdSMTPServerContext& c, const std::string& a,
                           const std::vector<std::string>& p, std::string& f,
                           TIdRCPToReply& v) { IdSMTPServer1RcptTo(c, a, p, f, v); };
  events.OnMsgReceive = [this](TIdSMTPServerContext& c, const std::string& d, TIdDataReply& v) {
    IdSMTPServer1MsgReceive(c, d, v);
  };
  return events;
}

void StartSMTPServer(std::unique_ptr<TIdSMTPServer>& server, int port, TSMTPServerEvents events) {
  // Destroying the old server joins its threads and releases its port, so that SetActive below can
  // bind the same port again.
  server.reset();
  server = std::make_unique<TIdSMTPServer>();
  server->ServerName = config::kProductName;
  server->Events = std::move(events);
  server->DefaultPort = port;
  // Activation comes last because connection threads read the name and events without a lock.
  server->SetActive(true);
}

}  // namespace tarvo::mail
