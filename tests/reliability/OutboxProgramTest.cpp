// The installed program killed outright (SIGKILL: no shutdown at all) while a message waits
// in its outbox: the next start sends it, once. The mail server is the aiosmtpd sink of the
// mail tests on a loopback address of this process, port 25 (the relay's only port).
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "Program.h"
#include "TestPeers.h"  // tests/mail

namespace tarvo::reliability {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace mt = tarvo::mail::test;

std::size_t WaitingFiles(const fs::path& outbox) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(outbox))
    if (e.is_regular_file()) ++n;
  return n;
}

TEST(OutboxProgramTest, MessageQueuedBeforeAKillIsSentAfterTheRestartOnce) {
  mt::TTempDir root;
  const fs::path dist = root.Path() / "dist";
  fs::copy(TARVO_DIST_DIR, dist, fs::copy_options::recursive);
  fs::remove_all(dist / "outbox");  // whatever a run of the installation itself left
  const std::string external = mt::Loopback(32);
  // Busy once (421), then taking mail.
  mt::TSmtpSink sink(external, 25, {"--refuse", "421", "--refuse-first", "1"});
  const int httpPort = mt::FreePort(), smtpPort = mt::FreePort();
  std::ofstream(dist / "settings.ini")
      << "[misc]\nupdates=0\n[server]\nport=" << httpPort
      << "\n[smtp]\nactive=1\ninternalport=" << smtpPort << "\nhost=" << external << "\n";
  fs::create_directory(root.Path() / "run");
  fs::permissions(root.Path() / "run", fs::perms::owner_all);
  const std::map<std::string, std::string> env = {
      {"XDG_RUNTIME_DIR", (root.Path() / "run").string()},
      {"XDG_CONFIG_HOME", (root.Path() / "config").string()},
      {"DISPLAY", ""},
      {"WAYLAND_DISPLAY", ""},
      {"QT_QPA_PLATFORM", ""}};
  const std::string listening = "SMTP server listening on port " + std::to_string(smtpPort);

  {
    TProgram program({(dist / "tarvo-pondrel").string()}, env);
    ASSERT_TRUE(program.WaitForOutput(listening, 60s)) << program.Output();
    std::string reply;
    mt::Run({"swaks", "--server", "127.0.0.1", "--port", std::to_string(smtpPort), "--timeout",
             "60", "--from", "a@x.test", "--to", "b@a.test"},
            "", reply);
    ASSERT_NE(reply.find("<-  250 2.0.0 Queued for later delivery"), std::string::npos) << reply;
    // The next try is a minute away: the kill comes between queueing and sending.
    program.Signal(SIGKILL);
    ASSERT_TRUE(program.Wait(60s).has_value());
    EXPECT_TRUE(sink.Messages().empty());
    EXPECT_EQ(WaitingFiles(dist / "outbox"), 1u);
  }

  TProgram again({(dist / "tarvo-pondrel").string()}, env);
  EXPECT_TRUE(again.WaitForOutput("Mail to a.test sent after 2 attempts", 120s)) << again.Output();
  EXPECT_EQ(WaitingFiles(dist / "outbox"), 0u);
  again.Signal(SIGTERM);
  EXPECT_TRUE(again.Wait(90s).has_value()) << again.Output();
  const auto messages = sink.Messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].Recipients, std::vector<std::string>{"b@a.test"});
}

}  // namespace
}  // namespace tarvo::reliability
