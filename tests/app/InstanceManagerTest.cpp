// Two real processes against each other through the single-instance guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "ProcessSupport.h"

namespace tarvo::app::test {
namespace {

class InstanceManagerTest : public ::testing::Test {
 protected:
  InstanceManagerTest() {
    char pattern[] = "/tmp/tarvo-guard-test-XXXXXX";
    dir_ = ::mkdtemp(pattern);
    env_ = {{"XDG_RUNTIME_DIR", dir_.string()}};
  }
  ~InstanceManagerTest() override { std::filesystem::remove_all(dir_); }

  TChild StartFirst() {
    TChild first({INSTANCE_PROBE}, env_);
    EXPECT_EQ(first.ReadLine().value_or("(nothing)"), "first");
    return first;
  }
  int StartSecond(std::string* output, const char* wait = "5000") {
    return RunToEnd({INSTANCE_PROBE, wait}, env_, output);
  }
  // Holds one of the guard's lock files, as a copy in that state would.
  int HoldLock(const char* name) {
    const int fd = ::open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    return fd;
  }

  std::filesystem::path dir_;
  std::map<std::string, std::string> env_;
};

TEST_F(InstanceManagerTest, SecondStartHandsOverAndEnds) {
  TChild first = StartFirst();
  std::string output;
  EXPECT_EQ(StartSecond(&output), 0);
  EXPECT_EQ(output, "handed over\n");
  EXPECT_EQ(first.ReadLine().value_or("(nothing)"), "callback");
  // A third start is handed over as well; each start calls back once.
  EXPECT_EQ(StartSecond(&output), 0);
  EXPECT_EQ(first.ReadLine().value_or("(nothing)"), "callback");
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(first.Lines(), (std::vector<std::string>{"first", "callback", "callback"}));
  // Once the first copy is gone the next start is a first copy itself.
  TChild again = StartFirst();
}

TEST_F(InstanceManagerTest, SecondStartWaitsWhileTheFirstIsStarting) {
  TChild first = StartFirst();
  // Another start is still deciding: the second start waits for it, then hands over.
  const int startup = HoldLock("tarvo-pondrel.startup.lock");
  std::thread release([startup] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ::close(startup);
  });
  std::string output;
  EXPECT_EQ(StartSecond(&output), 0);
  release.join();
  EXPECT_EQ(output, "handed over\n");
  EXPECT_EQ(first.ReadLine().value_or("(nothing)"), "callback");
}

TEST_F(InstanceManagerTest, SecondStartGivesUpAfterTheWaitWithoutSending) {
  TChild first = StartFirst();
  const int startup = HoldLock("tarvo-pondrel.startup.lock");
  std::string output;
  EXPECT_EQ(StartSecond(&output, "200"), 0);
  EXPECT_EQ(output, "handed over\n");
  ::close(startup);
  first.CloseStdin();
  EXPECT_EQ(first.Wait(), 0);
  EXPECT_EQ(first.Lines(), std::vector<std::string>{"first"});  // no callback
}

TEST_F(InstanceManagerTest, CopyThatIsEndingGivesTheSystemError) {
  // The lock is held but the channel is already gone.
  const int presence = HoldLock("tarvo-pondrel.lock");
  std::string output;
  EXPECT_EQ(StartSecond(&output), 1);
  EXPECT_EQ(output.rfind("System Error.  Code: 2.\r\n", 0), 0u) << output;
  ::close(presence);
}

}  // namespace
}  // namespace tarvo::app::test
