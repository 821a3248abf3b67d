#include "tls/TlsStream.h"

#include <openssl/err.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstring>

namespace tarvo::tls {

namespace {

using boost::system::error_code;

// Writes up to this size are copied into one buffer so that a header and a small body leave
// as one record.
constexpr std::size_t kGatherLimit = 16 * 1024;
// Encrypted bytes held back beyond this go out at once (four full records).
constexpr std::size_t kFlushThreshold = 64 * 1024 + 4 * 64;

}  // namespace

TTlsStream::TBioMethod TTlsStream::MakeBioMethod() {
  BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvo stream");
  if (method == nullptr) throw std::bad_alloc();
  TBioMethod owned(method, BIO_meth_free);
  BIO_meth_set_read_ex(method, &BioRead);
  BIO_meth_set_write_ex(method, &BioWrite);
  BIO_meth_set_ctrl(method, &BioCtrl);
  BIO_meth_set_create(method, [](BIO* bio) noexcept {
    BIO_set_init(bio, 1);
    return 1;
  });
  return owned;
}

TTlsStream::TTlsStream(std::shared_ptr<boost::asio::ssl::context> context, TBioMethod bioMethod,
                       net::IConnectionStream& lower)
    : context_(std::move(context)),
      bioMethod_(std::move(bioMethod)),
      lower_(lower),
      ssl_(SSL_new(context_->native_handle()), SSL_free) {
  BIO* bio = ssl_ ? BIO_new(bioMethod_.get()) : nullptr;
  if (bio == nullptr) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_.get(), bio, bio);  // the SSL object owns the BIO from here
  // A client that closes without close_notify ends the stream like one that sends it; the
  // HTTP framing (Content-Length) tells a cut-off request from a whole one.
  SSL_set_options(ssl_.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Reads fetch whatever has arrived instead of each record's header and body separately.
  SSL_set_read_ahead(ssl_.get(), 1);
}

TTlsStream::~TTlsStream() = default;

int TTlsStream::BioRead(BIO* bio, char* data, size_t size, size_t* done) noexcept {
  auto* self = static_cast<TTlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  // Whatever the peer waits for leaves before we wait for the peer.
  if (!self->FlushOut(false)) return 0;
  *done = self->lower_.ReadSome(data, size, self->lowerError_);
  self->eof_ = *done == 0 && !self->lowerError_;
  return *done > 0 ? 1 : 0;
}

int TTlsStream::BioWrite(BIO* bio, const char* data, size_t size, size_t* done) noexcept {
  auto* self = static_cast<TTlsStream*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  try {
    self->out_.append(data, size);
  } catch (...) {
    self->lowerError_ = boost::asio::error::no_memory;
    return 0;
  }
  if (self->out_.size() >= kFlushThreshold && !self->FlushOut(true)) return 0;
  *done = size;
  return 1;
}

long TTlsStream::BioCtrl(BIO* bio, int cmd, long /*num*/, void* /*ptr*/) noexcept {
  switch (cmd) {
    case BIO_CTRL_FLUSH:  // deferred: see FlushOut
      return 1;
    case BIO_CTRL_EOF:  // asked by OpenSSL to tell a closed stream from a failed read
      return static_cast<TTlsStream*>(BIO_get_data(bio))->eof_ ? 1 : 0;
    default:  // nothing else (pending bytes, kTLS, ...) is offered
      return 0;
  }
}

bool TTlsStream::FlushOut(bool more) noexcept {
  if (out_.empty()) return !lowerError_;
  const iovec part{out_.data(), out_.size()};
  lower_.Write({&part, 1}, more, lowerError_);
  out_.clear();
  return !lowerError_;
}

error_code TTlsStream::ErrorOf(int result) {
  const int reason = SSL_get_error(ssl_.get(), result);
  error_code ec;
  if (lowerError_) {
    ec = lowerError_;
  } else if (reason == SSL_ERROR_SSL) {
    ec = error_code(static_cast<int>(ERR_get_error()), boost::asio::error::get_ssl_category());
  } else {
    ec = boost::asio::error::connection_reset;  // the peer ended the stream mid-record
  }
  ERR_clear_error();
  return ec;
}

void TTlsStream::Handshake(error_code& ec) {
  ERR_clear_error();
  lowerError_ = {};
  const int result = SSL_accept(ssl_.get());
  if (result == 1) {
    // TLS 1.3: what is left are the session tickets (RFC 8446, section 4.6.1); the client
    // needs them only after the answer, so they leave with it. TLS 1.2 ends with our
    // Finished, which the client waits for before it sends the request (RFC 5246, 7.4.9).
    ec = {};
    if (SSL_version(ssl_.get()) < TLS1_3_VERSION && !FlushOut(false)) ec = lowerError_;
    return;
  }
  ec = ErrorOf(result);
  FlushOut(false);  // the alert that tells the client why
}

std::size_t TTlsStream::ReadSome(void* data, std::size_t size, error_code& ec) {
  if (!FlushPlain(ec)) return 0;  // what the peer may be waiting for leaves first
  ERR_clear_error();
  lowerError_ = {};
  std::size_t n = 0;
  if (SSL_read_ex(ssl_.get(), data, size, &n) == 1) {
    ec = {};
    return n;
  }
  if (!lowerError_ && SSL_get_error(ssl_.get(), 0) == SSL_ERROR_ZERO_RETURN) {
    // close_notify, or the end of the stream without it
    ERR_clear_error();
    ec = {};
    return 0;
  }
  ec = ErrorOf(0);
  return 0;
}

bool TTlsStream::SendPlain(const void* data, std::size_t size, error_code& ec) {
  ERR_clear_error();
  lowerError_ = {};
  std::size_t written = 0;
  if (SSL_write_ex(ssl_.get(), data, size, &written) != 1) ec = ErrorOf(0);
  return !ec;
}

bool TTlsStream::FlushPlain(error_code& ec) {
  ec = {};
  if (plain_.empty()) return true;
  const bool sent = SendPlain(plain_.data(), plain_.size(), ec);
  plain_.clear();
  return sent;
}

void TTlsStream::Write(std::span<const iovec> buffers, bool more, error_code& ec) {
  ec = {};
  std::size_t total = plain_.size();
  for (const iovec& v : buffers) total += v.iov_len;
  if (total <= kGatherLimit && (more || buffers.size() > 1 || !plain_.empty())) {
    // Small parts are gathered into one record: with more to come (a header before its file)
    // they wait for the next call, so that a small answer costs one record, not two.
    for (const iovec& v : buffers)
      plain_.append(static_cast<const char*>(v.iov_base), v.iov_len);
    if (more) return;
    if (!FlushPlain(ec)) return;
  } else {
    if (!FlushPlain(ec)) return;
    for (const iovec& v : buffers)
      if (v.iov_len > 0 && !SendPlain(v.iov_base, v.iov_len, ec)) return;
  }
  // With more to come the records wait (bounded by kFlushThreshold), so that a header and a
  // small body leave in one segment; before a close, the close_notify joins them.
  if (!more && !shutdownFollows_ && !FlushOut(false)) ec = lowerError_;
}

void TTlsStream::ShutdownSend(error_code& ec) {
  if (!FlushPlain(ec)) return;
  ERR_clear_error();
  lowerError_ = {};
  const int result = SSL_shutdown(ssl_.get());  // 0: ours sent, the peer's not yet read
  ec = result >= 0 ? error_code() : ErrorOf(result);
  if (!ec && !FlushOut(false)) ec = lowerError_;
  if (!ec) lower_.ShutdownSend(ec);
}

}  // namespace tarvo::tls
