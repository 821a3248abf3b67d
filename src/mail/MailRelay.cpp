#include "mail/MailRelay.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "config/Product.h"
#include "mail/MailErrors.h"
#include "mail/MailMessage.h"
#include "mail/MxLookup.h"
#include "mail/NameServer.h"

namespace tarvo::mail {

namespace {

constexpr const char* kMailAgent = config::kProductName;
constexpr int kNxDomain = 3;  // RFC 1035 section 4.1.1 RCODE "Name Error"

// An address with a CR or LF (or another control character) would break the command line
// it goes into.
bool HasControl(const std::string& address) {
  return std::any_of(address.begin(), address.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

TRelayOutcome& Unreadable(TRelayOutcome& out, const std::string& reason) {
  out.Refused = out.Delivered;  // the recipients read so far, if any
  out.Delivered.clear();
  out.RefuseReason = reason;
  out.Code = 554;
  out.Enhanced = "5.6.0";
  out.Text = "Mail not sent: " + reason;
  out.LogText = kLogUnreadable;
  out.LogArgs = {reason};
  return out;
}

// Ends the relay with a failure that no further route may mend.
struct TStop {
  bool Temporary;
  std::string Reason;
};

}  // namespace

std::string RecipientDomains(const std::vector<std::string>& recipients) {
  std::unordered_set<std::string> seen;
  std::string joined;
  for (const auto& r : recipients) {
    std::string d = DomainOf(r);
    if (!seen.insert(d).second) continue;
    if (!joined.empty()) joined += ", ";
    joined += d;
  }
  return joined;
}

struct TMailRelay::TAttempt {
  TCancel* Cancel = nullptr;
  std::chrono::steady_clock::time_point Deadline;  // of the whole relay
  std::string From;
  std::string FirstTo;
  std::vector<std::string> Recipients;  // not delivered yet
  std::vector<std::string> Delivered;
  // Recipients that the last server tried refused at RCPT: temporary or not, and why.
  std::map<std::string, std::pair<bool, std::string>> RcptFailures;
  // The message as written for sending: its header, and its body as received (a view into
  // the data given to Relay, which outlives the attempt).
  std::string Header;
  std::string_view Body;
  std::optional<TIdSMTP> Client;
  bool Sent = false;    // every recipient has the message
  std::string Route;    // exchanger or server that took the message
  bool Direct = false;  // Route is a mail exchanger
  bool Temporary = false;
  std::string Reason;  // the last failure, for the reply and the log
  // A log text of its own for the last failure, with its values after the domains.
  const char* LogText = nullptr;
  std::vector<std::string> LogArgs;

  void Fail(bool temporary, std::string reason) {
    Temporary = Temporary || temporary;
    Reason = std::move(reason);
  }
};

TMailRelay::TMailRelay(TRelayConfig config, TRelayPorts ports,
                       std::function<std::string()> nameServer, TSmtpClientOptions options)
    : config_(std::move(config)),
      ports_(ports),
      nameServer_(nameServer ? std::move(nameServer) : [] { return GetNameServer(); }),
      options_(std::move(options)) {}

TRelayOutcome TMailRelay::Relay(const std::string& data, TCancel* cancel,
                                const TRelayEnvelope* envelope) const {
  TRelayOutcome out;
  TAttempt a;
  a.Cancel = cancel;
  a.Deadline = std::chrono::steady_clock::now() + options_.Total;
  std::string domains;
  try {
    TIdMessage message(data);
    if (envelope) {
      a.From = envelope->Sender;
      a.Recipients = envelope->Recipients;
      // The first "To" address decides the exchanger while it still waits for the message.
      const auto& to = message.To();
      const bool firstToWaits = !to.empty() && std::find(a.Recipients.begin(), a.Recipients.end(),
                                                         to.front()) != a.Recipients.end();
      if (firstToWaits)
        a.FirstTo = to.front();
      else if (!a.Recipients.empty())
        a.FirstTo = a.Recipients.front();
    } else {
      a.From = message.From();
      if (!message.To().empty()) a.FirstTo = message.To().front();
      for (const auto* list : {&message.To(), &message.Cc(), &message.Bcc()})
        a.Recipients.insert(a.Recipients.end(), list->begin(), list->end());
    }
    out.Sender = a.From;
    out.Delivered = a.Recipients;  // for Unreadable, which moves them to Refused
    if (a.Recipients.empty()) return Unreadable(out, "no recipient in To, Cc or Bcc");
    // The recipients of the fields are bound as the receiver bounds those of the envelope.
    if (a.Recipients.size() > kMaxRecipients) {
      Unreadable(out, "more than " + std::to_string(kMaxRecipients) +
                          " recipients in To, Cc and Bcc");
      out.Enhanced = "5.5.3";  // RFC 3463: too many recipients
      return out;
    }
    domains = RecipientDomains(a.Recipients);
    if (HasControl(a.From) || std::any_of(a.Recipients.begin(), a.Recipients.end(), HasControl))
      return Unreadable(out, "an address holds a control character");
    a.Header = message.WriteHeader(kMailAgent);
    a.Body = message.Body();
  } catch (const std::runtime_error& e) {
    return Unreadable(out, e.what());
  }
  out.Delivered.clear();

  if (config_.NeverDirect && config_.SMTPHost.empty()) {
    out.Code = 554;
    out.Enhanced = "5.3.0";
    out.Text = "Mail not sent: no mail route is configured";
    out.LogText = kLogNoRoute;
    out.LogArgs = {domains};
    out.Refused = a.Recipients;
    out.RefuseReason = "no mail route is configured";
    return out;
  }
  std::optional<TStop> stopped;
  try {
    if (!config_.NeverDirect) Direct(a);
    if (!a.Sent && !config_.SMTPHost.empty()) External(a);
  } catch (const TStop& stop) {
    stopped = stop;
  }

  // Each recipient still waiting failed as the last server refused it at RCPT, or else as
  // the whole relay did.
  out.Delivered = a.Delivered;
  for (const auto& r : a.Recipients) {
    const auto it = a.RcptFailures.find(r);
    const bool temporary = it != a.RcptFailures.end() ? it->second.first
                           : stopped                  ? stopped->Temporary
                                                      : a.Temporary;
    const std::string& reason = it != a.RcptFailures.end() ? it->second.second
                                : stopped                  ? stopped->Reason
                                                           : a.Reason;
    (temporary ? out.Deferred : out.Refused).push_back(r);
    (temporary ? out.DeferReason : out.RefuseReason) = reason;
  }

  if (!out.Delivered.empty()) {
    out.LogText = a.Direct ? kLogSentDirect : kLogSentExternal;
    out.LogArgs = {RecipientDomains(out.Delivered), a.Route};
    return out;
  }
  const bool temporary = !out.Deferred.empty();
  const std::string& reason = temporary ? out.DeferReason : out.RefuseReason;
  out.Code = temporary ? 451 : 554;
  out.Enhanced = temporary ? "4.4.0" : "5.0.0";
  out.Text = "Mail not sent: " + reason;
  out.LogText = temporary ? kLogTemporary : kLogRefused;
  out.LogArgs = {domains, reason};
  if (a.LogText && !stopped) {
    out.LogText = a.LogText;
    out.LogArgs.resize(1);
    out.LogArgs.insert(out.LogArgs.end(), a.LogArgs.begin(), a.LogArgs.end());
  }
  return out;
}

void TMailRelay::Direct(TAttempt& a) const {
  // Without a name server there is nothing to ask, whatever the message holds.
  std::string server = nameServer_();
  if (server.empty()) return a.Fail(false, "no name server known for direct delivery");
  // Only the first "To" address decides the exchanger; Cc and Bcc ride along.
  if (a.FirstTo.empty()) throw TStop{false, "no To address to find a mail exchanger for"};
  const std::string domain = DomainOf(a.FirstTo);
  // No domain, no exchanger to look up: like a domain without MX records, this leaves the
  // message to the external route.
  if (domain.empty()) return a.Fail(false, "the To address " + a.FirstTo + " has no domain");
  std::vector<TDnsRecord> exchangers;
  int lookups = 0;
  while (!server.empty() && exchangers.empty()) {
    if (++lookups > kMaxLookups) {
      a.Fail(true, "too many name server referrals for " + domain);
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        a.Deadline - std::chrono::steady_clock::now());
    if (left <= std::chrono::milliseconds(0)) throw TStop{true, "time limit of the relay reached"};
    TDnsAnswer answer;
    try {
      answer = LookupMX(server, ports_.Dns, domain, std::min(ports_.DnsWait, left), a.Cancel);
    } catch (const EIdDnsResolverError& e) {
      throw TStop{e.ResponseCode() != kNxDomain, "name server " + server + ": " + e.what()};
    } catch (const ENetError& e) {
      throw TStop{true, e.what()};
    }
    if (!answer.Answered) a.Fail(true, "name server " + server + " did not answer");
    server.clear();
    for (const auto& record : answer.Records) {
      if (record.Type == TDnsRecord::TType::MX) exchangers.push_back(record);
      if (record.Type == TDnsRecord::TType::NS) {
        server = record.Host;  // a referral: ask the named server next
        break;
      }
    }
  }
  if (exchangers.empty()) {
    if (a.Reason.empty()) a.Fail(false, "no mail exchanger found for " + domain);
    return;
  }
  std::stable_sort(exchangers.begin(), exchangers.end(),
                   [](const auto& x, const auto& y) { return x.Preference < y.Preference; });
  const std::string host = exchangers.front().Host;
  // RFC 7505: the null MX ("0 .") says the domain takes no mail. Its empty name must never
  // reach the resolver, which reads an empty host name as this machine.
  if (host.empty()) throw TStop{false, "domain " + domain + " accepts no mail (null MX)"};
  try {
    SendThrough(a, host, "", "", "mail exchanger " + host);
    a.Direct = !a.Delivered.empty();
  } catch (const EIdSMTPReplyError& e) {
    // A refusal: the external route may still take the message.
    a.Fail(e.Temporary(), "mail exchanger " + host + " answered " + e.what());
  } catch (const ENetError& e) {
    throw TStop{true, "mail exchanger " + host + ": " + e.what()};
  }
}

void TMailRelay::External(TAttempt& a) const {
  if (a.Client) {
    try {
      a.Client->Disconnect();
    } catch (const EIdSMTPReplyError& e) {
      throw TStop{true, "mail exchanger " + a.Client->Host + " answered " + e.what()};
    } catch (const ENetError& e) {
      throw TStop{true, "mail exchanger " + a.Client->Host + ": " + e.what()};
    }
  }
  const std::string& host = config_.SMTPHost;
  try {
    SendThrough(a, host, config_.SMTPUsername, config_.SMTPPassword, "SMTP server " + host);
  } catch (const EPlainLoginRefused&) {
    a.Fail(true, "SMTP server " + host + " offers no STARTTLS for the password");
    a.LogText = kLogNoTls;
    a.LogArgs = {host, kPlainAuthSwitch};
  } catch (const ECertificateError& e) {
    a.Fail(true, "the certificate of SMTP server " + host + " does not verify: " + e.what());
    a.LogText = kLogUnverified;
    a.LogArgs = {host, e.what(), kTlsVerifySwitch};
  } catch (const EIdSMTPReplyError& e) {
    a.Fail(e.Temporary(), "SMTP server " + config_.SMTPHost + " answered " + e.what());
  } catch (const ENetError& e) {
    a.Fail(true, "SMTP server " + config_.SMTPHost + ": " + e.what());
  }
}

void TMailRelay::SendThrough(TAttempt& a, const std::string& host, const std::string& username,
                             const std::string& password, const std::string& who) const {
  a.RcptFailures.clear();
  a.Client.emplace(a.Cancel, options_);
  a.Client->Deadline = a.Deadline;
  a.Client->Host = host;
  a.Client->Port = ports_.Smtp;
  a.Client->Username = username;
  a.Client->Password = password;
  a.Client->AllowPlainLogin = config_.PlainAuth;
  a.Client->VerifyTls = config_.TlsVerify;
  a.Client->Connect();
  bool sent = false;
  const auto refused = a.Client->SendEach(a.From, a.Recipients, {std::string_view(a.Header), a.Body}, sent);
  std::vector<std::string> left;
  for (const auto& r : refused) {
    left.push_back(r.Address);
    a.RcptFailures[r.Address] = {r.Temporary(), who + " answered " + r.Text};
    a.Fail(r.Temporary(), who + " answered " + r.Text);
  }
  if (!sent) return;  // every recipient refused: still connected, as after a refusal
  for (const auto& r : a.Recipients)
    if (std::find(left.begin(), left.end(), r) == left.end()) a.Delivered.push_back(r);
  a.Recipients = left;
  a.Sent = left.empty();
  a.Route = host;
  try {
    a.Client->Disconnect();
  } catch (const std::exception&) {
    // The message was accepted; a rude goodbye does not change that.
  }
}

}  // namespace tarvo::mail
