// The relay's SMTP client (RFC 5321): connect, greet with EHLO (HELO when EHLO is not
// answered 250), log in with AUTH LOGIN when the server offers LOGIN and a user name is
// set, then RSET, MAIL (with SIZE where offered), RCPT for each recipient, DATA, the
// message, ".". With a user name
// the client starts TLS (RFC 3207) when the server offers STARTTLS, and sends the password
// only over TLS or to a server on this machine (unless told otherwise). No pipelining.
// Every wait has a time limit; an unexpected reply is a refusal (EIdSMTPReplyError);
// everything else that goes wrong is an ENetError.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "mail/LineChannel.h"

namespace tarvo::mail {

struct TSmtpClientOptions {
  std::chrono::milliseconds Connect{std::chrono::seconds(30)};
  std::chrono::milliseconds Reply{std::chrono::seconds(60)};
  // The reply to the final "." may take longer: the far side may check the message first.
  std::chrono::milliseconds FinalReply{std::chrono::seconds(120)};
  // The whole relay of one message (look-ups and both routes) ends within this: a wait it
  // would overrun is cut short as a time-out. The relay's reply to the sending script thus
  // comes within TMailRelay::LongestRelay.
  std::chrono::milliseconds Total{std::chrono::minutes(10)};
  // Certificate authorities trusted for STARTTLS (a PEM file); empty: the system's.
  std::string CAFile;
  // A server on a loopback address may get the password without TLS: it never leaves the
  // machine. Tests turn this off to stand for a server elsewhere.
  bool PlainLoginToLoopback = true;
};

// A recipient that the server refused at RCPT, with its reply.
struct TRcptRefusal {
  std::string Address;
  int Code = 0;
  std::string Text;  // the reply's code and text, for log lines
  // 4xx: the far side asks to try again later (RFC 5321 section 4.2.1).
  bool Temporary() const { return Code >= 400 && Code < 500; }
};

class TIdSMTP {
 public:
  // cancel may be null; when given it must outlive the client.
  explicit TIdSMTP(TCancel* cancel = nullptr, TSmtpClientOptions options = {});
  ~TIdSMTP();  // closes an open connection without QUIT

  std::string Host;
  int Port = 25;
  std::string Username;  // empty: never log in
  std::string Password;
  std::string HeloName;  // empty: the local host name
  // Every wait ends by this time at the latest (ETimeout); max(): no such bound.
  std::chrono::steady_clock::time_point Deadline = std::chrono::steady_clock::time_point::max();
  // Send the password without TLS to a server elsewhere that offers no STARTTLS.
  bool AllowPlainLogin = false;
  // Check the server's certificate at STARTTLS (against CAFile or the system's authorities).
  bool VerifyTls = true;

  // Connects, expects 220, greets, logs in where offered. Throws EPlainLoginRefused when the
  // password would travel unencrypted, ECertificateError when the server's certificate does
  // not verify.
  void Connect();
  bool Connected() const;
  // Sends one message. from may be empty (the null reverse path). message is sent with
  // CR LF line ends and dot-stuffed (RFC 5321 section 4.5.2). After a refusal the client
  // sends RSET and throws EIdSMTPReplyError.
  void Send(const std::string& from, const std::vector<std::string>& recipients,
            const std::string& message);
  // Like Send, but a recipient refused at RCPT does not stop the others: the message goes to
  // those accepted and the refused ones are returned. When none is accepted no DATA follows
  // (RSET instead) and sent is false. A refusal of MAIL, DATA or the message, and a 421 at any
  // step (the server is closing the connection), throw EIdSMTPReplyError.
  std::vector<TRcptRefusal> SendEach(const std::string& from,
                                     const std::vector<std::string>& recipients,
                                     std::initializer_list<std::string_view> parts, bool& sent);
  // The same for a message in parts sent one after the other (a header and a body, say),
  // without joining them first.
  void Send(const std::string& from, const std::vector<std::string>& recipients,
            std::initializer_list<std::string_view> parts);
  // QUIT expecting 221, then close; nothing when not connected.
  void Disconnect();
  // The server offered AUTH LOGIN in its EHLO reply.
  bool OffersLogin() const { return offersLogin_; }
  // Whether the last Connect logged in, and whether it runs over TLS.
  bool LoggedIn() const { return loggedIn_; }
  bool Tls() const { return channel_ && channel_->Tls(); }

 private:
  struct TReply {
    int Code = 0;
    std::vector<std::string> Lines;  // texts after the code
    std::string Text() const;
  };
  TReply ReadReply(std::chrono::milliseconds timeout);
  TReply Command(const std::string& line, std::chrono::milliseconds timeout);
  // Throws EIdSMTPReplyError unless reply.Code is one of codes; rset: send RSET first.
  void Expect(const TReply& reply, std::initializer_list<int> codes, bool rset);
  void Login();
  // EHLO (or HELO); notes the capabilities that matter.
  void Greet();
  void StartTls();
  // "MAIL FROM:<from>", with the message's size when the server takes SIZE.
  std::string MailFrom(const std::string& from, std::initializer_list<std::string_view> parts) const;
  // DATA, the message's parts as one dot-stuffed block, and the final reply (250 expected).
  void SendData(std::initializer_list<std::string_view> parts);
  // step, or less when Deadline comes sooner; throws ETimeout when it has passed.
  std::chrono::milliseconds Left(std::chrono::milliseconds step) const;

  TCancel* cancel_;
  TSmtpClientOptions options_;
  std::unique_ptr<boost::asio::ssl::context> tlsContext_;  // outlives channel_
  std::unique_ptr<TLineChannel> channel_;
  bool offersLogin_ = false;
  bool offersStartTls_ = false;
  bool offersSize_ = false;  // the server takes SIZE with MAIL (RFC 1870)
  bool loggedIn_ = false;
};

// The message with CR LF line ends, dot-stuffed, followed by the terminating ".". A bare CR
// or LF of the message counts as a line end too, so the block holds neither.
std::string SmtpDataBlock(const std::string& message);

// SmtpDataBlock made piece by piece: the message goes in in parts of any size, the block
// comes out in parts of at most `chunk` bytes, so that neither is held whole.
class TSmtpDataWriter {
 public:
  using TSink = std::function<void(std::string_view)>;
  TSmtpDataWriter(TSink sink, std::size_t chunk) : sink_(std::move(sink)), chunk_(chunk) {}
  void Put(std::string_view part);
  // Ends the last line and adds the terminating "."; sends what is left.
  void Finish();

 private:
  void Emit(std::string_view bytes);
  TSink sink_;
  std::size_t chunk_;
  std::string out_;
  bool lineOpen_ = false;   // bytes of the current line went out
  bool afterCr_ = false;    // the last byte was a CR, whose LF (if it comes) ends no line
};

}  // namespace tarvo::mail
