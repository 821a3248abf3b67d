// A cancellation shared by everything one SMTP connection runs: the connection's own
// socket, and the relay's DNS and SMTP client sockets. Stopping the receiver cancels
// every connection, so each blocked wait returns at once and its thread can be joined.
#pragma once

#include <boost/asio/io_context.hpp>
#include <mutex>
#include <set>

namespace tarvo::mail {

class TCancel {
 public:
  // Stops every registered io_context now and every one registered later.
  void Cancel() {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    for (auto* io : contexts_) io->stop();
  }
  bool Cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }
  // Returns false (and stops io) when already cancelled.
  bool Register(boost::asio::io_context* io) {
    std::lock_guard lock(mutex_);
    contexts_.insert(io);
    if (cancelled_) io->stop();
    return !cancelled_;
  }
  void Unregister(boost::asio::io_context* io) {
    std::lock_guard lock(mutex_);
    contexts_.erase(io);
  }

 private:
  mutable std::mutex mutex_;
  bool cancelled_ = false;
  std::set<boost::asio::io_context*> contexts_;
};

// Registers an io_context with a cancellation (which may be none) for its lifetime.
class TCancelRegistration {
 public:
  TCancelRegistration(TCancel* cancel, boost::asio::io_context* io) : cancel_(cancel), io_(io) {
    if (cancel_) cancel_->Register(io_);
  }
  ~TCancelRegistration() {
    if (cancel_) cancel_->Unregister(io_);
  }
  TCancelRegistration(const TCancelRegistration&) = delete;
  TCancelRegistration& operator=(const TCancelRegistration&) = delete;

 private:
  TCancel* cancel_;
  boost::asio::io_context* io_;
};

}  // namespace tarvo::mail
