// Which waiting PHP request gets which worker, when the pool forks a worker and when it lets an
// idle one go. A plain decision object: no sockets, no processes, no threads, no locks. The
// pool tells it what happened (a request arrived, a worker was released, forked, lost) under
// the pool's own mutex and carries out the grants each call returns.
//
// The rules:
// - One client address runs at most ClientLimit() scripts at once: all workers but a reserve
//   kept for the other addresses, Reserve() = max(1, maximum / 8): one worker of up to 15, 2 of
//   16, 4 of 32, 32 of 256. Alone, an address (a desktop's own browser, a page fetching its
//   parts) uses all the rest; an address that holds all it may still leaves the reserve
//   for a newcomer, and a pool of a single worker has none to keep.
// - A free worker goes to the waiting request whose address runs the fewest scripts, the one
//   waiting longest among equals: another address's request goes before the further requests
//   of one that runs many, and several waiting addresses take turns.
// - A request that may run takes the idle worker released last (its memory is still warm), or
//   has a worker forked for it while fewer than the maximum exist. At least MinWorkers exist
//   while the host runs; an extra worker idle for IdleRetire is let go.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::web::php {

class TPhpScheduler {
 public:
  using TClock = std::chrono::steady_clock;
  using TTicket = uint64_t;    // a request, numbered by the caller; 0 is none
  using TWorkerId = uint64_t;  // a worker, numbered by the caller, never used twice

  // What the caller is to do for a request: run it on the idle worker `Worker`, or (none) fork
  // a worker for it and report Forked or ForkFailed. A grant for ticket 0 is a spare fork, to
  // keep MinWorkers: it becomes idle once Forked.
  struct TGrant {
    TTicket Request = 0;
    std::optional<TWorkerId> Worker;
    bool operator==(const TGrant&) const = default;
  };
  using TGrants = std::vector<TGrant>;

  struct TLimits {
    int MinWorkers = 1;  // forked once the host runs, and always kept
    int MaxWorkers = 32;
    std::chrono::milliseconds IdleRetire{30'000};  // an extra worker idle this long leaves
  };

  explicit TPhpScheduler(TLimits limits, std::function<TClock::time_point()> now = &TClock::now);

  // Workers kept for other addresses, of a pool of `maxWorkers`: max(1, maxWorkers / 8).
  static int Reserve(int maxWorkers);
  int MaxWorkers() const;  // never below MinWorkers nor 1
  int ClientLimit()
      const;  // scripts one address runs at once: MaxWorkers() less the reserve, at least 1

  // Each event returns the grants it made, in the order made.
  TGrants SetMaxWorkers(int maxWorkers);
  // A host runs and may fork workers: spares up to MinWorkers, and forks for waiting requests.
  TGrants HostReady();
  // The host died, and its workers with it: every worker is forgotten (a later Release or Lost
  // of one is ignored) and none is forked until HostReady. Returns the idle ones, for the
  // caller to close.
  std::vector<TWorkerId> HostLost();

  // A request of `client` (an address key; "" counts as an address of its own each time)
  // wants a worker. Without a grant for `ticket` among those returned, it waits.
  TGrants Arrive(TTicket ticket, const std::string& client);
  // A waiting request gives up (its client left, its wait ran out). A request granted already
  // gives its grant back with Release or ForkFailed instead.
  void Leave(TTicket ticket);
  // The worker forked for `ticket` (0: a spare) exists.
  TGrants Forked(TTicket ticket, TWorkerId worker);
  // The fork for `ticket` (0: a spare) failed. The request waits again, ahead of those that
  // came after it; no worker is forked until Retry or until a worker is released or lost.
  TGrants ForkFailed(TTicket ticket);
  TGrants Retry();
  // The worker finished its request and is ready for the next.
  TGrants Release(TWorkerId worker);
  // The worker is gone (died, broke the protocol, was replaced), idle or busy. Its place
  // goes to a waiting request, or to a spare fork while fewer than MinWorkers are left.
  TGrants Lost(TWorkerId worker);
  // Extra idle workers whose idle time is over, taken out of the pool, for the caller to end.
  std::vector<TWorkerId> Retire();
  // When Retire has something to do next; none while no extra worker is idle.
  std::optional<TClock::time_point> NextRetirement() const;

  int Waiting() const { return static_cast<int>(waiting_.size()); }
  int Running(const std::string& client) const;  // scripts of `client` running or being forked for
  int Workers() const;                           // idle, busy and being forked

 private:
  struct TWaiter {
    TTicket Ticket;
    std::string Client;
    uint64_t Arrival;  // its place in the line
  };
  struct TIdle {
    TWorkerId Worker;
    TClock::time_point Since;
  };
  // Hands idle workers and forks to waiting requests, best first.
  TGrants Dispatch();
  // `grants` and spare forks up to MinWorkers.
  TGrants Refill(TGrants grants);
  std::list<TWaiter>::iterator NextWaiter();
  bool MayFork() const;
  void Start(const std::string& client);
  void Finish(const std::string& client);

  TLimits limits_;
  std::function<TClock::time_point()> now_;
  bool hostUp_ = false;
  bool forkFailed_ = false;
  std::list<TWaiter> waiting_;                       // the longest waiting first
  std::deque<TIdle> idle_;                           // the most recently released at the back
  std::unordered_map<TWorkerId, std::string> busy_;  // worker -> the address it runs for
  std::unordered_map<TTicket, TWaiter> forking_;     // requests a worker is forked for
  int spareForks_ = 0;
  uint64_t arrivals_ = 0;
  std::unordered_map<std::string, int> running_;  // address -> busy + forking for it
};

}  // namespace tarvo::web::php
