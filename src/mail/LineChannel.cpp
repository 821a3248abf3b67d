/*
 * Carries lines over one TCP connection, plain or under TLS, by starting an asynchronous operation
 * and letting RunUntil drive the channel's io_context until its handler sets a done flag. Incoming
 * bytes go through Fill into buffer_, from which ReadLine cuts lines; what follows a line stays
 * there for the next call. The socket must be connected, by Connect or by a listener's accept,
 * before anything is read or written. Once StartTls has created tls_, Fill and Write go through it
 * instead of the bare socket.
 */
#include "mail/LineChannel.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "mail/MailErrors.h"

namespace tarvo::mail {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {
// A line longer than the caller's limit is skipped up to this many times the limit;
// a peer that sends more than that without a line end is cut off.
constexpr std::size_t kMaxSkipFactor = 64;
}  // namespace

// The members are built in the order of their declaration: io_ comes before the registration and
// the socket that use it, and is destroyed after them, so a cancellation can't reach a context
// that is gone.
TLineChannel::TLineChannel(TCancel* cancel)
    : cancel_(cancel), registration_(cancel, &io_), socket_(io_) {}

TLineChannel::~TLineChannel() { Close(); }

// done is a reference because the handler sets it while this function runs. The function returns
// or throws only after that handler has run, which lets callers capture their locals by reference.
void TLineChannel::RunUntil(const bool& done, milliseconds timeout, const char* what) {
  // A context that was stopped or ran out of work does nothing until restarted. The restart also
  // wipes out a stop made by an earlier Cancel, so the flag must be read after it; a Cancel that
  // comes later stops run_for itself.
  io_.restart();
  const bool cancelled = cancel_ && cancel_->Cancelled();
  if (!cancelled) io_.run_for(timeout);
  if (done) return;
  // The pending operation is aborted; its handler must still run before the locals it refers
  // to go away. A time-out only cancels it, so the connection stays open for a last reply
  // (the receiver's 421, RFC 5321 section 4.5.3.2); a cancellation closes the connection.
  const bool stopping = cancelled || (cancel_ && cancel_->Cancelled());
  boost::system::error_code ec;
  if (stopping)
    socket_.close(ec);
  else
    socket_.cancel(ec);
  while (!done) {
    io_.restart();
    io_.run_one_for(milliseconds(100));
  }
  // Thrown even if the operation completed while the loop above waited for its handler.
  throw ETimeout(std::string(stopping ? "cancelled while " : "time-out while ") + what);
}

void TLineChannel::Connect(const std::string& host, int port, milliseconds timeout) {
  tcp::resolver resolver(io_);
  boost::system::error_code ec;
  // getaddrinfo blocks; its own time limits (resolv.conf "timeout" and "attempts") bound it.
  auto endpoints = resolver.resolve(host, std::to_string(port), ec);
  if (ec) throw ENetError("cannot resolve " + host + ": " + ec.message());
  bool done = false;
  asio::async_connect(socket_, endpoints, [&](const boost::system::error_code& e, const auto&) {
    ec = e;
    done = true;
  });
  // One time limit covers the attempts on all endpoints together, not each address.
  RunUntil(done, timeout, "connecting");
  if (ec) throw ENetError("cannot connect to " + host + ": " + ec.message());
}

void TLineChannel::Fill(milliseconds timeout) {
  char chunk[4096];
  std::size_t got = 0;
  boost::system::error_code ec;
  bool done = false;
  auto handler = [&](const boost::system::error_code& e, std::size_t n) {
    ec = e;
    got = n;
    done = true;
  };
  if (tls_)
    tls_->async_read_some(asio::buffer(chunk), handler);
  else
    socket_.async_read_some(asio::buffer(chunk), handler);
  RunUntil(done, timeout, "reading");
  // A peer that drops the connection without ending TLS properly is reported like an ordinary
  // close.
  if (ec == asio::error::eof || ec == asio::ssl::error::stream_truncated)
    throw ENetError("connection closed by peer");
  if (ec) throw ENetError("read failed: " + ec.message());
  buffer_.append(chunk, got);
}

std::string TLineChannel::ReadLine(std::size_t maxLen, milliseconds timeout, bool* truncated,
                                   bool* crlf) {
  std::string line;
  bool cut = false;
  bool endsInCr = false;  // the byte before the LF was a CR
  std::size_t skipped = 0;
  for (;;) {
    const auto lf = buffer_.find('\n');
    if (lf != std::string::npos) {
      // With the LF first in the buffer, endsInCr keeps its value from the chunk dropped before,
      // so a CR LF split between two reads is still recognised.
      if (lf > 0) endsInCr = buffer_[lf - 1] == '\r';
      if (!cut) line = buffer_.substr(0, lf);
      buffer_.erase(0, lf + 1);
      break;
    }
    // No line end yet and already too long: the first maxLen bytes are kept once and the rest is
    // dropped, so memory stays bounded. With maxLen 1000 the peer is cut off after more than 64000
    // skipped bytes.
    if (buffer_.size() > maxLen) {
      if (!cut) line = buffer_.substr(0, maxLen);
      cut = true;
      skipped += buffer_.size();
      endsInCr = buffer_.back() == '\r';
      buffer_.clear();
      if (skipped > maxLen * kMaxSkipFactor) throw ENetError("line too long");
    }
    Fill(timeout);
  }
  if (!cut && endsInCr) line.pop_back();
  // A long line whose LF is already in the buffer never enters the branch above, so its length is
  // checked here too.
  if (!cut && line.size() > maxLen) {
    line.resize(maxLen);
    cut = true;
  }
  if (truncated) *truncated = cut;
  if (crlf) *crlf = endsInCr;
  return line;
}

void TLineChannel::Write(std::string_view data, milliseconds timeout) {
  boost::system::error_code ec;
  bool done = false;
  auto handler = [&](const boost::system::error_code& e, std::size_t) {
    ec = e;
    done = true;
  };
  if (tls_)
    asio::async_write(*tls_, asio::buffer(data.data(), data.size()), handler);
  else
    asio::async_write(socket_, asio::buffer(data.data(), data.size()), handler);
  // The buffer only points at data, which stays valid because RunUntil waits for the handler.
  // After a time-out part of data may already have been sent.
  RunUntil(done, timeout, "writing");
  if (ec) throw ENetError("write failed: " + ec.message());
}

void TLineChannel::StartTls(asio::ssl::context& context, const std::string& host,
                            milliseconds timeout, bool verify) {
  // Bytes that came before the handshake would be the peer's plaintext injection
  // (RFC 3207 section 6); none may be left.
  if (!buffer_.empty()) throw ENetError("unexpected data before TLS from " + host);
  // The stream only refers to socket_, so RunUntil can still cancel or close the connection during
  // TLS operations.
  tls_ = std::make_unique<asio::ssl::stream<tcp::socket&>>(socket_, context);
  SSL* ssl = tls_->native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  boost::system::error_code ec;
  // Parsing only tests whether host is an address. An address is matched against the certificate's
  // IP entries and sent without a server name, since that TLS extension carries DNS names only.
  asio::ip::make_address(host, ec);
  if (!ec) {
    X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
  } else {
    X509_VERIFY_PARAM_set1_host(param, host.c_str(), 0);
    SSL_set_tlsext_host_name(ssl, host.c_str());
  }
  tls_->set_verify_mode(verify ? asio::ssl::verify_peer : asio::ssl::verify_none);
  bool done = false;
  tls_->async_handshake(asio::ssl::stream_base::client, [&](const boost::system::error_code& e) {
    ec = e;
    done = true;
  });
  RunUntil(done, timeout, "starting TLS");
  if (!ec) return;
  // Tells a rejected certificate from other handshake failures; without verify the result is
  // ignored.
  if (const long result = SSL_get_verify_result(ssl); verify && result != X509_V_OK)
    throw ECertificateError(X509_verify_cert_error_string(result));
  throw ENetError("TLS with " + host + " failed: " + ec.message());
}

bool TLineChannel::PeerIsLoopback() const {
  boost::system::error_code ec;
  const auto ep = socket_.remote_endpoint(ec);
  if (ec) return false;
  const auto address = ep.address();
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).is_loopback();
  return address.is_loopback();
}

// May be called again, as the destructor does. Lines already in buffer_ are kept.
void TLineChannel::Close() {
  boost::system::error_code ec;
  if (socket_.is_open()) {
    socket_.shutdown(tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }
  tls_.reset();
}

std::string TLineChannel::RemoteAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.remote_endpoint(ec);
  // A socket that isn't connected gives an empty string instead of an exception.
  return ec ? std::string() : ep.address().to_string();
}

std::string TLineChannel::LocalAddress() const {
  boost::system::error_code ec;
  auto ep = socket_.local_endpoint(ec);
  return ec ? std::string() : ep.address().to_string();
}

}  // namespace tarvo::mail
