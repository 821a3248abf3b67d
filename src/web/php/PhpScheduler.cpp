/*
 * Keeps the books of a worker pool and decides who gets a worker next. Events change the queue,
 * the idle, busy and forking sets and the count per address; those that may let a request proceed
 * then call Dispatch, which turns waiting requests into grants. Start and Finish must stay paired,
 * since the fairness and the limit per address rest on running_. Host start and worker loss also
 * go through Refill, which tops the pool up with spare forks.
 */
#include "web/php/PhpScheduler.h"

#include <algorithm>
#include <utility>

namespace tarvo::web::php {

TPhpScheduler::TPhpScheduler(TLimits limits, std::function<TClock::time_point()> now)
    : limits_(limits), now_(std::move(now)) {}

int TPhpScheduler::Reserve(int maxWorkers) { return std::max(1, maxWorkers / 8); }

int TPhpScheduler::MaxWorkers() const {
  return std::max({limits_.MinWorkers, limits_.MaxWorkers, 1});
}

// With 32 workers this is 32 - 4 = 28; with one worker 1 - 1 = 0 is raised to 1, or nothing could
// ever run.
int TPhpScheduler::ClientLimit() const { return std::max(1, MaxWorkers() - Reserve(MaxWorkers())); }

int TPhpScheduler::Running(const std::string& client) const {
  const auto it = running_.find(client);
  return it == running_.end() ? 0 : it->second;
}

// Forks under way count as workers already, so that MayFork can't exceed the maximum before they
// are reported.
int TPhpScheduler::Workers() const {
  return static_cast<int>(idle_.size() + busy_.size() + forking_.size()) + spareForks_;
}

// Lowering the maximum ends no worker: it stops new forks and lowers ClientLimit at once, while
// idle workers are still handed out.
TPhpScheduler::TGrants TPhpScheduler::SetMaxWorkers(int maxWorkers) {
  limits_.MaxWorkers = maxWorkers;
  return Dispatch();
}

TPhpScheduler::TGrants TPhpScheduler::HostReady() {
  hostUp_ = true;
  forkFailed_ = false;
  // Dispatch goes first because its forks count towards MinWorkers: with an empty pool, MinWorkers
  // 4 and two requests that may run, only 2 spares are added.
  return Refill(Dispatch());
}

// Forks under way stay in forking_ and spareForks_, and so in Workers(), until Forked or
// ForkFailed is reported for them.
std::vector<TPhpScheduler::TWorkerId> TPhpScheduler::HostLost() {
  hostUp_ = false;
  std::vector<TWorkerId> idle;
  for (const TIdle& w : idle_) idle.push_back(w.Worker);
  idle_.clear();
  for (const auto& [worker, client] : busy_) Finish(client);
  busy_.clear();
  return idle;
}

TPhpScheduler::TGrants TPhpScheduler::Arrive(TTicket ticket, const std::string& client) {
  waiting_.push_back({ticket, client, ++arrivals_});
  return Dispatch();
}

void TPhpScheduler::Leave(TTicket ticket) {
  waiting_.remove_if([&](const TWaiter& w) { return w.Ticket == ticket; });
}

TPhpScheduler::TGrants TPhpScheduler::Forked(TTicket ticket, TWorkerId worker) {
  if (ticket == 0) {
    --spareForks_;
    idle_.push_back({worker, now_()});
    return Dispatch();
  }
  const auto it = forking_.find(ticket);
  if (it == forking_.end()) return {};
  busy_.emplace(worker, it->second.Client);  // its place among the running stays taken
  forking_.erase(it);
  return {};
}

TPhpScheduler::TGrants TPhpScheduler::ForkFailed(TTicket ticket) {
  // Set before Dispatch below, which could otherwise grant another fork at once; idle workers can
  // still be handed out.
  forkFailed_ = true;
  if (ticket == 0) {
    --spareForks_;
  } else if (const auto it = forking_.find(ticket); it != forking_.end()) {
    Finish(it->second.Client);
    // Back to its place in the line: the first that came after it goes behind it.
    const auto place = std::find_if(waiting_.begin(), waiting_.end(), [&](const TWaiter& w) {
      return w.Arrival > it->second.Arrival;
    });
    // The waiter kept its Arrival number: number 5 returns between 3 and 7.
    waiting_.insert(place, std::move(it->second));
    forking_.erase(it);
  }
  return Dispatch();
}

TPhpScheduler::TGrants TPhpScheduler::Retry() {
  forkFailed_ = false;
  return Dispatch();
}

TPhpScheduler::TGrants TPhpScheduler::Release(TWorkerId worker) {
  const auto it = busy_.find(worker);
  if (it == busy_.end()) return {};
  // The address gives up its place before Dispatch, so its own next request can take this worker.
  Finish(it->second);
  busy_.erase(it);
  idle_.push_back({worker, now_()});
  forkFailed_ = false;
  return Dispatch();
}

TPhpScheduler::TGrants TPhpScheduler::Lost(TWorkerId worker) {
  if (const auto it = busy_.find(worker); it != busy_.end()) {
    Finish(it->second);
    busy_.erase(it);
  } else {
    std::erase_if(idle_, [&](const TIdle& w) { return w.Worker == worker; });
  }
  forkFailed_ = false;
  return Refill(Dispatch());
}

// With MinWorkers 1, IdleRetire 30 s and three workers, idle since 0, 10 and 40 s, a call at 41 s
// lets the first two go.
std::vector<TPhpScheduler::TWorkerId> TPhpScheduler::Retire() {
  std::vector<TWorkerId> leaving;
  const auto now = now_();
  // The front has been idle longest.
  while (Workers() > limits_.MinWorkers && !idle_.empty() &&
         now - idle_.front().Since >= limits_.IdleRetire) {
    leaving.push_back(idle_.front().Worker);
    idle_.pop_front();
  }
  return leaving;
}

std::optional<TPhpScheduler::TClock::time_point> TPhpScheduler::NextRetirement() const {
  if (Workers() <= limits_.MinWorkers || idle_.empty()) return std::nullopt;
  return idle_.front().Since + limits_.IdleRetire;
}

TPhpScheduler::TGrants TPhpScheduler::Dispatch() {
  TGrants grants;
  // The choice is made anew each round because Start changed the counts: with A1, A2 and B1
  // waiting and nothing running, A1 goes first, then B1 ahead of A2.
  for (auto next = NextWaiter(); next != waiting_.end() && (!idle_.empty() || MayFork());
       next = NextWaiter()) {
    Start(next->Client);
    if (!idle_.empty()) {
      grants.push_back({next->Ticket, idle_.back().Worker});
      busy_.emplace(idle_.back().Worker, next->Client);
      idle_.pop_back();
    } else {
      grants.push_back({next->Ticket, std::nullopt});
      forking_.emplace(next->Ticket, *next);
    }
    // Erased last, as next is read until here; forking_ holds its own copy for ForkFailed.
    waiting_.erase(next);
  }
  return grants;
}

TPhpScheduler::TGrants TPhpScheduler::Refill(TGrants grants) {
  while (Workers() < limits_.MinWorkers && MayFork()) {
    ++spareForks_;
    grants.push_back({0, std::nullopt});
  }
  return grants;
}

std::list<TPhpScheduler::TWaiter>::iterator TPhpScheduler::NextWaiter() {
  // The fewest running, and the first in line among equals; an address at its limit waits.
  auto best = waiting_.end();
  // Starting at the limit with a strict comparison skips addresses that have reached it and keeps
  // the earliest among equals.
  int fewest = ClientLimit();
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    const int running = Running(it->Client);
    if (running < fewest) {
      best = it;
      fewest = running;
    }
  }
  return best;
}

bool TPhpScheduler::MayFork() const { return hostUp_ && !forkFailed_ && Workers() < MaxWorkers(); }

void TPhpScheduler::Start(const std::string& client) {
  // An empty key is never counted, so Running stays 0 for it and the limit doesn't hold it back.
  if (!client.empty()) ++running_[client];
}

void TPhpScheduler::Finish(const std::string& client) {
  const auto it = running_.find(client);
  // Entries that reach 0 are removed, so the map doesn't grow with every address ever seen.
  if (it != running_.end() && --it->second <= 0) running_.erase(it);
}

}  // namespace tarvo::web::php
