// The program, run without a display from a copy of the installation: PHP engine processes
// killed while scripts run, and SIGTERM (what a logout or a service stop sends; it ends the
// run as "Exit" does) while PHP scripts run, files are sent and a mail client sits in the
// middle of its message.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "Loopback.h"
#include "Program.h"

namespace tarvo::reliability {
namespace {

using namespace std::chrono_literals;

class ProgramFaultsTest : public ::testing::Test {
 protected:
  ProgramFaultsTest() {
    std::filesystem::copy(TARVO_DIST_DIR, dist_, std::filesystem::copy_options::recursive);
    WriteFile(dist_ / "tarvo" / "slow.php", "<?php usleep(1500000); echo 'slept';\n");
    WriteFile(dist_ / "tarvo" / "page.html", std::string(64 * 1024, 'p'));
    WriteFile(dist_ / "tarvo" / "quick.php", "<?php usleep(50000); echo 'done';\n");
    std::filesystem::create_directory(root_.Path() / "run");
    std::filesystem::permissions(root_.Path() / "run", std::filesystem::perms::owner_all);
    std::ofstream(dist_ / "settings.ini")
        << "[misc]\nupdates=0\n[server]\nport=" << httpPort_
        << "\n[smtp]\nactive=1\ninternalport=" << smtpPort_ << "\n";
    env_ = {{"XDG_RUNTIME_DIR", (root_.Path() / "run").string()},
            {"XDG_CONFIG_HOME", (root_.Path() / "config").string()},
            {"DISPLAY", ""},
            {"WAYLAND_DISPLAY", ""},
            {"QT_QPA_PLATFORM", ""}};
  }
  std::string ReadDist(const char* name) const {
    std::ifstream in(dist_ / name, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The PHP engine's processes: the host the program started, and the workers it forked.
  std::vector<pid_t> Workers(pid_t program) const {
    std::vector<pid_t> workers;
    for (const pid_t p : ProcessesOf(dist_ / "tarvo-php-host")) {
      std::ifstream stat("/proc/" + std::to_string(p) + "/stat");
      std::string line;
      std::getline(stat, line);
      int ppid = 0;
      const auto close = line.rfind(')');
      if (close != std::string::npos &&
          std::sscanf(line.c_str() + close + 1, " %*c %d", &ppid) == 1 && ppid != program)
        workers.push_back(p);
    }
    return workers;
  }
  std::string Listening() const { return "Pondrel listening on port " + std::to_string(httpPort_); }

  TTempDir root_;
  std::filesystem::path dist_ = root_.Path() / "dist";
  uint16_t httpPort_ = FreePort();
  uint16_t smtpPort_ = FreePort();
  std::map<std::string, std::string> env_;
};

TEST_F(ProgramFaultsTest, SigtermEndsTheRunSavesTheSettingsAndLeavesNoProcess) {
  TProgram program({(dist_ / "tarvo-pondrel").string()}, env_);
  ASSERT_TRUE(program.WaitForOutput(Listening(), 60s)) << program.Output();
  ASSERT_TRUE(
      program.WaitForOutput("SMTP server listening on port " + std::to_string(smtpPort_), 60s))
      << program.Output();

  // A mail client half-way through its message.
  TClient mail(smtpPort_);
  ASSERT_TRUE(mail.Connected());
  mail.ReadUntil("\r\n", 20s);
  for (const char* line :
       {"HELO t\r\n", "MAIL FROM:<a@localhost>\r\n", "RCPT TO:<b@example.org>\r\n", "DATA\r\n"}) {
    mail.Send(line);
    mail.ReadUntil("\r\n", 20s);
  }
  mail.Send("Subject: never finished\r\n");

  // Clients that keep asking for a slow script and a file until the program is gone.
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&, i] {
      const std::string target = i % 3 == 0 ? "/page.html" : "/slow.php";
      while (!stop) {
        TClient client(httpPort_);
        if (!client.Connected()) {
          std::this_thread::sleep_for(50ms);
          continue;
        }
        client.Send("GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
        if (client.ReadToEnd(60s).rfind("HTTP/1.1 200 ", 0) == 0) ++answered;
      }
    });
  }
  EXPECT_TRUE(test::Eventually([&] { return answered >= 4; }, 10s)) << "the load did not get going";
  const auto php = dist_ / "tarvo-php-host";
  EXPECT_FALSE(ProcessesOf(php).empty()) << "no PHP engine process while scripts run";

  program.Signal(SIGTERM);
  const auto status = program.Wait(90s);  // a failure guard, not a speed
  stop = true;
  for (auto& c : clients) c.join();
  ASSERT_TRUE(status.has_value()) << "still running 90 s after SIGTERM\n" << program.Output();
  EXPECT_EQ(*status, 0) << program.Output();
  EXPECT_FALSE(program.GroupAlive()) << "a process of the program outlived it";
  EXPECT_TRUE(ProcessesOf(php).empty()) << "an orphaned PHP engine process";
  bool closed = false;
  mail.ReadToEnd(10s, &closed);
  EXPECT_TRUE(closed) << "the mail client's connection was left open";
  EXPECT_FALSE(TClient(httpPort_).Connected());
  // Saved on the way out, as after "Exit": keys the hand-written file did not have.
  const std::string ini = ReadDist("settings.ini");
  EXPECT_NE(ini.find("preferupdate=1"), std::string::npos) << ini;
  EXPECT_NE(ini.find("internalport=" + std::to_string(smtpPort_)), std::string::npos) << ini;
}

// Each killed worker may fail the one request it was running (500); every other request is
// served, no connection goes unanswered, and the pool is whole again afterwards.
TEST_F(ProgramFaultsTest, PhpWorkersKilledUnderLoadFailOnlyTheirOwnRequests) {
  TProgram program({(dist_ / "tarvo-pondrel").string()}, env_);
  ASSERT_TRUE(program.WaitForOutput(Listening(), 60s)) << program.Output();
  const auto get = [this] {
    TClient client(httpPort_);
    client.Send("GET /quick.php HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n");
    return client.ReadToEnd(90s).substr(0, 13);
  };
  ASSERT_EQ(get(), "HTTP/1.1 200 ");
  std::vector<pid_t> initial;
  test::Eventually([&] { return !(initial = Workers(program.Pid())).empty(); }, 10s, 100ms);
  ASSERT_FALSE(initial.empty());

  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, failed{0}, other{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      while (!stop) {
        const std::string status = get();
        if (status == "HTTP/1.1 200 ")
          ++ok;
        else if (status == "HTTP/1.1 500 ")
          ++failed;
        else
          ++other;
      }
    });
  // Every kill lands while the load runs: each round waits until the clients have had further
  // answers since the last kill (or a bound passes), so the pool has come back between kills.
  const auto answers = [&] { return ok + failed + other; };
  const auto moreAnswers = [&](int count) {
    const int from = answers();
    return test::Eventually([&] { return answers() >= from + count; }, 30s);
  };
  int kills = 0;
  for (int round = 0; round < 10; ++round) {
    EXPECT_TRUE(moreAnswers(4)) << "no answers after kill " << kills;
    const auto workers = Workers(program.Pid());
    if (workers.empty()) continue;
    if (::kill(workers[round % workers.size()], SIGKILL) == 0) ++kills;
  }
  // After the last kill every client gets answers again.
  EXPECT_TRUE(moreAnswers(2 * static_cast<int>(clients.size())));
  stop = true;
  for (auto& c : clients) c.join();

  std::printf("workers killed %d; answers 200: %d, 500: %d, other or none: %d\n", kills, ok.load(),
              failed.load(), other.load());
  EXPECT_GT(kills, 0);
  EXPECT_GT(ok, 0);
  EXPECT_LE(failed, kills) << "requests failed that ran on no killed worker";
  EXPECT_EQ(other, 0) << "answers that were neither 200 nor 500, or none at all";
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(), "HTTP/1.1 200 ");
  std::size_t workers = 0;
  test::Eventually([&] { return (workers = Workers(program.Pid()).size()) >= initial.size(); },
                   10s, 100ms);
  // Extra workers forked under the load may still be there; fewer would be a fault.
  EXPECT_GE(workers, initial.size()) << "the pool did not replace its workers";
}

}  // namespace
}  // namespace tarvo::reliability
