// The scheduler alone: arrivals, releases, forks and losses over pools of 4, 8 and 32 workers,
// and which requests start when. Forks succeed at once unless a case says otherwise.
#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <string>
#include <vector>

#include "web/php/PhpScheduler.h"

namespace tarvo::web::php::test {
namespace {

using namespace std::chrono_literals;
using TGrants = TPhpScheduler::TGrants;

// Requests are numbered from 1 in the order they arrive; "started" lists them in the order
// they got a worker.
class TModel {
 public:
  explicit TModel(int maxWorkers, int minWorkers = 1)
      : scheduler_({minWorkers, maxWorkers, 30s}, [this] { return now_; }) {
    Carry(scheduler_.HostReady());
  }

  // Steps, separated by spaces: "a" a request of address a arrives ("a*3": three of them);
  // "-N" request N ends and its worker is released; "!N" request N's worker is lost; "~N"
  // waiting request N gives up. Returns the requests that started, in order.
  std::vector<int> Run(const std::string& steps) {
    std::vector<int> started;
    size_t at = 0;
    while (at < steps.size()) {
      size_t end = steps.find(' ', at);
      if (end == std::string::npos) end = steps.size();
      const std::string step = steps.substr(at, end - at);
      at = end + 1;
      if (step.empty()) continue;
      const char op = step[0];
      if (op == '-' || op == '!' || op == '~') {
        const int request = std::stoi(step.substr(1));
        if (op == '~') {
          scheduler_.Leave(request);
          continue;
        }
        const TPhpScheduler::TWorkerId worker = workerOf_.at(request);
        workerOf_.erase(request);
        Carry(op == '-' ? scheduler_.Release(worker) : scheduler_.Lost(worker), &started);
        continue;
      }
      const size_t star = step.find('*');
      const int count = star == std::string::npos ? 1 : std::stoi(step.substr(star + 1));
      for (int i = 0; i < count; ++i) {
        clients_.push_back(step.substr(0, star));
        Carry(scheduler_.Arrive(++lastRequest_, clients_.back()), &started);
      }
    }
    return started;
  }

  TPhpScheduler& Scheduler() { return scheduler_; }
  const std::string& Client(int request) const { return clients_.at(request - 1); }
  int Forks() const { return forks_; }
  void Advance(std::chrono::milliseconds by) { now_ += by; }
  // When set, forks fail.
  bool ForksFail = false;

  // Carries out grants: forks get a new worker each (or fail), and requests start.
  void Carry(const TGrants& grants, std::vector<int>* started = nullptr) {
    for (const auto& grant : grants) {
      if (grant.Worker) {
        Start(grant.Request, *grant.Worker, started);
        continue;
      }
      if (ForksFail) {
        Carry(scheduler_.ForkFailed(grant.Request), started);
        continue;
      }
      const TPhpScheduler::TWorkerId worker = ++lastWorker_;
      ++forks_;
      Carry(scheduler_.Forked(grant.Request, worker), started);
      if (grant.Request != 0) Start(grant.Request, worker, started);
    }
  }

 private:
  void Start(TPhpScheduler::TTicket request, TPhpScheduler::TWorkerId worker,
             std::vector<int>* started) {
    ASSERT_EQ(workerOf_.count(request), 0u) << "request " << request << " started twice";
    workerOf_[static_cast<int>(request)] = worker;
    if (started) started->push_back(static_cast<int>(request));
  }

  TPhpScheduler::TClock::time_point now_{};
  TPhpScheduler scheduler_;
  std::map<int, TPhpScheduler::TWorkerId> workerOf_;
  std::vector<std::string> clients_;  // of request 1, 2, ...
  TPhpScheduler::TTicket lastRequest_ = 0;
  TPhpScheduler::TWorkerId lastWorker_ = 0;
  int forks_ = 0;
};

std::vector<int> Numbers(int from, int to) {
  std::vector<int> numbers(std::max(0, to - from + 1));
  std::iota(numbers.begin(), numbers.end(), from);
  return numbers;
}

std::string Times(int count) { return "*" + std::to_string(count); }

const int kSizes[] = {4, 8, 32};

TEST(PhpScheduler, TheReserveGrowsWithThePool) {
  const struct {
    int size, reserve, limit;
  } cases[] = {{1, 1, 1},   {2, 1, 1},   {4, 1, 3},   {8, 1, 7},
               {15, 1, 14}, {16, 2, 14}, {32, 4, 28}, {256, 32, 224}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(TPhpScheduler::Reserve(c.size), c.reserve);
    EXPECT_EQ(TPhpScheduler({1, c.size, 30s}).ClientLimit(), c.limit);
  }
}

// One address alone runs all but the reserve at once, forking as it goes; its further
// requests wait, and take its workers as they come free.
TEST(PhpScheduler, OneAddressAloneRunsAllButTheReserve) {
  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    const int limit = size - TPhpScheduler::Reserve(size);
    TModel pool(size);
    EXPECT_EQ(pool.Run("a" + Times(limit + 2)), Numbers(1, limit));
    EXPECT_EQ(pool.Scheduler().Waiting(), 2);
    EXPECT_EQ(pool.Forks(), limit);  // the pre-forked one and limit - 1 more
    EXPECT_EQ(pool.Run("-1 -2"), (std::vector<int>{limit + 1, limit + 2}));
    EXPECT_EQ(pool.Run("-3"), std::vector<int>{});
    EXPECT_EQ(pool.Run("a"), std::vector<int>{limit + 3});  // on the idle worker
    EXPECT_EQ(pool.Forks(), limit);
  }
}

// A hog that holds all it may leaves the reserve: each newcomer up to the reserve starts at
// once, the next waits and takes the first worker the hog frees, before the hog's own
// waiting requests.
TEST(PhpScheduler, ANewcomerBesideAHogStartsAtOnceOrOnTheNextFreeWorker) {
  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    const int reserve = TPhpScheduler::Reserve(size);
    const int limit = size - reserve;
    TModel pool(size);
    const int hog = size + 3;  // more than the pool
    ASSERT_EQ(pool.Run("a" + Times(hog)), Numbers(1, limit));
    for (int i = 1; i <= reserve; ++i)
      EXPECT_EQ(pool.Run("n" + std::to_string(i)), std::vector<int>{hog + i});
    const int late = hog + reserve + 1;
    EXPECT_EQ(pool.Run("late"), std::vector<int>{});
    EXPECT_EQ(pool.Forks(), size);
    EXPECT_EQ(pool.Run("-1"), std::vector<int>{late});
    EXPECT_EQ(pool.Run("-2"), std::vector<int>{limit + 1});  // the hog's next
    EXPECT_EQ(pool.Run("-" + std::to_string(late)), std::vector<int>{limit + 2});
    // The hog runs all it may: a newcomer's worker that comes free waits for the others.
    EXPECT_EQ(pool.Run("-" + std::to_string(hog + 1) + " a"), std::vector<int>{});
    EXPECT_EQ(pool.Run("b"), std::vector<int>{late + 2});
  }
}

// Several addresses waiting at once take turns: the one running the fewest first, the longest
// waiting among equals. The hog holds all it may, others one worker each; then a, b, c, c, d
// wait, and the hog's first three requests end, then another's.
TEST(PhpScheduler, WaitingAddressesTakeTurns) {
  const struct {
    int size;
    const char* order;  // the addresses of the waiting requests, as they started
  } cases[] = {
      {4, "b c a d"},  // the hog runs none by the third: it is as due as d, and was first
      {8, "b c d c"},
      {32, "b c d c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const int reserve = TPhpScheduler::Reserve(c.size);
    const int limit = c.size - reserve;
    TModel pool(c.size);
    std::string others;
    for (int i = 1; i <= reserve; ++i) others += " o" + std::to_string(i);
    ASSERT_EQ(pool.Run("a" + Times(limit) + others), Numbers(1, c.size));
    ASSERT_EQ(pool.Run("a b c c d"), std::vector<int>{});
    std::string order;
    for (const std::string& end :
         {std::string("-1"), std::string("-2"), std::string("-3"), "-" + std::to_string(limit + 1)})
      for (const int started : pool.Run(end))
        order += (order.empty() ? "" : " ") + pool.Client(started);
    EXPECT_EQ(order, c.order);
  }
}

// A request whose client left is dropped from the line; a lost worker's place is forked
// again for the next waiting request.
TEST(PhpScheduler, ALeavingRequestIsSkippedAndALostWorkersPlaceIsRefilled) {
  for (const int size : kSizes) {
    SCOPED_TRACE(size);
    const int limit = size - TPhpScheduler::Reserve(size);
    TModel pool(size);
    ASSERT_EQ(pool.Run("a" + Times(limit) + " b" + Times(size - limit)), Numbers(1, size));
    ASSERT_EQ(pool.Run("c d"), std::vector<int>{});
    const int c = size + 1, d = size + 2;
    EXPECT_EQ(pool.Run("~" + std::to_string(c) + " -1"), std::vector<int>{d});
    const int forks = pool.Forks();
    EXPECT_EQ(pool.Run("e !2"), std::vector<int>{d + 1});
    EXPECT_EQ(pool.Forks(), forks + 1);  // in the lost worker's place
    EXPECT_EQ(pool.Scheduler().Workers(), size);
  }
}

// A fork that fails puts its request back in line, first; no fork is asked again until Retry
// or a worker comes free, and then the request starts.
TEST(PhpScheduler, AFailedForkWaitsForRetryOrAFreeWorker) {
  TModel pool(4);
  pool.ForksFail = true;
  EXPECT_EQ(pool.Run("a b c"), std::vector<int>{1});  // 1 on the pre-forked worker
  EXPECT_EQ(pool.Scheduler().Waiting(), 2);
  EXPECT_EQ(pool.Scheduler().Workers(), 1);
  pool.ForksFail = false;
  EXPECT_EQ(pool.Run("d"), std::vector<int>{});  // still no forks asked
  std::vector<int> started;
  pool.Carry(pool.Scheduler().Retry(), &started);
  EXPECT_EQ(started, (std::vector<int>{2, 3, 4}));

  TModel other(4);
  other.ForksFail = true;
  ASSERT_EQ(other.Run("a b c"), std::vector<int>{1});
  other.ForksFail = false;
  EXPECT_EQ(other.Run("-1"), (std::vector<int>{2, 3}));  // 2 on the freed worker, 3 forked
}

// The pre-forked workers stay; extra ones leave once idle for the idle time, the longest idle
// first; a host that dies takes every worker with it, and the next one forks the pre-forked
// number again and whatever the waiting requests need.
TEST(PhpScheduler, ExtraIdleWorkersRetireAndANewHostStartsOver) {
  TModel pool(8, 2);
  EXPECT_EQ(pool.Forks(), 2);
  ASSERT_EQ(pool.Run("a b c d"), Numbers(1, 4));
  EXPECT_EQ(pool.Scheduler().NextRetirement(), std::nullopt);  // none idle
  pool.Run("-1");
  pool.Advance(10s);
  pool.Run("-2 -3");
  EXPECT_TRUE(pool.Scheduler().Retire().empty());
  pool.Advance(20s);
  EXPECT_EQ(pool.Scheduler().Retire().size(), 1u);  // released first, 30 s ago
  pool.Advance(10s);
  EXPECT_EQ(pool.Scheduler().Retire().size(), 1u);  // one more: two are kept
  EXPECT_EQ(pool.Scheduler().Workers(), 2);
  EXPECT_EQ(pool.Scheduler().NextRetirement(), std::nullopt);

  EXPECT_EQ(pool.Scheduler().HostLost().size(), 1u);  // the idle one, to close
  EXPECT_EQ(pool.Scheduler().Workers(), 0);
  ASSERT_EQ(pool.Run("-4 e f g"), std::vector<int>{});  // gone with the host; nothing forks
  std::vector<int> started;
  const int forks = pool.Forks();
  pool.Carry(pool.Scheduler().HostReady(), &started);
  EXPECT_EQ(started, (std::vector<int>{5, 6, 7}));
  EXPECT_EQ(pool.Forks(), forks + 3);  // the pre-forked number is there already
}

}  // namespace
}  // namespace tarvo::web::php::test
