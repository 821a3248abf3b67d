// Two real processes against each other through the single-instance guard.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "ProcessSupport.h"
#include "TempDir.h"
#include "Waiting.h"

namespace tarvo::app::test {
namespace {

// Whether process `pid` sleeps with `file` open.
bool SleepsWithOpen(pid_t pid, const std::filesystem::path& file) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  bool open = false;
  for (const auto& fd : std::filesystem::directory_iterator(proc + "/fd", ec))
    open = open || std::filesystem::read_symlink(fd.path(), ec) == file;
  std::ifstream stat(proc + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(") ");  // the state follows the command's name in brackets
  return open && end != std::string::npos && line.compare(end + 2, 1, "S") == 0;
}

class InstanceManagerTest : public ::testing::Test {
 protected:
  InstanceManagerTest() {
    env_ = {{"XDG_RUNTIME_DIR", dir_.string()}};
  }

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

  tarvo::test::TTempDir folder_{"tarvo-guard-test"};
  std::filesystem::path dir_ = folder_.Path();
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
  const std::filesystem::path lock = dir_ / "tarvo-pondrel.startup.lock";
  const int startup = HoldLock(lock.filename().c_str());
  TChild second({INSTANCE_PROBE, "10000"}, env_);
  // Let go only once the second start has the lock file open and sleeps: it found the lock
  // taken and is waiting.
  EXPECT_TRUE(tarvo::test::Eventually([&] { return SleepsWithOpen(second.Pid(), lock); }));
  ::close(startup);
  EXPECT_EQ(second.ReadLine().value_or("(nothing)"), "handed over");
  EXPECT_EQ(second.Wait(), 0);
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
