#include "mail/SmtpSession.h"

#include <netdb.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/address.hpp>
#include <cstring>
#include <sstream>

namespace tarvo::mail {

namespace {

bool StartsWithNoCase(const std::string& s, const char* prefix) {
  const std::size_t n = std::strlen(prefix);
  return s.size() >= n && strncasecmp(s.c_str(), prefix, n) == 0;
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
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(address, ec);
  if (ec) return "unknown";
  sockaddr_storage ss{};
  socklen_t len;
  if (addr.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    auto bytes = addr.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    auto bytes = addr.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    len = sizeof(sockaddr_in6);
  }
  char host[NI_MAXHOST];
  if (getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                  NI_NAMEREQD) != 0)
    return "unknown";
  return host;
}

}  // namespace

std::string LocalHostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
  return name;
}

std::string BuildTraceField(const TIdSMTPServerContext& c, const std::string& serverName) {
  return "Received: from " + ReverseName(c.PeerAddress) + "[" + c.PeerAddress +
         "] (helo=" + c.Helo + ") by " + ReverseName(c.LocalAddress) + "[" + c.LocalAddress +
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
  // The text may echo the client's address; a CR or LF in it must not split the reply line
  // (RFC 5321, section 2.3.8: no bare CR or LF).
  std::string line = text;
  for (char& c : line)
    if (c == '\r' || c == '\n') c = ' ';
  return r + line + "\r\n";
}

void TSmtpSession::ResetTransaction() {
  context_.Sender.clear();
  context_.Recipients.clear();
  data_.clear();
  dataTooBig_ = false;
  dataLineTooLong_ = false;
  if (state_ != TState::Connected) state_ = TState::Greeted;
}

std::string TSmtpSession::Line(const std::string& line, bool truncated) {
  if (state_ == TState::Data) return DataLine(line, truncated);
  if (truncated) return Reply(500, "5.5.2", "Line too long");
  const std::string verb = line.substr(0, line.find(' '));
  const std::string arg = verb.size() < line.size() ? line.substr(verb.size() + 1) : "";
  for (const auto& command : kCommands) {
    if (strcasecmp(verb.c_str(), command.Verb) != 0) continue;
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
  if (!StartsWithNoCase(arg, "FROM:")) {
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
  if (!StartsWithNoCase(arg, "TO:")) {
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
  data_.clear();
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

std::string TSmtpSession::DataLine(const std::string& line, bool truncated) {
  if (line == ".") return EndOfData();
  if (truncated) dataLineTooLong_ = true;
  // RFC 5321 section 4.5.2: the first of a line's leading dots was added by the sender.
  const std::size_t skip = !line.empty() && line[0] == '.' ? 1 : 0;
  if (data_.size() + line.size() + 2 > limits_.MaxMessageBytes) dataTooBig_ = true;
  if (!dataTooBig_) data_.append(line, skip).append("\r\n");
  return "";
}

std::string TSmtpSession::EndOfData() {
  std::string reply;
  if (dataTooBig_) {
    reply = Reply(552, "5.3.4", "Message size exceeds fixed maximum message size");
  } else if (dataLineTooLong_) {
    reply = Reply(500, "5.5.2", "Line too long");
  } else {
    TIdDataReply verdict;
    try {
      std::string message = BuildTraceField(context_, serverName_);
      message += data_;
      data_.clear();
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
