#include "mail/OutboxWorker.h"

#include <algorithm>

namespace tarvo::mail {

namespace {

// The longest wait between passes: a clock set forward or back is noticed within it.
constexpr std::chrono::minutes kLongestSleep{1};

}  // namespace

TOutboxDeliver RelayDeliver(std::function<TRelayConfig()> config, TRelayPorts ports,
                            std::function<std::string()> nameServer, TSmtpClientOptions options) {
  return [config = std::move(config), ports, nameServer = std::move(nameServer),
          options = std::move(options)](const std::string& data, const TRelayEnvelope& envelope,
                                        TCancel* cancel) {
    const TMailRelay relay(config ? config() : TRelayConfig{}, ports, nameServer, options);
    return relay.Relay(data, cancel, &envelope);
  };
}

std::chrono::minutes TOutboxWorker::Delay(int attempts) {
  constexpr std::chrono::minutes kFirst{1}, kLongest{60};
  std::chrono::minutes delay = kFirst;
  for (int i = 1; i < attempts && delay < kLongest; ++i) delay *= 2;
  return std::min(delay, kLongest);
}

std::optional<TWallClock::time_point> TOutboxWorker::NextAttempt(TWallClock::time_point queued,
                                                                 TWallClock::time_point now,
                                                                 int attempts,
                                                                 std::chrono::hours retryFor) {
  const TWallClock::time_point end = queued + retryFor;
  if (now >= end) return std::nullopt;
  return std::min(now + Delay(attempts), end);
}

TOutboxWorker::TOutboxWorker(TOutbox& outbox, TOutboxDeliver deliver, std::chrono::hours retryFor,
                             TMailLogCallback log, std::function<void(std::size_t)> waiting,
                             TClock clock)
    : outbox_(outbox),
      deliver_(std::move(deliver)),
      retryFor_(retryFor),
      log_(std::move(log)),
      waiting_(std::move(waiting)),
      clock_(std::move(clock)) {}

TOutboxWorker::~TOutboxWorker() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  cancel_.Cancel();
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void TOutboxWorker::Start() {
  if (thread_.joinable()) return;
  thread_ = std::thread([this] { Run(); });
}

void TOutboxWorker::RetryNow() {
  {
    std::lock_guard lock(mutex_);
    retryNow_ = true;
  }
  wake_.notify_all();
}

void TOutboxWorker::Queued() {
  {
    std::lock_guard lock(mutex_);
    recount_ = true;
  }
  wake_.notify_all();
}

void TOutboxWorker::Run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const bool all = retryNow_;
    retryNow_ = recount_ = false;
    lock.unlock();
    std::optional<TWallClock::time_point> next;
    try {
      next = RunDue(all);
    } catch (const std::exception& e) {
      // The outbox folder itself failed (removed, no space): say so, and try again later.
      Log(kLogUnreadable, {std::string("outbox: ") + e.what()});
    }
    if (waiting_) waiting_(outbox_.Count());
    lock.lock();
    if (stop_ || retryNow_ || recount_) continue;
    auto sleep = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestSleep);
    if (next) {
      const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(*next - clock_());
      sleep = std::clamp(until, std::chrono::milliseconds(0), sleep);
    }
    wake_.wait_for(lock, sleep, [this] { return stop_ || retryNow_ || recount_; });
  }
}

std::optional<TWallClock::time_point> TOutboxWorker::RunDue(bool all) {
  // What was given up stays in failed/ as long as a message may wait, then goes (by the files'
  // own times, which the system clock writes).
  outbox_.PruneFailed(TWallClock::now() - retryFor_);
  std::optional<TWallClock::time_point> next;
  for (TOutboxEntry& entry : outbox_.Waiting()) {
    {
      std::lock_guard lock(mutex_);
      if (stop_) return next;
    }
    if (all || entry.NextAttempt <= clock_()) Try(entry);
  }
  // What is left, after the tries: when the first of it is due.
  for (const TOutboxEntry& entry : outbox_.Waiting())
    if (!next || entry.NextAttempt < *next) next = entry.NextAttempt;
  return next;
}

TOutboxEntry TOutboxWorker::FirstEntry(const TRelayOutcome& outcome) const {
  TOutboxEntry entry;
  entry.Sender = outcome.Sender;
  entry.Recipients = outcome.Deferred;
  entry.Attempts = 1;
  entry.LastError = outcome.DeferReason;
  entry.Queued = clock_();
  // Without any time to wait (retrydays 0) it is due at once, and then given up.
  entry.NextAttempt = NextAttempt(entry.Queued, entry.Queued, 1, retryFor_).value_or(entry.Queued);
  return entry;
}

void TOutboxWorker::Try(TOutboxEntry entry) {
  std::string data;
  try {
    data = outbox_.Data(entry.Id);
  } catch (const std::runtime_error&) {
    return;  // removed meanwhile; an unreadable file is set aside by the next Waiting
  }
  TRelayOutcome outcome;
  try {
    outcome = deliver_(data, {entry.Sender, entry.Recipients}, &cancel_);
  } catch (const std::exception& e) {
    outcome.Deferred = entry.Recipients;
    outcome.DeferReason = e.what();
  }
  {
    // Stopped during the try: the message stays as it was, to be tried at the next start.
    std::lock_guard lock(mutex_);
    if (stop_) return;
  }
  ++entry.Attempts;
  const std::string attempts = std::to_string(entry.Attempts);
  if (!outcome.Refused.empty())
    Log(kLogRefused, {RecipientDomains(outcome.Refused), outcome.RefuseReason});
  if (outcome.Deferred.empty()) {
    outbox_.Remove(entry.Id);  // only now: the far side has answered 250
    if (!outcome.Delivered.empty())
      Log(kLogSentAfter, {RecipientDomains(outcome.Delivered), attempts});
    return;
  }
  if (!outcome.Delivered.empty())
    Log(kLogSentAfter, {RecipientDomains(outcome.Delivered), attempts});
  entry.Recipients = outcome.Deferred;
  entry.LastError = outcome.DeferReason;
  const auto now = clock_();
  if (const auto next = NextAttempt(entry.Queued, now, entry.Attempts, retryFor_)) {
    entry.NextAttempt = *next;
    outbox_.Update(entry, data);
    Log(kLogQueued, {RecipientDomains(entry.Recipients), entry.LastError});
  } else {
    outbox_.GiveUp(entry, data);
    Log(kLogGivenUp, {RecipientDomains(entry.Recipients), attempts, entry.LastError});
  }
}

void TOutboxWorker::Log(const char* text, std::vector<std::string> args) const {
  if (log_) log_(text, std::move(args));
}

}  // namespace tarvo::mail
