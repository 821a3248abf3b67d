// The pool of PHP workers under demand: growing past the pre-forked workers, its maximum,
// dropping requests whose client left, retiring extra workers, a helper process that dies,
// and a runner that outlives the server whose connection threads call it.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "../http/LoopbackClient.h"
#include "../http/TestSupport.h"
#include "PhpTestSupport.h"
#include "web/HTTPListener.h"
#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"

namespace tarvo::web::php::test {
namespace {

using namespace std::chrono_literals;
using web::test::Eventually;

// The folder where scripts/hold.php leaves its markers and waits for "go".
class THolds {
 public:
  std::string Target(const std::string& me) const {
    return "/hold.php?dir=" + dir_.Path().string() + "&me=" + me;
  }
  bool Started(const std::string& me) const { return std::filesystem::exists(dir_.Path() / me); }
  bool WaitStarted(const std::string& me) const {
    return Eventually([&] { return Started(me); });
  }
  void Go() const { std::ofstream(dir_.Path() / "go") << "go"; }
  void Go(const std::string& me) const { std::ofstream(dir_.Path() / ("go-" + me)) << "go"; }

 private:
  web::test::TTempDir dir_;
};

// A runner behind the real listener and dispatcher on 127.0.0.1.
class TServed {
 public:
  explicit TServed(std::shared_ptr<TidPHPRunner> runner,
                   std::chrono::milliseconds writeTimeout = 60s)
      : dispatcher_(
            [] {
              return TDispatcherSettings{kScripts, false, true};
            },
            std::move(runner)) {
    server_.BindAddress = "127.0.0.1";
    server_.DefaultPort = 0;
    server_.Limits.WriteTimeout = writeTimeout;
    server_.OnCommandGet = [this](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
      dispatcher_.IdHTTPServer2CommandGet(c, q, r);
    };
    server_.SetActive(true);
  }
  uint16_t Port() const { return server_.BoundPort(); }
  // From the loopback address `from`: each address is a client of its own.
  web::test::TCurlAnswer Curl(const std::string& target,
                              const std::string& from = "127.0.0.1") const {
    const web::test::TTempDir folder;  // curl's files, one folder per call
    return web::test::Curl(folder.Path(), Url(Port(), target), "--interface " + from);
  }
  std::future<web::test::TCurlAnswer> CurlLater(const std::string& target,
                                                const std::string& from = "127.0.0.1") const {
    return std::async(std::launch::async, [this, target, from] { return Curl(target, from); });
  }
  static std::string Url(uint16_t port, const std::string& target) {
    return "http://127.0.0.1:" + std::to_string(port) + target;
  }

 private:
  TRequestDispatcher dispatcher_;
  TIdHTTPServer server_;
};

// What the runner reported about its helper process, for a test to wait on.
class THostEvents {
 public:
  void Attach(TidPHPRunner& runner) {
    runner.SetOnHostEnded([this](const char* text, const std::string& reason) {
      std::lock_guard lock(mutex_);
      texts_.push_back(text);
      reasons_.push_back(reason);
      changed_.notify_all();
    });
  }
  // Whether `count` events have come (waits for them, bounded).
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return texts_.size() >= count; });
  }
  std::vector<std::string> Texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  // The first event's text and reason; empty when none came in time.
  std::pair<std::string, std::string> First() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, 30s, [&] { return !texts_.empty(); })) return {};
    return {texts_.front(), reasons_.front()};
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> texts_, reasons_;
};

bool Reaped(pid_t pid) {
  errno = 0;
  return ::kill(pid, 0) == -1 && errno == ESRCH;  // a zombie would still answer
}

TEST(PhpPool, MoreSlowScriptsThanPreforkedWorkersRunBesideAFastPage) {
  const auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 2);
  runner->MaxWorkers = 6;
  runner->IdleRetire = 100ms;
  runner->StartEngine();
  ASSERT_TRUE(runner->EngineActive());
  const TServed served(runner);
  const THolds holds;

  // Two clients, each within what one address may run.
  const std::vector<std::string> slow = {"s1", "s2", "s3", "s4"};
  std::vector<std::future<web::test::TCurlAnswer>> answers;
  for (size_t i = 0; i < slow.size(); ++i)
    answers.push_back(served.CurlLater(holds.Target(slow[i]), i % 2 ? "127.0.0.2" : "127.0.0.3"));
  // All four hold at the same time: twice the pre-forked workers are running scripts.
  for (const auto& me : slow) EXPECT_TRUE(holds.WaitStarted(me)) << me;
  EXPECT_EQ(runner->WorkerPids().size(), 4u);
  const auto fast = served.Curl("/headers.php");
  EXPECT_EQ(fast.Status, 200);
  EXPECT_EQ(fast.Body, "body of none");

  holds.Go();
  for (size_t i = 0; i < answers.size(); ++i) {
    const auto answer = answers[i].get();
    EXPECT_EQ(answer.Status, 200);
    EXPECT_EQ(answer.Body, "done " + slow[i]);
  }
  // The extra workers leave once idle; the pre-forked ones stay.
  EXPECT_TRUE(Eventually([&] { return runner->WorkerPids().size() == 2u; }))
      << runner->WorkerPids().size();
  EXPECT_EQ(served.Curl("/headers.php").Body, "body of none");
}

TEST(PhpPool, AtTheMaximumRequestsWaitAndOneWhoseClientLeftIsDropped) {
  const auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 1);
  runner->MaxWorkers = 2;
  runner->StartEngine();
  const TServed served(runner);
  const THolds holds;

  // Three addresses, so that the maximum and not an address's limit holds the third.
  auto first = served.CurlLater(holds.Target("one"));
  auto second = served.CurlLater(holds.Target("two"), "127.0.0.2");
  ASSERT_TRUE(holds.WaitStarted("one"));
  ASSERT_TRUE(holds.WaitStarted("two"));
  {
    web::test::TRawClient client(served.Port(), "127.0.0.3");
    ASSERT_TRUE(client.Send("GET " + holds.Target("three") + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    ASSERT_TRUE(Eventually([&] { return runner->WaitingRequests() == 1; }));
    EXPECT_EQ(runner->WorkerPids().size(), 2u);  // the maximum holds
  }                                              // the client leaves while its request waits
  EXPECT_TRUE(Eventually([&] { return runner->WaitingRequests() == 0; }));

  holds.Go();
  EXPECT_EQ(first.get().Body, "done one");
  EXPECT_EQ(second.get().Body, "done two");
  EXPECT_EQ(served.Curl("/headers.php").Body, "body of none");
  EXPECT_FALSE(holds.Started("three"));  // dropped from the queue, never run
}

// Requests that waited for the one busy worker reach it whole, in turn: a small one is
// written to the worker by the request that freed it, a larger one or one whose body waits in
// a file by its own thread.
TEST(PhpPool, RequestsThatWaitedReachTheWorkerWhole) {
  const auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 1);
  runner->MaxWorkers = 1;
  runner->StartEngine();
  const TServed served(runner);
  const THolds holds;
  const web::test::TTempDir bodies;
  auto first = served.CurlLater(holds.Target("first"));
  ASSERT_TRUE(holds.WaitStarted("first"));

  const std::vector<size_t> sizes = {0, 1000, 40'000, 3'000'000};
  std::vector<std::future<web::test::TCurlAnswer>> answers;
  for (size_t i = 0; i < sizes.size(); ++i) {
    const auto file = bodies.Path() / ("body" + std::to_string(i));
    std::string bytes(sizes[i], '\0');
    for (size_t b = 0; b < bytes.size(); ++b) bytes[b] = static_cast<char>(b % 251);
    std::ofstream(file, std::ios::binary) << bytes;
    const std::string from = "127.0.0." + std::to_string(2 + i);
    answers.push_back(std::async(std::launch::async, [&, file, from] {
      const web::test::TTempDir folder;
      return web::test::Curl(folder.Path(), TServed::Url(served.Port(), "/input.php"),
                             "--interface " + from + " --data-binary @" + file.string());
    }));
    ASSERT_TRUE(Eventually([&] { return runner->WaitingRequests() == static_cast<int>(i + 1); }));
  }
  holds.Go();
  EXPECT_EQ(first.get().Body, "done first");
  for (size_t i = 0; i < sizes.size(); ++i)
    EXPECT_EQ(answers[i].get().Body, "length " + std::to_string(sizes[i]) + " first bad -1")
        << sizes[i] << " bytes";
  EXPECT_EQ(served.Curl("/headers.php").Body, "body of none");
}

// A script that forks leaves a second process in the middle of the request, on the worker's
// channel: neither its answer nor the worker's next requests may reach another client. One
// worker, so that every request goes to the worker the script forked in.
TEST(PhpPool, AForkingScriptsAnswerReachesOnlyItsClient) {
  const auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 1);
  runner->MaxWorkers = 1;
  runner->StartEngine();
  const TServed served(runner);
  for (int round = 1; round <= 2; ++round) {
    for (const std::string name : {"alice", "bob", "carol"}) {
      const auto answer = served.Curl("/fork.php?name=" + name);
      EXPECT_EQ(answer.Status, 200) << name << " in round " << round;
      EXPECT_EQ(answer.Body, "page of " + name) << name << " in round " << round;
    }
  }
  EXPECT_EQ(served.Curl("/headers.php").Body, "body of none");
}

// One address alone runs all workers but one (the reserve of a pool of 4); its further
// requests wait. Another address's request runs at once on the reserve while the first
// address's scripts hold theirs, and a second one takes the first worker that comes free,
// before the first address's waiting requests.
TEST(PhpPool, AnotherAddressIsServedBesideOneThatHoldsAllItMay) {
  const auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 1);
  runner->MaxWorkers = 4;
  runner->StartEngine();
  ASSERT_TRUE(runner->EngineActive());
  const TServed served(runner);
  const THolds holds;
  const std::vector<std::string> hog = {"h1", "h2", "h3", "h4", "h5"};
  const auto started = [&] {
    return std::count_if(hog.begin(), hog.end(), [&](const auto& me) { return holds.Started(me); });
  };
  // One after the other: three run (and hold until told), two wait.
  std::vector<std::future<web::test::TCurlAnswer>> answers;
  for (size_t i = 0; i < hog.size(); ++i) {
    answers.push_back(served.CurlLater(holds.Target(hog[i]), "127.0.0.2"));
    if (i < 3)
      ASSERT_TRUE(holds.WaitStarted(hog[i])) << hog[i];
    else
      ASSERT_TRUE(Eventually([&] { return runner->WaitingRequests() == static_cast<int>(i - 2); }))
          << hog[i];
  }
  EXPECT_EQ(started(), 3);

  auto first = served.CurlLater(holds.Target("n1"), "127.0.0.3");
  EXPECT_TRUE(holds.WaitStarted("n1"));
  auto second = served.CurlLater(holds.Target("n2"), "127.0.0.3");
  ASSERT_TRUE(Eventually([&] { return runner->WaitingRequests() == 3; }));
  EXPECT_EQ(started(), 3);
  EXPECT_EQ(runner->WorkerPids().size(), 4u);

  holds.Go("h1");
  EXPECT_EQ(answers[0].get().Body, "done h1");
  EXPECT_TRUE(holds.WaitStarted("n2"));
  EXPECT_FALSE(holds.Started("h4"));
  EXPECT_FALSE(holds.Started("h5"));
  EXPECT_EQ(runner->WaitingRequests(), 2);

  holds.Go();
  for (size_t i = 1; i < hog.size(); ++i) EXPECT_EQ(answers[i].get().Body, "done " + hog[i]);
  EXPECT_EQ(first.get().Body, "done n1");
  EXPECT_EQ(second.get().Body, "done n2");
  EXPECT_EQ(runner->WorkerPids().size(), 4u);
}

// A flushing script whose client closed the connection, or stopped reading for longer than the
// server's write time-out, is ended at its next output as PHP ends an aborted connection's
// script (its shutdown functions run and see connection_aborted()); one that asked
// ignore_user_abort runs on. The pool serves the next request as before.
TEST(PhpPool, AScriptWhoseClientLeftEndsAsAnAbortedOne) {
  const auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 1);
  runner->StartEngine();
  const TServed served(runner, 1s);
  const web::test::TTempDir dir;
  const struct {
    const char* name;
    const char* query;
    bool stopReading;   // else the client closes after the first line
    const char* ranOn;  // what the script wrote after its loop; "" when it was ended there
  } cases[] = {
      {"closes", "", false, ""},
      {"closes, script ignores it", "&ignore=1", false, "ran on after the abort"},
      {"stops reading", "&big=1", true, ""},
  };
  int number = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string me = "case" + std::to_string(++number);
    const auto file = dir.Path() / me;
    web::test::TRawClient client(served.Port());
    ASSERT_TRUE(client.Connected());
    client.Send("GET /abort.php?dir=" + dir.Path().string() + "&me=" + me + c.query +
                " HTTP/1.1\r\nHost: t\r\n\r\n");
    if (!c.stopReading) {
      EXPECT_NE(client.ReadUntil("line 0\n", 20s).find("line 0\n"), std::string::npos);
      client.Close();
    }
    // The shutdown function's file exists, empty, before its text is written.
    const auto shutdown = std::filesystem::path(file.string() + ".shutdown");
    ASSERT_TRUE(Eventually([&] {
      return std::filesystem::exists(shutdown) && !web::test::ReadFile(shutdown).empty();
    }));
    EXPECT_EQ(web::test::ReadFile(shutdown), "aborted");
    EXPECT_EQ(std::filesystem::exists(file) ? web::test::ReadFile(file) : "", c.ranOn);
  }
  EXPECT_EQ(served.Curl("/headers.php").Body, "body of none");
}

TEST(PhpPool, AHelperThatDiesIsReapedAndReplaced) {
  TidPHPRunner runner;
  Prepare(runner, 2);
  THostEvents events;
  events.Attach(runner);
  runner.StartEngine();
  const THolds holds;
  auto inFlight = std::async(std::launch::async, [&] {
    return ErrorOf([&] { RunScript(runner, "/hold.php", Request(holds.Target("held"))); });
  });
  ASSERT_TRUE(holds.WaitStarted("held"));

  const pid_t old = runner.HostPid();
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  const auto [text, reason] = events.First();
  EXPECT_EQ(text, kLogPHPHostRestarted);
  EXPECT_EQ(reason, "signal 9");
  EXPECT_TRUE(Reaped(old));
  // The request in flight fails; the next one runs on the new helper's workers.
  EXPECT_NE(inFlight.get().find("PHP worker ended"), std::string::npos);
  EXPECT_TRUE(runner.EngineActive());
  EXPECT_NE(runner.HostPid(), old);
  EXPECT_EQ(RunScript(runner, "/headers.php", Request("/headers.php")).ContentStream.value(),
            "body of none");
  EXPECT_EQ(runner.WorkerPids().size(), 2u);
}

// A script that kills its helper, again and again: the helper is started again at once the
// first time, then, while each new one dies soon after its start, after a pause that doubles.
TEST(PhpPool, AHelperKilledAgainAndAgainComesBackAfterGrowingPauses) {
  const auto runner = std::make_shared<TidPHPRunner>();
  Prepare(*runner, 1);
  THostEvents events;
  events.Attach(*runner);
  runner->StartEngine();
  const TServed served(runner);
  const std::chrono::milliseconds pauses[] = {0s, 1s, 2s};
  for (size_t i = 0; i < std::size(pauses); ++i) {
    SCOPED_TRACE(i);
    const pid_t host = runner->HostPid();
    served.Curl("/killhost.php");  // its worker dies with the helper, sooner or later
    ASSERT_TRUE(events.WaitFor(i + 1));
    EXPECT_EQ(events.Texts()[i], kLogPHPHostRestarted);
    EXPECT_EQ(runner->LastRestartPause(), pauses[i]);
    EXPECT_TRUE(Reaped(host));
    EXPECT_TRUE(runner->EngineActive());
  }
  EXPECT_EQ(served.Curl("/headers.php").Body, "body of none");
}

TEST(PhpPool, AHelperThatCannotComeBackLeavesTheEngineOff) {
  const web::test::TTempDir dir;
  const auto host = dir.Path() / "tarvo-php-host";
  std::filesystem::copy_file(std::string(TARVO_DIST_DIR) + "/tarvo-php-host", host);
  TidPHPRunner runner;
  Prepare(runner, 1);
  runner.HostExecutable = host;
  THostEvents events;
  events.Attach(runner);
  runner.StartEngine();
  ASSERT_TRUE(runner.EngineActive());

  std::filesystem::remove(host);
  const pid_t old = runner.HostPid();
  ASSERT_EQ(::kill(old, SIGKILL), 0);
  EXPECT_EQ(events.First(), std::make_pair(std::string(kLogPHPHostLost), std::string("signal 9")));
  EXPECT_TRUE(Reaped(old));
  EXPECT_FALSE(runner.EngineActive());
  EXPECT_EQ(ErrorOf([&] { RunScript(runner, "/headers.php", Request("/headers.php")); }),
            "PHP engine not running");
}

// The HTTP server gives up on a connection thread still busy after its stop time-out; the
// runner that thread is inside must live until the call ends, whether the engine is stopped
// first (the script ends at once) or not (the script ends on its own).
TEST(PhpPool, TheRunnerOutlivesACallLeftRunningByTheServersStop) {
  for (const bool stopEngine : {false, true}) {
    SCOPED_TRACE(stopEngine ? "engine stopped by the owner" : "engine left running");
    const web::test::TTempDir app;
    ::setenv("XDG_CONFIG_HOME", (app.Path() / "config").c_str(), 1);
    std::filesystem::create_directory(app.Path() / "tarvo");
    std::filesystem::copy_file(kScripts + "/hold.php", app.Path() / "tarvo" / "hold.php");

    auto runner = std::make_shared<TidPHPRunner>();
    Prepare(*runner, 1);
    runner->StartEngine();
    const pid_t host = runner->HostPid();
    const std::weak_ptr<TidPHPRunner> watch = runner;
    THTTPServerOptions options;
    options.Settings = std::make_shared<TLiveHTTPSettings>(
        THTTPServerSettings{TDispatcherSettings{(app.Path() / "tarvo").string()}});
    options.Runner = runner;
    auto server = BuildHTTPServer(std::move(options));
    server->BindAddress = "127.0.0.1";
    server->DefaultPort = 0;
    server->StopTimeout = 1ms;  // the script outlives it
    server->SetActive(true);
    const THolds holds;
    const auto url = TServed::Url(server->BoundPort(), holds.Target("late"));
    auto answer = std::async(std::launch::async, [&] { return web::test::Curl(app.Path(), url); });
    ASSERT_TRUE(holds.WaitStarted("late"));

    server.reset();  // the connection thread is left inside the script
    if (stopEngine) runner->StopEngine();
    runner.reset();  // the owner lets go, as the window does at its end
    if (!stopEngine) {
      EXPECT_FALSE(watch.expired());  // the call still holds it
      holds.Go();
    }
    answer.get();
    EXPECT_TRUE(Eventually([&] { return watch.expired(); }));
    EXPECT_TRUE(Eventually([&] { return Reaped(host); }));
  }
}

}  // namespace
}  // namespace tarvo::web::php::test
