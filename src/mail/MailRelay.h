// The mail relay: passes one received message on, directly to the mail exchanger of the
// first "To" domain (when direct delivery is allowed) or through the external SMTP server.
// It runs on the receiver's connection thread and tells the outcome in its result: the
// reply for the sending script and one log line; it touches no window and no log.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "mail/SmtpClient.h"

namespace tarvo::mail {

class TCancel;

// The settings the relay reads, copied as one set when a message arrives.
struct TRelayConfig {
  bool NeverDirect = true;
  std::string SMTPHost;  // host name or address alone; empty: no external route
  std::string SMTPUsername;
  std::string SMTPPassword;
  bool PlainAuth = false;  // the password may go unencrypted to a server without STARTTLS
  bool TlsVerify = true;   // the external server's certificate must verify
};

// Ports the relay talks to, and how long it waits for a name server's answer. Mail
// exchangers and the external server are always reached on 25 and name servers on 53 within
// 5 s; only tests give others.
struct TRelayPorts {
  int Smtp = 25;
  int Dns = 53;
  std::chrono::milliseconds DnsWait{5000};
};

struct TRelayOutcome {
  int Code = 250;  // 250 sent; 451 temporary failure; 554 refused or no route
  std::string Enhanced = "2.0.0";
  std::string Text = "Ok";
  // One log line: an English text with %s placeholders (a language-file key) and the
  // values that fill them, in order. Never holds a password or message text.
  std::string LogText;
  std::vector<std::string> LogArgs;

  // Per recipient: the sender and recipients the relay used, who has the message now, who may
  // get it on a later try (a temporary failure, DeferReason) and who never will (a refusal or
  // no route, RefuseReason). Every recipient is in exactly one of the three lists.
  std::string Sender;
  std::vector<std::string> Delivered;
  std::vector<std::string> Deferred;
  std::vector<std::string> Refused;
  std::string DeferReason;
  std::string RefuseReason;
};

// Sender and recipients given instead of those of the message's header fields (a later try of
// a message that some recipients already have).
struct TRelayEnvelope {
  std::string Sender;
  std::vector<std::string> Recipients;
};

// The domains of the recipients, each once, in order, joined by ", " (log lines name domains,
// not addresses).
std::string RecipientDomains(const std::vector<std::string>& recipients);

// The log texts (keys of the language files).
inline constexpr const char* kLogSentDirect = "Mail to %s sent directly to mail exchanger %s";
inline constexpr const char* kLogSentExternal = "Mail to %s sent through SMTP server %s";
inline constexpr const char* kLogNoRoute =
    "Mail to %s not sent: direct delivery is off and no SMTP server is set";
inline constexpr const char* kLogTemporary = "Mail to %s not sent (temporary failure): %s";
inline constexpr const char* kLogRefused = "Mail to %s not sent (refused): %s";
inline constexpr const char* kLogUnreadable = "Mail not sent: %s";
// The last value of these two is the settings.ini line that allows what was refused (a
// language-file key holds no "=").
inline constexpr const char* kLogNoTls =
    "Mail to %s not sent: SMTP server %s offers no STARTTLS, so the password would travel "
    "unencrypted. To allow it, set %s in settings.ini";
inline constexpr const char* kLogUnverified =
    "Mail to %s not sent: the certificate of SMTP server %s does not verify (%s). For a server "
    "with a certificate authority of its own, set %s in settings.ini";
inline constexpr const char* kPlainAuthSwitch = "[smtp] plainauth=1";
inline constexpr const char* kTlsVerifySwitch = "[smtp] tlsverify=0";

class TMailRelay {
 public:
  // At most this many MX look-ups per message: the first and the referrals it follows.
  static constexpr int kMaxLookups = 8;
  // At most this many recipients in To, Cc and Bcc together, as in the receiver's envelope
  // (TSmtpSession::TLimits); a message with more is refused.
  static constexpr std::size_t kMaxRecipients = 1000;

  // Time that host-name resolution may take beyond the relay's own limit: the system's
  // resolver can't be cut short (glibc: 5 s, 2 attempts, up to 3 servers), and the relay
  // starts none after its time is up.
  static constexpr std::chrono::milliseconds kResolveAllowance{std::chrono::seconds(30)};
  // The longest a relay with these options takes to return, both routes included.
  static std::chrono::milliseconds LongestRelay(const TSmtpClientOptions& options) {
    return options.Total + kResolveAllowance;
  }

  // nameServer gives the name server for each message (GetNameServer when empty).
  TMailRelay(TRelayConfig config, TRelayPorts ports = {},
             std::function<std::string()> nameServer = {}, TSmtpClientOptions options = {});

  // data: the trace field followed by the message as received. cancel may be null. A
  // recipient refused at RCPT does not stop the others. envelope, when given, replaces the
  // sender and recipients of the header fields.
  TRelayOutcome Relay(const std::string& data, TCancel* cancel,
                      const TRelayEnvelope* envelope = nullptr) const;

 private:
  struct TAttempt;
  void Direct(TAttempt& a) const;
  void External(TAttempt& a) const;
  // Connects to host on the SMTP port, logs in where offered (with a user name), sends the
  // message to the recipients still waiting and says goodbye. Recipients refused at RCPT stay
  // waiting, with the refusal noted for them (who names the server in that note). A refusal of
  // the whole message (EIdSMTPReplyError) or a network failure (ENetError) before it is
  // accepted propagates; one of the goodbye is ignored.
  void SendThrough(TAttempt& a, const std::string& host, const std::string& username,
                   const std::string& password, const std::string& who) const;

  TRelayConfig config_;
  TRelayPorts ports_;
  std::function<std::string()> nameServer_;
  TSmtpClientOptions options_;
};

}  // namespace tarvo::mail
