#include "mail/SmtpSession.h"

#include <unistd.h>

#include <climits>
#include <sstream>

#include "config/AsciiCase.h"
#include "config/ReverseNames.h"

namespace tarvo::mail {

namespace {

// Client text put into a reply or a header field must not split its line (RFC 5321,
// section 2.3.8: no bare CR or LF).
std::string OnOneLine(std::string text) {
  for (char& c : text)
    if (c == '\r' || c == '\n') c = ' ';
  return text;
}

// A web page can make a browser send its request to any port; such a request is never an
// SMTP dialogue, and its body could be one.
bool IsHttpRequest(const std::string& verb) {
  for (const char* method : {"GET", "POST", "HEAD", "PUT", "CONNECT", "OPTIONS"})
    if (config::EqualsIgnoringCase(verb, method)) return true;
  return false;
}

// The value of a SIZE=n parameter (RFC 1870): false when there is none; *bad when it is not
// a number.
bool SizeParam(const std::vector<std::string>& params, unsigned long long& size, bool& bad) {
  for (const auto& p : params) {
    if (!config::StartsWithIgnoringCase(p, "SIZE=")) continue;
    const std::string digits = p.substr(5);
    bad = digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos;
    // More digits than an unsigned 64-bit number holds: larger than any limit.
    size = bad ? 0 : digits.size() > 19 ? ULLONG_MAX : std::stoull(digits);
    return true;
  }
  return false;
}

// Splits "<path> PARAM PARAM" (RFC 5321 section 4.1.2); tolerates a space after the colon
// and a path without angle brackets, as older clients send.
bool ParsePath(const std::string& text, std::string& address, std::vector<std::string>& params) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string::npos) return false;
  std::size_t end;
  if (text[i] == '<') {
    end = text.find('>', i);
    if (end == std::string::npos) return false;
    address = text.substr(i + 1, end - i - 1);
    ++end;
  } else {
    end = text.find(' ', i);
    if (end == std::string::npos) end = text.size();
    address = text.substr(i, end - i);
  }
  std::istringstream rest(text.substr(end));
  for (std::string p; rest >> p;) params.push_back(p);
  return true;
}

// Host name of a numeric address by reverse look-up, or "unknown".
std::string ReverseName(const std::string& address) {
  return config::ReverseName(address).value_or("unknown");
}

}  // namespace

std::string LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string BuildTraceField(const TIdSMTPServerContext& c, const std::string& serverName) {
  return "Received: from " + ReverseName(c.PeerAddress) + "[" + c.PeerAddress +
         "] (helo=" + OnOneLine(c.Helo) + ") by " + ReverseName(c.LocalAddress) + "[" + c.LocalAddress +
         "] with " + (c.Ehlo ? "esmtp" : "smtp") + " (" + serverName + ")\r\n";
}

const TSmtpSession::TCommand TSmtpSession::kCommands[] = {
    {"HELO", &TSmtpSession::CheckHelo, &TSmtpSession::ProceedHelo},
    {"EHLO", &TSmtpSession::CheckHelo, &TSmtpSession::ProceedEhlo},
    {"MAIL", &TSmtpSession::CheckMail, &TSmtpSession::ProceedMail},
    {"RCPT", &TSmtpSession::CheckRcpt, &TSmtpSession::ProceedRcpt},
    {"DATA", &TSmtpSession::CheckData, &TSmtpSession::ProceedData},
    {"RSET", nullptr, &TSmtpSession::ProceedRset},
    {"NOOP", nullptr, &TSmtpSession::ProceedNoop},
    {"QUIT", nullptr, &TSmtpSession::ProceedQuit},
    {"VRFY", &TSmtpSession::CheckVrfy, &TSmtpSession::ProceedVrfy},
};

TSmtpSession::TSmtpSession(const TSMTPServerEvents& events, TIdSMTPServerContext& context,
                           std::string serverName, std::string hostName, TLimits limits)
    : events_(events),
      context_(context),
      serverName_(std::move(serverName)),
      hostName_(std::move(hostName)),
      limits_(limits) {}

std::string TSmtpSession::Greeting() const {
  return "220 " + hostName_ + " ESMTP " + serverName_ + "\r\n";
}

// RFC 3463 codes go only to a client that greeted with EHLO (RFC 2034 section 4).
std::string TSmtpSession::Reply(int code, const char* enhanced, const std::string& text) const {
  std::string r = std::to_string(code) + " ";
  if (context_.Ehlo && enhanced && *enhanced) r += std::string(enhanced) + " ";
  return r + OnOneLine(text) + "\r\n";  // the text may echo the client's address
}

void TSmtpSession::ResetTransaction() {
  context_.Sender.clear();
  context_.Recipients.clear();
  std::string().swap(data_);  // a refused message's buffer goes as well
  traceBytes_ = 0;
  announcedBytes_ = 0;
  dataTooBig_ = false;
  dataLineTooLong_ = false;
  dataBareLineEnd_ = false;
  if (state_ != TState::Connected) state_ = TState::Greeted;
}

std::string TSmtpSession::Line(const std::string& line, bool truncated, bool crlf) {
  if (state_ == TState::Data) return DataLine(line, truncated, crlf);
  const bool first = !commandSeen_;
  commandSeen_ = true;
  if (first && IsHttpRequest(line.substr(0, line.find(' ')))) {
    state_ = TState::Quit;
    return "";
  }
  std::string reply = Command(line, truncated, crlf);
  if ((reply[0] == '4' || reply[0] == '5') && ++errors_ >= kMaxErrors) {
    state_ = TState::Quit;
    return Reply(421, "4.7.0", "Too many errors, closing connection");
  }
  return reply;
}

std::string TSmtpSession::Command(const std::string& line, bool truncated, bool crlf) {
  if (truncated) return Reply(500, "5.5.2", "Line too long");
  // RFC 5321, section 2.3.8: a command ends in CR LF, and CR and LF appear nowhere else.
  if (!crlf || line.find('\r') != std::string::npos)
    return Reply(500, "5.5.2", "Bare CR or LF in command; lines must end with CR LF");
  const std::string verb = line.substr(0, line.find(' '));
  const std::string arg = verb.size() < line.size() ? line.substr(verb.size() + 1) : "";
  for (const auto& command : kCommands) {
    if (!config::EqualsIgnoringCase(verb, command.Verb)) continue;
    std::string reply;
    if (command.Check && !(this->*command.Check)(arg, reply)) return reply;
    return (this->*command.Proceed)(arg);
  }
  return Reply(500, "5.5.2", "Syntax error, command unrecognized");
}

bool TSmtpSession::CheckHelo(const std::string& arg, std::string& reply) {
  if (arg.find_first_not_of(' ') != std::string::npos) return true;
  reply = Reply(501, "5.5.4", "Syntax error in parameters or arguments");
  return false;
}

std::string TSmtpSession::ProceedHelo(const std::string& arg) {
  state_ = TState::Greeted;
  ResetTransaction();
  context_.Helo = arg.substr(arg.find_first_not_of(' '));
  context_.Ehlo = false;
  return "250 " + hostName_ + "\r\n";
}

std::string TSmtpSession::ProceedEhlo(const std::string& arg) {
  ProceedHelo(arg);
  context_.Ehlo = true;
  return "250-" + hostName_ + "\r\n250-ENHANCEDSTATUSCODES\r\n250-8BITMIME\r\n250 SIZE " +
         std::to_string(limits_.MaxMessageBytes) + "\r\n";
}

bool TSmtpSession::CheckMail(const std::string& arg, std::string& reply) {
  if (state_ == TState::Connected) {
    reply = Reply(501, "5.5.1", "Polite people say HELO");
    return false;
  }
  if (state_ != TState::Greeted) {
    reply = Reply(503, "5.5.1", "Bad sequence of commands");
    return false;
  }
  if (!config::StartsWithIgnoringCase(arg, "FROM:")) {
    reply = Reply(501, "5.5.4", "Syntax error in parameters or arguments");
    return false;
  }
  return true;
}

std::string TSmtpSession::ProceedMail(const std::string& arg) {
  std::string address;
  std::vector<std::string> params;
  if (!ParsePath(arg.substr(5), address, params))
    return Reply(501, "5.1.7", "Syntax error in parameters or arguments");
  unsigned long long size = 0;
  bool badSize = false;
  if (SizeParam(params, size, badSize)) {
    if (badSize) return Reply(501, "5.5.4", "Syntax error in SIZE parameter");
    // RFC 1870, section 6.2: refuse now rather than after the whole message.
    if (size > limits_.MaxMessageBytes)
      return Reply(552, "5.3.4", "Message size exceeds fixed maximum message size");
    announcedBytes_ = static_cast<std::size_t>(size);
  }
  TIdMailFromReply verdict = TIdMailFromReply::mAccept;
  if (events_.OnMailFrom) events_.OnMailFrom(context_, address, params, verdict);
  if (verdict != TIdMailFromReply::mAccept) return Reply(550, "5.1.8", address + " Address Error");
  context_.Sender = address;
  state_ = TState::Mail;
  return Reply(250, "2.1.0", address + " Address Okay");
}

bool TSmtpSession::CheckRcpt(const std::string& arg, std::string& reply) {
  if (state_ != TState::Mail && state_ != TState::Rcpt) {
    reply = Reply(503, "5.5.1", "Bad sequence of commands");
    return false;
  }
  if (!config::StartsWithIgnoringCase(arg, "TO:")) {
    reply = Reply(501, "5.5.4", "Syntax error in parameters or arguments");
    return false;
  }
  if (context_.Recipients.size() >= limits_.MaxRecipients) {
    reply = Reply(452, "4.5.3", "Too many recipients");
    return false;
  }
  return true;
}

std::string TSmtpSession::ProceedRcpt(const std::string& arg) {
  std::string address;
  std::vector<std::string> params;
  if (!ParsePath(arg.substr(3), address, params))
    return Reply(501, "5.1.3", "Syntax error in parameters or arguments");
  TIdRCPToReply verdict = TIdRCPToReply::rAddressOk;
  std::string forward;
  if (events_.OnRcptTo) events_.OnRcptTo(context_, address, params, forward, verdict);
  if (verdict != TIdRCPToReply::rAddressOk) return Reply(500, "5.1.1", address + " Address Error");
  context_.Recipients.push_back(address);
  state_ = TState::Rcpt;
  return Reply(250, "2.1.5", address + " Address Okay");
}

bool TSmtpSession::CheckData(const std::string&, std::string& reply) {
  if (state_ == TState::Rcpt) return true;
  reply = Reply(503, "5.5.1", "Bad sequence of commands");
  return false;
}

std::string TSmtpSession::ProceedData(const std::string&) {
  state_ = TState::Data;
  // The message is read into the buffer that goes to OnMsgReceive, behind its trace field,
  // so that it is held once.
  data_ = BuildTraceField(context_, serverName_);
  traceBytes_ = data_.size();
  // Room for the whole message at once: a buffer grown step by step leaves each step's
  // earlier block behind with the allocator, almost the message's size again. Without an
  // announced size, room for the largest message: memory the data does not reach is never
  // touched and so never resident (a block that large is mapped on its own, and unmapped when
  // freed).
  data_.reserve(traceBytes_ + (announcedBytes_ > 0 ? announcedBytes_ : limits_.MaxMessageBytes) +
                2);
  lastDataLineCrlf_ = true;
  return "354 Start mail input; end with <CRLF>.<CRLF>\r\n";
}

std::string TSmtpSession::ProceedRset(const std::string&) {
  ResetTransaction();
  return Reply(250, "2.0.0", "Ok");
}

std::string TSmtpSession::ProceedNoop(const std::string&) { return Reply(250, "2.0.0", "Ok"); }

std::string TSmtpSession::ProceedQuit(const std::string&) {
  state_ = TState::Quit;
  return Reply(221, "2.0.0", hostName_ + " closing connection");
}

bool TSmtpSession::CheckVrfy(const std::string& arg, std::string& reply) {
  if (arg.find_first_not_of(' ') != std::string::npos) return true;
  reply = Reply(501, "5.5.4", "Syntax error in parameters or arguments");
  return false;
}

// RFC 5321, section 3.5.3: a server that does not verify addresses answers 252.
std::string TSmtpSession::ProceedVrfy(const std::string&) {
  return Reply(252, "2.0.0", "Cannot VRFY user, but will accept message and attempt delivery");
}

std::string TSmtpSession::DataLine(const std::string& line, bool truncated, bool crlf) {
  // Only CR LF "." CR LF ends the data: a server that took a bare LF or CR as a line end
  // would let a message smuggle a second one past the end (RFC 5321, section 4.1.1.4).
  const bool afterCrlf = lastDataLineCrlf_;
  lastDataLineCrlf_ = crlf;
  if (line == "." && crlf && afterCrlf) return EndOfData();
  if (truncated) dataLineTooLong_ = true;
  if (!crlf || line.find('\r') != std::string::npos) dataBareLineEnd_ = true;
  // RFC 5321 section 4.5.2: the first of a line's leading dots was added by the sender.
  const std::size_t skip = !line.empty() && line[0] == '.' ? 1 : 0;
  if (data_.size() - traceBytes_ + line.size() + 2 > limits_.MaxMessageBytes) dataTooBig_ = true;
  if (!dataTooBig_ && !dataBareLineEnd_) data_.append(line, skip).append("\r\n");
  return "";
}

std::string TSmtpSession::EndOfData() {
  std::string reply;
  if (dataTooBig_) {
    reply = Reply(552, "5.3.4", "Message size exceeds fixed maximum message size");
  } else if (dataLineTooLong_) {
    reply = Reply(500, "5.5.2", "Line too long");
  } else if (dataBareLineEnd_) {
    reply = Reply(554, "5.6.0", "Bare CR or LF in message; lines must end with CR LF");
  } else {
    TIdDataReply verdict;
    try {
      const std::string message = std::move(data_);  // freed with this block
      if (events_.OnMsgReceive) events_.OnMsgReceive(context_, message, verdict);
    } catch (const std::exception&) {
      // The sender must learn that the message did not go out; a dropped connection
      // would leave it guessing.
      verdict = {451, "4.3.0", "Local error in processing"};
    }
    reply = Reply(verdict.Code, verdict.Enhanced.c_str(), verdict.Text);
  }
  state_ = TState::Greeted;
  ResetTransaction();
  return reply;
}

}  // namespace tarvo::mail
