// SIGINT, SIGTERM and SIGHUP (Ctrl+C, a logout, a service manager, a closed terminal) end the
// run the way "Exit" does. The handler only writes a byte to a socket pair; the main thread's
// event loop reads it and calls the callback, so nothing but an async-signal-safe write happens
// in signal context.
#pragma once

#include <functional>
#include <memory>

class QSocketNotifier;

namespace tarvo::app {

class TSignalPipe {
 public:
  // Installs the handlers; needs the Qt application object. One instance per process.
  explicit TSignalPipe(std::function<void()> onSignal);
  ~TSignalPipe();  // restores the default handlers
  TSignalPipe(const TSignalPipe&) = delete;
  TSignalPipe& operator=(const TSignalPipe&) = delete;

 private:
  std::function<void()> onSignal_;
  std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace tarvo::app
