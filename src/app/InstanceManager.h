// Single-instance guard: one running copy per user. A later start hands its command line to the
// running copy over a local socket and ends; the running copy answers 1 and calls the callback.
//
// Per-user objects, in the runtime directory ($XDG_RUNTIME_DIR, else a 0700 folder
// /tmp/tarvo-pondrel-<uid>):
//   tarvo-pondrel.lock          held (flock) by the running copy for its whole life: its
//                               existence is what a later start looks for;
//   tarvo-pondrel.startup.lock  held while a copy decides and, for the first copy, until its
//                               socket listens; a later start waits up to 5000 ms for it;
//   tarvo-pondrel.sock          the channel. Message: data word 0 and the byte count, both
//                               32-bit unsigned in host order, then the command line; answer:
//                               a 32-bit signed 1.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

class QSocketNotifier;

namespace tarvo::app {

// A failing system call of the guard: "System Error.  Code: %d.\r\n%s".
class EOSError : public std::runtime_error {
 public:
  explicit EOSError(int code);
};

class TInstanceManager {
 public:
  enum class TOutcome {
    First,       // this process is the running copy; the guard is returned
    HandedOver,  // another copy took the command line (or could not be reached in time): exit 0
    Unguarded,   // the running copy refused: start without a channel of our own
  };

  // Runs the guard. On First, `guard` holds the locks and the listening socket. Throws EOSError.
  static TOutcome Initialise(
      const std::string& commandLine, std::unique_ptr<TInstanceManager>& guard,
      std::chrono::milliseconds startupWait = std::chrono::milliseconds(5000));
  ~TInstanceManager();
  TInstanceManager(const TInstanceManager&) = delete;
  TInstanceManager& operator=(const TInstanceManager&) = delete;

  // Starts answering on the main thread's event loop; needs the Qt application object.
  void AttachToEventLoop();
  // The owner's reaction to a later start; called on the main thread. May be empty.
  void SetSecondInstanceCallback(std::function<void()> callback);

  // The directory holding the lock files and the socket (made 0700 when missing).
  static std::string RuntimeDir();
  // This process's command line, its arguments joined by blanks.
  static std::string OwnCommandLine();

 private:
  TInstanceManager() = default;
  void AnswerOne();

  int presenceFd_ = -1;
  int listenFd_ = -1;
  std::string socketPath_;
  std::unique_ptr<QSocketNotifier> notifier_;
  std::function<void()> callback_;
};

}  // namespace tarvo::app
