// The outbox's retry worker: tries every waiting message again after 1, 2, 4 ... minutes (at
// most an hour apart) until it went out to every recipient or its time is up, when it is moved
// to the outbox's failed folder. Each try's outcome is one log line. RetryNow makes every
// message due at once (the servers were switched on, the network came back, "Send now").
//
// The clock is given, so the schedule can be walked through without waiting; RunDue does one
// pass on the caller's thread, and Start runs passes on a thread of the worker's own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mail/Cancel.h"
#include "mail/MailRelay.h"
#include "mail/Outbox.h"
#include "mail/SmtpHandlers.h"

namespace tarvo::mail {

// The log texts of the outbox (keys of the language files).
inline constexpr const char* kLogQueued = "Mail to %s queued: %s";
inline constexpr const char* kLogSentAfter = "Mail to %s sent after %d attempts";
inline constexpr const char* kLogGivenUp = "Mail to %s given up after %d attempts: %s";

// One try of a waiting message: data as received, sent to the entry's sender and recipients.
using TOutboxDeliver =
    std::function<TRelayOutcome(const std::string& data, const TRelayEnvelope&, TCancel*)>;

// The relay with the settings of the moment, as the deliverer of a worker.
TOutboxDeliver RelayDeliver(std::function<TRelayConfig()> config, TRelayPorts ports = {},
                            std::function<std::string()> nameServer = {},
                            TSmtpClientOptions options = {});

class TOutboxWorker {
 public:
  using TClock = std::function<TWallClock::time_point()>;

  // The pause after a message's attempts-th failed try: 1 minute after the first, doubling,
  // at most an hour.
  static std::chrono::minutes Delay(int attempts);
  // When a message queued at `queued` that failed its attempts-th try at `now` is due next;
  // none when its time (retryFor from queued) is up. The last try falls on the end of its time.
  static std::optional<TWallClock::time_point> NextAttempt(TWallClock::time_point queued,
                                                           TWallClock::time_point now, int attempts,
                                                           std::chrono::hours retryFor);

  // log gets one line per try (may be empty); waiting gets the number of waiting messages
  // whenever it may have changed, from the worker's thread (may be empty).
  TOutboxWorker(
      TOutbox& outbox, TOutboxDeliver deliver, std::chrono::hours retryFor, TMailLogCallback log,
      std::function<void(std::size_t)> waiting = {},
      TClock clock = [] { return TWallClock::now(); });
  // Stops the thread; a try in flight is cancelled and its message stays as it was.
  ~TOutboxWorker();
  TOutboxWorker(const TOutboxWorker&) = delete;
  TOutboxWorker& operator=(const TOutboxWorker&) = delete;

  // Runs passes on a thread of the worker's own, the first one at once (it tries the messages
  // that are due).
  void Start();
  // Every waiting message is tried at the next pass, which starts now.
  void RetryNow();
  // A message was added: count again (it is due at its own time).
  void Queued();

  // One pass: tries every message due at the clock's time (every one with all), and returns
  // when the next one is due (none when nothing waits).
  std::optional<TWallClock::time_point> RunDue(bool all = false);

  // A new outbox entry for a message that failed its first try at the clock's time.
  TOutboxEntry FirstEntry(const TRelayOutcome& outcome) const;

 private:
  void Try(TOutboxEntry entry);
  void Log(const char* text, std::vector<std::string> args) const;
  void Run();

  TOutbox& outbox_;
  TOutboxDeliver deliver_;
  std::chrono::hours retryFor_;
  TMailLogCallback log_;
  std::function<void(std::size_t)> waiting_;
  TClock clock_;

  std::mutex mutex_;  // guards the flags below
  std::condition_variable wake_;
  bool stop_ = false;
  bool retryNow_ = false;
  bool recount_ = false;
  TCancel cancel_;  // cancelled once, when the worker stops
  std::thread thread_;
};

}  // namespace tarvo::mail
