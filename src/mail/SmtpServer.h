// The SMTP receiver's server: listens on a port on the loopback addresses (127.0.0.1 and,
// where the system offers it, ::1), runs each connection on a thread of its own, and conducts
// the dialogue of TSmtpSession, calling the events of TSMTPServerEvents.
//
// Limits: at most MaxConnections connections at once (more are answered 421 and closed);
// every read waits at most IdleTimeout; command lines and message lines are cut at fixed
// lengths. Destroying the server closes its listeners, cancels every connection (and the
// relay each one runs, through TIdSMTPServerContext::Cancel) and joins all its threads.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "config/Product.h"
#include "mail/SmtpSession.h"
#include "mail/SmtpTypes.h"

namespace tarvo::mail {

class TIdSMTPServer {
 public:
  TIdSMTPServer();
  ~TIdSMTPServer();
  TIdSMTPServer(const TIdSMTPServer&) = delete;
  TIdSMTPServer& operator=(const TIdSMTPServer&) = delete;

  // Settings; change them only while the server is inactive.
  std::string ServerName = config::kProductName;
  int DefaultPort = 25;  // 0 lets the system choose (see Port())
  TSMTPServerEvents Events;
  TSmtpSession::TLimits Limits;
  std::size_t MaxConnections = 64;
  std::chrono::milliseconds IdleTimeout{std::chrono::minutes(5)};  // RFC 5321 4.5.3.2.7

  // true: binds DefaultPort and starts accepting; throws tarvo::config::EIdCouldNotBindSocket
  // when the port cannot be bound (the server then stays inactive). false: stops, as the
  // destructor does.
  void SetActive(bool active);
  bool Active() const { return listener_.joinable(); }
  // The port bound by the last successful activation.
  int Port() const { return port_; }

 private:
  struct TConnection;
  void Bind();
  void StartAccept(boost::asio::ip::tcp::acceptor& acceptor);
  void Launch(const std::shared_ptr<TConnection>& connection);
  void Serve(TConnection& connection);
  void Stop();

  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor v4_;
  boost::asio::ip::tcp::acceptor v6_;
  std::thread listener_;
  int port_ = 0;
  std::string hostName_;

  std::mutex mutex_;  // guards connections_
  std::list<std::shared_ptr<TConnection>> connections_;
};

}  // namespace tarvo::mail
