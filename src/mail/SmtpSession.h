// The receiver's side of one SMTP dialogue (RFC 5321), without any I/O: lines go in,
// replies come out. A state enum plus a command table; each command has a check, which
// gives the error reply when the command is out of order or malformed, and a proceed,
// which does the work and gives the positive reply.
#pragma once

#include <cstddef>
#include <string>

#include "mail/SmtpTypes.h"

namespace tarvo::mail {

// Builds the trace field put in front of every received message, ending in CR LF:
// "Received: from host[addr] (helo=name) by svrhost[svraddr] with esmtp|smtp (servername)".
// Host names come from reverse look-ups; "unknown" when one fails.
std::string BuildTraceField(const TIdSMTPServerContext& context, const std::string& serverName);

// Local host name for greetings; "localhost" when the system has none.
std::string LocalHostName();

class TSmtpSession {
 public:
  struct TLimits {
    std::size_t MaxMessageBytes = 32u << 20;  // advertised with SIZE (RFC 1870)
    std::size_t MaxRecipients = 1000;
  };

  TSmtpSession(const TSMTPServerEvents& events, TIdSMTPServerContext& context,
               std::string serverName, std::string hostName, TLimits limits);

  // After this many unrecognised or failed commands the session ends with 421.
  static constexpr int kMaxErrors = 10;

  // The 220 greeting.
  std::string Greeting() const;
  // Takes one line without its line end; truncated tells that the line was longer than the
  // reader's limit, crlf that it ended in CR LF (not a bare LF). Returns the reply to send,
  // CR LF included, or "" while message data is being read. A first line that is an HTTP
  // request gets no reply at all: the session is then Closing().
  std::string Line(const std::string& line, bool truncated = false, bool crlf = true);
  bool InData() const { return state_ == TState::Data; }
  bool Closing() const { return state_ == TState::Quit; }

 private:
  enum class TState { Connected, Greeted, Mail, Rcpt, Data, Quit };
  using TCheck = bool (TSmtpSession::*)(const std::string& arg, std::string& reply);
  using TProceed = std::string (TSmtpSession::*)(const std::string& arg);
  struct TCommand {
    const char* Verb;
    TCheck Check;  // null: always allowed
    TProceed Proceed;
  };
  static const TCommand kCommands[];

  std::string Reply(int code, const char* enhanced, const std::string& text) const;
  std::string Command(const std::string& line, bool truncated, bool crlf);
  std::string DataLine(const std::string& line, bool truncated, bool crlf);
  std::string EndOfData();
  void ResetTransaction();

  bool CheckHelo(const std::string& arg, std::string& reply);
  bool CheckMail(const std::string& arg, std::string& reply);
  bool CheckRcpt(const std::string& arg, std::string& reply);
  bool CheckData(const std::string& arg, std::string& reply);
  bool CheckVrfy(const std::string& arg, std::string& reply);
  std::string ProceedHelo(const std::string& arg);
  std::string ProceedEhlo(const std::string& arg);
  std::string ProceedMail(const std::string& arg);
  std::string ProceedRcpt(const std::string& arg);
  std::string ProceedData(const std::string& arg);
  std::string ProceedRset(const std::string& arg);
  std::string ProceedNoop(const std::string& arg);
  std::string ProceedQuit(const std::string& arg);
  std::string ProceedVrfy(const std::string& arg);

  const TSMTPServerEvents& events_;
  TIdSMTPServerContext& context_;
  std::string serverName_;
  std::string hostName_;
  TLimits limits_;
  TState state_ = TState::Connected;
  bool commandSeen_ = false;
  int errors_ = 0;
  std::string data_;            // the trace field, then the message data read so far
  std::size_t traceBytes_ = 0;  // the trace field's share of data_
  std::size_t announcedBytes_ = 0;  // SIZE given with MAIL (RFC 1870), within the bound
  bool dataTooBig_ = false;
  bool dataLineTooLong_ = false;
  bool dataBareLineEnd_ = false;  // a bare CR or LF in the message data
  bool lastDataLineCrlf_ = true;  // the line before ended in CR LF
};

}  // namespace tarvo::mail
