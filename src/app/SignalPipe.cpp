#include "app/SignalPipe.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <csignal>
#include <stdexcept>

namespace tarvo::app {

namespace {

// The two ends of the pair: [0] written by the handler, [1] read by the event loop.
int gSignalFds[2] = {-1, -1};

// Ctrl+C, a service manager's or the session's stop, and the end of the terminal or session.
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

void OnSignal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] const ssize_t ignored = ::write(gSignalFds[0], &byte, 1);
  errno = saved;
}

}  // namespace

TSignalPipe::TSignalPipe(std::function<void()> onSignal) : onSignal_(std::move(onSignal)) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, gSignalFds) != 0)
    throw std::runtime_error("Cannot create the signal channel");
  notifier_ = std::make_unique<QSocketNotifier>(gSignalFds[1], QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] {
    char buffer[16];
    while (::read(gSignalFds[1], buffer, sizeof(buffer)) > 0) {
    }
    if (onSignal_) onSignal_();
  });
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (const int signal : kEndSignals) ::sigaction(signal, &action, nullptr);
}

TSignalPipe::~TSignalPipe() {
  for (const int signal : kEndSignals) std::signal(signal, SIG_DFL);
  notifier_.reset();
  ::close(gSignalFds[0]);
  ::close(gSignalFds[1]);
  gSignalFds[0] = gSignalFds[1] = -1;
}

}  // namespace tarvo::app
