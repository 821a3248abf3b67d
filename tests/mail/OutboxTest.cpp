// The outbox: messages that could not go out for the time being are kept on disk, the script
// is told they are safe, and the retry worker sends them later, each recipient once. The
// receiver, the relay and the worker are real; the far side is the aiosmtpd sink on loopback.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

#include "TestPeers.h"
#include "Waiting.h"
#include "mail/Outbox.h"
#include "mail/OutboxWorker.h"
#include "mail/SmtpHandlers.h"

namespace tarvo::mail {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::vector<fs::path> Files(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  return files;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

unsigned Mode(const fs::path& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 07777;
}

// The retry schedule, walked through with a clock the test sets: every try fails for the time
// being until the two days are up.
TEST(OutboxScheduleTest, TriesAfterOneTwoFourMinutesAtMostHourlyForTwoDays) {
  test::TTempDir dir;
  TOutbox outbox(dir.Path() / "outbox", 1 << 20);
  const TWallClock::time_point t0 = TWallClock::time_point(std::chrono::hours(24 * 20000));
  TWallClock::time_point now = t0;
  std::vector<long> tries;  // minutes after queueing
  std::vector<std::string> log;
  TOutboxWorker worker(
      outbox,
      [&](const std::string&, const TRelayEnvelope& envelope, TCancel*) {
        tries.push_back(std::chrono::duration_cast<std::chrono::minutes>(now - t0).count());
        TRelayOutcome out;
        out.Deferred = envelope.Recipients;
        out.DeferReason = "SMTP server s.test answered 421 busy";
        return out;
      },
      std::chrono::hours(48),
      [&](std::string text, std::vector<std::string> args) {
        for (const auto& a : args) text += " | " + a;
        log.push_back(text);
      },
      {}, [&] { return now; });

  // The first try was the receiver's own.
  TRelayOutcome first;
  first.Sender = "a@x.test";
  first.Deferred = {"b@a.test"};
  first.DeferReason = "SMTP server s.test answered 421 busy";
  TOutboxEntry entry = worker.FirstEntry(first);
  outbox.Add(entry, "From: a@x.test\r\nTo: b@a.test\r\n\r\nbody\r\n");

  // Walk the clock from due time to due time; a pass a second early tries nothing.
  for (int guard = 0; guard < 200; ++guard) {
    const std::optional<TWallClock::time_point> next = worker.RunDue();
    if (!next) break;
    now = *next - 1s;
    ASSERT_EQ(worker.RunDue(), next);
    now = *next;
  }
  const struct {
    std::size_t Attempt;  // 2: the first retry
    long Minutes;
  } table[] = {{2, 1},   {3, 3},   {4, 7},    {5, 15},    {6, 31},    {7, 63},
               {8, 123}, {9, 183}, {10, 243}, {52, 2763}, {53, 2823}, {54, 2880}};
  ASSERT_EQ(tries.size(), 53u);  // 54 attempts with the receiver's own
  for (const auto& row : table) EXPECT_EQ(tries.at(row.Attempt - 2), row.Minutes) << row.Attempt;

  EXPECT_TRUE(outbox.Waiting().empty());
  const auto failed = Files(outbox.Folder() / TOutbox::kFailedFolder);
  ASSERT_EQ(failed.size(), 1u);
  std::string data;
  const TOutboxEntry given = ParseOutboxFile(ReadFile(failed[0]), &data);
  EXPECT_EQ(given.Attempts, 54);
  EXPECT_EQ(given.LastError, "SMTP server s.test answered 421 busy");
  EXPECT_EQ(data, "From: a@x.test\r\nTo: b@a.test\r\n\r\nbody\r\n");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(),
            std::string(kLogGivenUp) + " | a.test | 54 | SMTP server s.test answered 421 busy");
  EXPECT_EQ(log.front(),
            std::string(kLogQueued) + " | a.test | SMTP server s.test answered 421 busy");
}

// A receiver with an outbox and its worker, relaying through the sink as the external server.
class OutboxTest : public ::testing::Test {
 protected:
  ~OutboxTest() override {
    server_.reset();
    worker_.reset();
  }

  void Start(std::uint64_t maxBytes = 1 << 20, std::function<void(std::size_t)> waiting = {}) {
    outbox_.emplace(dir_.Path() / "outbox", maxBytes);
    TRelayConfig config;
    config.SMTPHost = external_;
    const TRelayPorts ports{smtpPort_, test::FreePort(true)};
    auto log = [this](std::string text, std::vector<std::string> args) {
      for (const auto& a : args) text += " | " + a;
      std::lock_guard lock(mutex_);
      log_.push_back(text);
    };
    // The worker's passes run on the test's thread (Retry), one at a time.
    worker_ =
        std::make_unique<TOutboxWorker>(*outbox_, RelayDeliver([config] { return config; }, ports),
                                        std::chrono::hours(48), log, std::move(waiting));
    handlers_.emplace([config] { return config; }, log, ports);
    handlers_->KeepInOutbox(&*outbox_, worker_.get());
    StartSMTPServer(server_, 0, handlers_->Events());
  }

  // Submits a message with swaks; returns swaks's transcript.
  std::string Submit(const std::string& to = "b@a.test") {
    std::string output;
    test::Run({"swaks", "--server", "127.0.0.1", "--port", std::to_string(server_->Port()),
               "--timeout", "60", "--from", "a@x.test", "--to", to, "--data",
               "From: a@x.test\r\nTo: " + to + "\r\nSubject: later\r\n\r\nkept for later\r\n"},
              "", output);
    return output;
  }

  // One pass that tries every waiting message, as "Send now" asks; returns how many wait.
  std::size_t Retry() {
    worker_->RunDue(true);
    return outbox_->Count();
  }

  std::vector<std::string> Log() {
    std::lock_guard lock(mutex_);
    return log_;
  }

  fs::path Folder() const { return dir_.Path() / "outbox"; }

  const int smtpPort_ = test::FreePort();
  const std::string external_ = test::Loopback(30);
  test::TTempDir dir_;
  std::mutex mutex_;
  std::vector<std::string> log_;
  std::optional<TOutbox> outbox_;
  std::unique_ptr<TOutboxWorker> worker_;
  std::optional<TSMTPHandlers> handlers_;
  std::unique_ptr<TIdSMTPServer> server_;
};

TEST_F(OutboxTest, BusyServerGetsTheMessageLaterAndOnlyOnce) {
  test::TSmtpSink sink(external_, smtpPort_, {"--refuse", "421", "--refuse-first", "1"});
  Start();
  const std::string reply = Submit();
  EXPECT_NE(reply.find("<-  250 2.0.0 Queued for later delivery"), std::string::npos) << reply;
  EXPECT_TRUE(sink.Messages().empty());

  // On disk, for this user only, with its envelope.
  const auto files = Files(Folder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(Mode(Folder()), 0700u);
  EXPECT_EQ(Mode(files[0]), 0600u);
  const TOutboxEntry entry = ParseOutboxFile(ReadFile(files[0]), nullptr);
  EXPECT_EQ(entry.Sender, "a@x.test");
  EXPECT_EQ(entry.Recipients, std::vector<std::string>{"b@a.test"});
  EXPECT_EQ(entry.Attempts, 1);
  EXPECT_NE(entry.LastError.find("421"), std::string::npos) << entry.LastError;

  EXPECT_EQ(Retry(), 0u);
  EXPECT_EQ(Retry(), 0u);  // nothing is left to send a second time
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"b@a.test"});
  EXPECT_NE(messages[0].Data.find("kept for later"), std::string::npos);
  EXPECT_TRUE(Files(Folder()).empty());
  const auto log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(
      log[0].rfind(
          std::string(kLogQueued) + " | a.test | SMTP server " + external_ + " answered 421", 0),
      0u)
      << log[0];
  EXPECT_EQ(log[1], std::string(kLogSentAfter) + " | a.test | 2");
}

TEST_F(OutboxTest, ServerDownAtFirstGetsTheMessageWhenItComesUp) {
  Start();
  const std::string reply = Submit();
  EXPECT_NE(reply.find("<-  250 2.0.0 Queued for later delivery"), std::string::npos) << reply;
  EXPECT_EQ(Retry(), 1u);  // still down: it waits on
  test::TSmtpSink sink(external_, smtpPort_);
  EXPECT_EQ(Retry(), 0u);
  EXPECT_EQ(sink.Messages().size(), 1u);
  EXPECT_EQ(Log().back(), std::string(kLogSentAfter) + " | a.test | 3");
}

// The worker on its own thread, as the program runs it: a new message is counted, and "Send
// now" sends at once instead of a minute later.
TEST_F(OutboxTest, WorkerThreadCountsAndSendsAtOnceWhenAsked) {
  std::mutex mutex;
  std::vector<std::size_t> counts;
  auto last = [&] {
    std::lock_guard lock(mutex);
    return counts.empty() ? std::size_t(99) : counts.back();
  };
  Start(1 << 20, [&](std::size_t waiting) {
    std::lock_guard lock(mutex);
    counts.push_back(waiting);
  });
  worker_->Start();
  const std::string reply = Submit();
  EXPECT_NE(reply.find("<-  250 2.0.0 Queued for later delivery"), std::string::npos) << reply;
  auto wait = [](const std::function<bool()>& done) { return tarvo::test::Eventually(done, 60s); };
  EXPECT_TRUE(wait([&] { return last() == 1; })) << last();
  test::TSmtpSink sink(external_, smtpPort_);
  worker_->RetryNow();
  EXPECT_TRUE(wait([&] { return sink.Messages().size() == 1 && last() == 0; })) << last();
  EXPECT_EQ(Log().back(), std::string(kLogSentAfter) + " | a.test | 2");
}

TEST_F(OutboxTest, RefusalIsAnsweredAndNotKept) {
  test::TSmtpSink sink(external_, smtpPort_, {"--refuse", "550"});
  Start();
  const std::string reply = Submit();
  EXPECT_NE(reply.find("<** 554 5.0.0 Mail not sent: SMTP server " + external_ + " answered 550"),
            std::string::npos)
      << reply;
  EXPECT_TRUE(Files(Folder()).empty());
  EXPECT_EQ(Log(), std::vector<std::string>{std::string(kLogRefused) + " | a.test | SMTP server " +
                                            external_ + " answered 550 refused by test sink"});
}

TEST_F(OutboxTest, OnlyTheRecipientThatFailedIsTriedAgain) {
  test::TSmtpSink sink(external_, smtpPort_,
                       {"--refuse", "451", "--refuse-rcpt", "c@c.test", "--refuse-first", "1"});
  Start();
  const std::string reply = Submit("b@a.test, c@c.test, d@d.test");
  EXPECT_NE(reply.find("<-  250 2.0.0 Queued for later delivery"), std::string::npos) << reply;
  auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Recipients, (std::vector<std::string>{"b@a.test", "d@d.test"}));
  const auto files = Files(Folder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ParseOutboxFile(ReadFile(files[0]), nullptr).Recipients,
            std::vector<std::string>{"c@c.test"});

  EXPECT_EQ(Retry(), 0u);
  messages = sink.Messages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[1].Recipients, std::vector<std::string>{"c@c.test"});
  EXPECT_EQ(Log(), (std::vector<std::string>{
                       std::string(kLogSentExternal) + " | a.test, d.test | " + external_,
                       std::string(kLogQueued) + " | c.test | SMTP server " + external_ +
                           " answered 451 refused by test sink",
                       std::string(kLogSentAfter) + " | c.test | 2"}));
}

TEST_F(OutboxTest, FullOutboxAnswers452AndKeepsNothing) {
  Start(64);  // smaller than any message with its envelope
  const std::string reply = Submit();
  EXPECT_NE(reply.find("<** 452 4.3.1 Mail not sent: "), std::string::npos) << reply;
  EXPECT_NE(reply.find("the outbox is full"), std::string::npos) << reply;
  EXPECT_TRUE(Files(Folder()).empty());
}

// What was given up counts toward the bound, and goes once it has been kept as long as a
// message may wait.
TEST(OutboxFailedTest, CountsTowardTheBoundAndIsPrunedAfterItsTime) {
  test::TTempDir dir;
  TOutbox outbox(dir.Path() / "outbox", 4096);
  TOutboxEntry entry;
  entry.Sender = "a@example.com";
  entry.Recipients = {"b@example.com"};
  entry.Queued = entry.NextAttempt = TWallClock::now();
  outbox.Add(entry, std::string(1000, 'x'));
  outbox.GiveUp(entry, std::string(1000, 'x'));
  TOutboxEntry old = entry;
  outbox.Add(old, std::string(2500, 'y'));
  outbox.GiveUp(old, std::string(2500, 'y'));
  EXPECT_EQ(outbox.Count(), 0u);
  // Nothing waits, but what failed fills the bound.
  TOutboxEntry next = entry;
  EXPECT_THROW(outbox.Add(next, std::string(1000, 'z')), EOutboxFull);

  const auto failed = dir.Path() / "outbox" / TOutbox::kFailedFolder;
  const auto daysAgo = std::filesystem::file_time_type::clock::now() - std::chrono::hours(72);
  std::filesystem::last_write_time(failed / old.Id, daysAgo);
  EXPECT_EQ(outbox.PruneFailed(TWallClock::now() - std::chrono::hours(48)), 1u);
  EXPECT_FALSE(std::filesystem::exists(failed / old.Id));
  EXPECT_TRUE(std::filesystem::exists(failed / entry.Id));
  EXPECT_NO_THROW(outbox.Add(next, std::string(1000, 'z')));
}

}  // namespace
}  // namespace tarvo::mail
