#include "mail/SmtpHandlers.h"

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
  const TMailRelay relay(config_ ? config_() : TRelayConfig{}, ports_, nameServer_, options_);
  TRelayOutcome outcome = relay.Relay(data, context.Cancel);
  verdict.Code = outcome.Code;
  verdict.Enhanced = outcome.Enhanced;
  verdict.Text = outcome.Text;
  if (log_ && !outcome.LogText.empty()) log_(outcome.LogText, std::move(outcome.LogArgs));
}

TSMTPServerEvents TSMTPHandlers::Events() const {
  TSMTPServerEvents events;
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
  server.reset();
  server = std::make_unique<TIdSMTPServer>();
  server->ServerName = "Tarvo Pondrel";
  server->Events = std::move(events);
  server->DefaultPort = port;
  server->SetActive(true);
}

}  // namespace tarvo::mail
