#include "mail/SmtpClient.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <sstream>

#include "config/AsciiCase.h"
#include "config/Base64.h"
#include "mail/MailErrors.h"
#include "mail/SmtpSession.h"

namespace tarvo::mail {

namespace {

constexpr std::size_t kReplyLineMax = 4096;
constexpr std::size_t kReplyLinesMax = 200;
constexpr std::size_t kWriteChunk = std::size_t{64} * 1024;

// A capability line "AUTH mech mech" or the old "AUTH=mech mech" form that lists LOGIN.
bool ListsLogin(const std::string& line) {
  if (line.size() < 5 || !config::StartsWithIgnoringCase(line, "AUTH")) return false;
  if (line[4] != ' ' && line[4] != '=') return false;
  std::istringstream words(line.substr(5));
  for (std::string w; words >> w;)
    if (config::EqualsIgnoringCase(w, "LOGIN")) return true;
  return false;
}

}  // namespace

void TSmtpDataWriter::Emit(std::string_view bytes) {
  out_.append(bytes);
  if (out_.size() >= chunk_) {
    sink_(out_);
    out_.clear();
  }
}

void TSmtpDataWriter::Put(std::string_view part) {
  // CR LF, a bare LF and a bare CR each end a line: every line goes out ending in CR LF, so
  // no peer ever sees a bare CR or LF (RFC 5321, section 2.3.8) and no "." hidden behind one
  // can end the data early at a peer that takes it for a line end.
  std::size_t pos = 0;
  while (pos < part.size()) {
    if (afterCr_) {
      afterCr_ = false;
      if (part[pos] == '\n') {  // the LF of a CR LF already ended
        ++pos;
        continue;
      }
    }
    if (part[pos] == '\r' || part[pos] == '\n') {
      afterCr_ = part[pos] == '\r';
      lineOpen_ = false;
      Emit("\r\n");
      ++pos;
      continue;
    }
    // RFC 5321, section 4.5.2: a line that begins with "." gets another in front.
    if (!lineOpen_ && part[pos] == '.') Emit(".");
    lineOpen_ = true;
    const std::size_t end = std::min(part.find_first_of("\r\n", pos), part.size());
    const std::size_t take = std::min(end - pos, chunk_);
    Emit(part.substr(pos, take));
    pos += take;
  }
}

void TSmtpDataWriter::Finish() {
  if (lineOpen_) out_ += "\r\n";
  lineOpen_ = false;
  out_ += ".\r\n";
  sink_(out_);
  out_.clear();
}

std::string SmtpDataBlock(const std::string& message) {
  std::string out;
  out.reserve(message.size() + message.size() / 50 + 8);
  TSmtpDataWriter writer([&out](std::string_view bytes) { out.append(bytes); }, 64 * 1024);
  writer.Put(message);
  writer.Finish();
  return out;
}

std::string TIdSMTP::TReply::Text() const {
  std::string t = Lines.empty() ? std::string() : Lines.back();
  // Far-side text ends up in replies and log lines: keep it on one short line.
  std::replace_if(
      t.begin(), t.end(), [](char c) { return c < ' '; }, ' ');
  if (t.size() > 200) t.resize(200);
  return t;
}

TIdSMTP::TIdSMTP(TCancel* cancel, TSmtpClientOptions options)
    : cancel_(cancel), options_(std::move(options)) {}

TIdSMTP::~TIdSMTP() = default;

bool TIdSMTP::Connected() const { return channel_ && channel_->IsOpen(); }

std::chrono::milliseconds TIdSMTP::Left(std::chrono::milliseconds step) const {
  if (Deadline == std::chrono::steady_clock::time_point::max()) return step;
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      Deadline - std::chrono::steady_clock::now());
  if (left <= std::chrono::milliseconds(0))
    throw ETimeout("time limit of the relay reached with " + Host);
  return std::min(step, left);
}

TIdSMTP::TReply TIdSMTP::ReadReply(std::chrono::milliseconds timeout) {
  TReply reply;
  for (;;) {
    const std::string line = channel_->ReadLine(kReplyLineMax, Left(timeout));
    if (line.size() < 3 || !std::all_of(line.begin(), line.begin() + 3, ::isdigit) ||
        (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
      throw ENetError("malformed SMTP reply from " + Host);
    const int code = std::stoi(line.substr(0, 3));
    if (reply.Lines.empty()) reply.Code = code;
    reply.Lines.push_back(line.size() > 4 ? line.substr(4) : "");
    if (line.size() == 3 || line[3] == ' ') return reply;
    if (reply.Lines.size() >= kReplyLinesMax) throw ENetError("SMTP reply too long from " + Host);
  }
}

TIdSMTP::TReply TIdSMTP::Command(const std::string& line, std::chrono::milliseconds timeout) {
  // A CR or LF taken from a message (an address) would end the command early and start another.
  if (line.find_first_of("\r\n") != std::string::npos)
    throw ENetError("a command with a CR or LF in it is not sent to " + Host);
  channel_->Write(line + "\r\n", Left(options_.Reply));
  return ReadReply(timeout);
}

void TIdSMTP::Expect(const TReply& reply, std::initializer_list<int> codes, bool rset) {
  if (std::find(codes.begin(), codes.end(), reply.Code) != codes.end()) return;
  if (rset) {
    try {
      Command("RSET", options_.Reply);
    } catch (const std::exception&) {
      // The refusal is what the caller needs to hear about.
    }
  }
  throw EIdSMTPReplyError(reply.Code, reply.Text());
}

void TIdSMTP::Connect() {
  channel_ = std::make_unique<TLineChannel>(cancel_);
  loggedIn_ = false;
  channel_->Connect(Host, Port, Left(options_.Connect));
  Expect(ReadReply(options_.Reply), {220}, false);
  Greet();
  if (Username.empty()) return;
  if (offersStartTls_) {
    StartTls();
    Greet();  // RFC 3207 section 4.2: what was learnt before TLS no longer counts
  }
  if (!offersLogin_) return;  // no password is sent at all
  if (!Tls() && !AllowPlainLogin && !(options_.PlainLoginToLoopback && channel_->PeerIsLoopback()))
    throw EPlainLoginRefused("SMTP server " + Host + " offers no STARTTLS");
  Login();
}

void TIdSMTP::Greet() {
  offersLogin_ = offersStartTls_ = offersSize_ = false;
  const std::string name = HeloName.empty() ? LocalHostName() : HeloName;
  TReply ehlo = Command("EHLO " + name, options_.Reply);
  if (ehlo.Code != 250) {
    Expect(Command("HELO " + name, options_.Reply), {250}, false);
    return;
  }
  for (std::size_t i = 1; i < ehlo.Lines.size(); ++i) {
    if (ListsLogin(ehlo.Lines[i])) offersLogin_ = true;
    if (config::EqualsIgnoringCase(ehlo.Lines[i], "STARTTLS")) offersStartTls_ = true;
    const std::string_view line = ehlo.Lines[i];
    if (config::StartsWithIgnoringCase(line, "SIZE") && (line.size() == 4 || line[4] == ' '))
      offersSize_ = true;
  }
}

void TIdSMTP::StartTls() {
  namespace ssl = boost::asio::ssl;
  tlsContext_ = std::make_unique<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tlsContext_->native_handle(), TLS1_2_VERSION);
  boost::system::error_code ec;
  if (options_.CAFile.empty())
    tlsContext_->set_default_verify_paths(ec);
  else
    tlsContext_->load_verify_file(options_.CAFile, ec);
  if (ec) throw ENetError("cannot load trusted certificates: " + ec.message());
  Expect(Command("STARTTLS", options_.Reply), {220}, false);
  channel_->StartTls(*tlsContext_, Host, Left(options_.Reply), VerifyTls);
}

// RFC 4954 with the LOGIN mechanism: user name and password each in Base64.
void TIdSMTP::Login() {
  Expect(Command("AUTH LOGIN", options_.Reply), {334}, false);
  Expect(Command(config::EncodeBase64(Username), options_.Reply), {334}, false);
  Expect(Command(config::EncodeBase64(Password), options_.Reply), {235}, false);
  loggedIn_ = true;
}

void TIdSMTP::Send(const std::string& from, const std::vector<std::string>& recipients,
                   const std::string& message) {
  Send(from, recipients, {std::string_view(message)});
}

void TIdSMTP::Send(const std::string& from, const std::vector<std::string>& recipients,
                   std::initializer_list<std::string_view> parts) {
  if (!Connected()) throw ENetError("not connected");
  Expect(Command("RSET", options_.Reply), {250}, false);
  Expect(Command(MailFrom(from, parts), options_.Reply), {250}, true);
  for (const auto& r : recipients)
    Expect(Command("RCPT TO:<" + r + ">", options_.Reply), {250, 251}, true);
  SendData(parts);
}

std::string TIdSMTP::MailFrom(const std::string& from,
                              std::initializer_list<std::string_view> parts) const {
  // RFC 1870: the size told up front lets the server refuse a message too large at once,
  // and make room for it in one piece.
  std::string mail = "MAIL FROM:<" + from + ">";
  if (offersSize_) {
    std::size_t size = 0;
    for (const std::string_view part : parts) size += part.size();
    mail += " SIZE=" + std::to_string(size);
  }
  return mail;
}

void TIdSMTP::SendData(std::initializer_list<std::string_view> parts) {
  Expect(Command("DATA", options_.Reply), {354}, true);
  // Written as it is made, a piece at a time: a large message is not copied whole.
  TSmtpDataWriter block(
      [this](std::string_view bytes) { channel_->Write(bytes, Left(options_.Reply)); },
      kWriteChunk);
  for (const std::string_view part : parts) block.Put(part);
  block.Finish();
  Expect(ReadReply(options_.FinalReply), {250}, true);
}

std::vector<TRcptRefusal> TIdSMTP::SendEach(const std::string& from,
                                            const std::vector<std::string>& recipients,
                                            std::initializer_list<std::string_view> parts,
                                            bool& sent) {
  sent = false;
  if (!Connected()) throw ENetError("not connected");
  Expect(Command("RSET", options_.Reply), {250}, false);
  Expect(Command(MailFrom(from, parts), options_.Reply), {250}, true);
  std::vector<TRcptRefusal> refused;
  for (const auto& r : recipients) {
    const TReply reply = Command("RCPT TO:<" + r + ">", options_.Reply);
    if (reply.Code == 250 || reply.Code == 251) continue;
    // 421: the server closes the channel (RFC 5321 section 3.8); nothing more can be sent.
    if (reply.Code == 421) throw EIdSMTPReplyError(reply.Code, reply.Text());
    refused.push_back({r, reply.Code, std::to_string(reply.Code) + " " + reply.Text()});
  }
  if (refused.size() == recipients.size()) {
    try {
      Command("RSET", options_.Reply);
    } catch (const std::exception&) {
      // The refusals are what the caller needs to hear about.
    }
    return refused;
  }
  SendData(parts);
  sent = true;
  return refused;
}

void TIdSMTP::Disconnect() {
  if (!Connected()) return;
  const TReply reply = Command("QUIT", options_.Reply);
  channel_->Close();
  Expect(reply, {221}, false);
}

}  // namespace tarvo::mail
