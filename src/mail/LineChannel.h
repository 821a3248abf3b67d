// One TCP connection used line by line, with a time limit on every wait and a size limit
// on every line. The operations block the calling thread; inside, each one is an
// asynchronous operation run on the channel's own io_context for at most the time given
// (the pattern of Asio's blocking_tcp_client timeouts example), so a cancellation or a
// time-out closes the socket and returns at once.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "mail/Cancel.h"

namespace tarvo::mail {

using std::chrono::milliseconds;

class TLineChannel {
 public:
  // cancel may be null; when given it must outlive the channel.
  explicit TLineChannel(TCancel* cancel = nullptr);
  ~TLineChannel();
  TLineChannel(const TLineChannel&) = delete;
  TLineChannel& operator=(const TLineChannel&) = delete;

  boost::asio::io_context& Context() { return io_; }
  // The socket; a listener may accept straight into it.
  boost::asio::ip::tcp::socket& Socket() { return socket_; }

  // Resolves host through the system's host-name resolution and connects to the first
  // address that answers. Throws ENetError, or ETimeout when timeout passes.
  void Connect(const std::string& host, int port, milliseconds timeout);

  // Reads one line ending in LF and returns it without the line end (CR LF or LF).
  // A line longer than maxLen is read to its end but only its first maxLen bytes are
  // returned, with *truncated set. *crlf tells whether the line ended in CR LF rather than
  // a bare LF. Throws ENetError when the peer closes, ETimeout.
  std::string ReadLine(std::size_t maxLen, milliseconds timeout, bool* truncated = nullptr,
                       bool* crlf = nullptr);

  // Writes all of data. Throws ENetError or ETimeout.
  void Write(std::string_view data, milliseconds timeout);

  // Starts TLS on the open connection as its client (RFC 3207 after "220" to STARTTLS) and,
  // with verify, checks the server's certificate against context's trusted authorities and
  // host (a name, or an address for an IP address certificate). context must outlive the
  // channel. Throws ECertificateError when the certificate does not verify, ENetError when
  // the handshake fails otherwise.
  void StartTls(boost::asio::ssl::context& context, const std::string& host, milliseconds timeout,
                bool verify = true);
  // The peer's address is a loopback address (127.0.0.0/8, ::1): the connection never leaves
  // this machine.
  bool PeerIsLoopback() const;
  bool Tls() const { return tls_ != nullptr; }

  void Close();
  bool IsOpen() const { return socket_.is_open(); }

  std::string RemoteAddress() const;
  std::string LocalAddress() const;

 private:
  // Runs io_ until done is set or timeout passes; on time-out or cancellation closes the
  // socket, lets the aborted operation finish, and throws ETimeout.
  void RunUntil(const bool& done, milliseconds timeout, const char* what);
  // Reads more bytes into buffer_. Throws as ReadLine.
  void Fill(milliseconds timeout);

  TCancel* cancel_;
  boost::asio::io_context io_;
  TCancelRegistration registration_;
  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket&>> tls_;
  std::string buffer_;
};

}  // namespace tarvo::mail
