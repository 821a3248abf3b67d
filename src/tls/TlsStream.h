// One TLS connection: OpenSSL's record layer over the connection's own byte stream.
//
// OpenSSL reads and writes through a BIO of our own that calls the lower stream, so the
// lower stream's time-outs (and its Shutdown from another thread) bound the handshake and
// every record read or written. Encrypted output is held back while more is sure to follow
// and always sent before the stream waits for the peer, so the handshake's flights, the
// session tickets and a small answer each leave in one segment. Owned and used by the
// connection's thread only.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "net/ConnectionStream.h"

namespace tarvo::tls {

class TTlsStream final : public net::IConnectionStream {
 public:
  // The BIO method the streams read and write through; made once per handler.
  using TBioMethod = std::shared_ptr<BIO_METHOD>;
  static TBioMethod MakeBioMethod();

  // `lower` must outlive the stream. Keeps its own reference to `context`.
  TTlsStream(std::shared_ptr<boost::asio::ssl::context> context, TBioMethod bioMethod,
             net::IConnectionStream& lower);
  ~TTlsStream() override;
  TTlsStream(const TTlsStream&) = delete;
  TTlsStream& operator=(const TTlsStream&) = delete;

  // Runs the server side of the handshake. On failure ec is set (the lower stream's error,
  // such as a time-out, when that was the cause).
  void Handshake(boost::system::error_code& ec);

  std::size_t ReadSome(void* data, std::size_t size, boost::system::error_code& ec) override;
  // Small writes are gathered into one record, also across calls while `more` says that the
  // rest follows at once (a header and a small file: one record); with `more` the records may
  // wait for the next call. The body of a served file arrives here in blocks through
  // IConnectionStream::SendFile: sendfile(2) cannot encrypt.
  void Write(std::span<const iovec> buffers, bool more, boost::system::error_code& ec) override;
  // Sends close_notify (RFC 8446, section 6.1) with whatever was held back; does not wait
  // for the peer's.
  void ShutdownSend(boost::system::error_code& ec) override;
  void ShutdownFollows() override {
    shutdownFollows_ = true;
    lower_.ShutdownFollows();  // the records and the FIN may then share a segment
  }

 private:
  static int BioRead(BIO* bio, char* data, size_t size, size_t* done) noexcept;
  static int BioWrite(BIO* bio, const char* data, size_t size, size_t* done) noexcept;
  static long BioCtrl(BIO* bio, int cmd, long num, void* ptr) noexcept;
  // The error of a failed SSL call `result`: the lower stream's when it caused the failure.
  boost::system::error_code ErrorOf(int result);
  // Sends the held-back output; false (lowerError_ set) when the lower stream failed.
  bool FlushOut(bool more) noexcept;
  // Encrypts `data` into records (held back in out_ as far as FlushOut allows).
  bool SendPlain(const void* data, std::size_t size, boost::system::error_code& ec);
  // Encrypts the gathered plain text, if any.
  bool FlushPlain(boost::system::error_code& ec);

  std::shared_ptr<boost::asio::ssl::context> context_;
  TBioMethod bioMethod_;
  net::IConnectionStream& lower_;
  std::unique_ptr<SSL, void (*)(SSL*)> ssl_;
  std::string out_;               // encrypted output not yet handed to the lower stream
  std::string plain_;             // small writes gathered into the next record
  bool eof_ = false;              // the lower stream has ended
  bool shutdownFollows_ = false;  // writes wait for ShutdownSend (or a read)
  boost::system::error_code lowerError_;
};

}  // namespace tarvo::tls
