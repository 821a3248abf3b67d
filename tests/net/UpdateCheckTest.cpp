// The update check against a real HTTP server on loopback, a port that refuses, a
// server that never answers and a name that can't resolve.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "TestProcess.h"
#include "UiRecorder.h"
#include "net/UpdateCheck.h"
#include "net/Version.h"

namespace tarvo::net::test {
namespace {

namespace fs = std::filesystem;

// A loopback TCP socket on an ephemeral port: listening (connections queue up but are
// never answered) or merely bound (connections are refused).
class TLoopbackSocket {
 public:
  explicit TLoopbackSocket(bool listening) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof address;
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&address), len) != 0 ||
        (listening && listen(fd_, 4) != 0) ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &len) != 0) {
      throw std::runtime_error("loopback socket failed");
    }
    port_ = ntohs(address.sin_port);
  }
  ~TLoopbackSocket() { close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("tarvo-update-" + std::to_string(getpid())));
    fs::create_directories(*root_ / "download");
    server_ = new TTestProcess({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1",
                                "--directory", root_->string()},
                               /*quiet=*/true);
    // "Serving HTTP on 127.0.0.1 port 40123 (http://127.0.0.1:40123/) ..."
    const std::string line = server_->ReadLine();
    const auto at = line.find(" port ");
    ASSERT_NE(at, std::string::npos) << "http.server did not start: " << line;
    address_ = "127.0.0.1:" + std::to_string(std::stoi(line.substr(at + 6)));
  }
  static void TearDownTestSuite() {
    delete server_;
    fs::remove_all(*root_);
    delete root_;
  }

  static void ServeVersion(const std::string& content) {
    std::ofstream(*root_ / "download" / "pondrelversion.txt", std::ios::binary) << content;
  }
  static void RemoveVersion() { fs::remove(*root_ / "download" / "pondrelversion.txt"); }

  std::vector<std::string> Check(bool interactive, const std::string& server,
                                 const THttpLimits& limits = {}) {
    CheckForUpdate(interactive, server, ui.Port(), limits);
    return ui.events;
  }

  TUiRecorder ui;
  static inline fs::path* root_ = nullptr;
  static inline TTestProcess* server_ = nullptr;
  static inline std::string address_;
};

std::string Question(const std::string& found) {
  return "ask: New version available | A new version of Pondrel was found.\r\n"
         "Installed: 0.6.2, found: " +
         found + ".\r\nDownload new Version?";
}

TEST_F(UpdateCheckTest, SameVersionAfterTrimming) {
  ServeVersion("0.6.2\r\n");
  EXPECT_EQ(Check(false, address_), std::vector<std::string>{});
  EXPECT_EQ(Check(true, address_),
            std::vector<std::string>{"message: Your version is the most recent."});
}

TEST_F(UpdateCheckTest, OtherVersionsAskInBothModes) {
  const struct {
    std::string content, found;
  } cases[] = {{"0.6.1", "0.6.1"},
               {"  0.6.3 \t\r\n", "0.6.3"},
               {"0.6.2a\n", "0.6.2a"},
               {"\x01"
                "0.6.2 beta\n",
                "0.6.2 beta"}};
  for (const auto& c : cases) {
    ServeVersion(c.content);
    for (bool interactive : {false, true}) {
      ui.events.clear();
      EXPECT_EQ(Check(interactive, address_), std::vector<std::string>{Question(c.found)})
          << c.content << (interactive ? " interactive" : " quiet");
    }
  }
}

TEST_F(UpdateCheckTest, YesOpensTheInstallerAndTextsAreTranslated) {
  ServeVersion("0.7.0\n");
  ui.answerYes = true;
  ui.language = "de";
  EXPECT_EQ(Check(false, address_),
            (std::vector<std::string>{
                "ask: [de] New version available | [de] A new version of Pondrel was found.\r\n"
                "[de] Installed: 0.6.2, found: 0.7.0.\r\n[de] Download new Version?",
                "open: http://" + address_ + "/download/setupPondrel.exe"}));
}

TEST_F(UpdateCheckTest, HttpErrorIsLoggedOnly) {
  RemoveVersion();
  for (bool interactive : {false, true}) {
    ui.events.clear();
    const auto events = Check(interactive, address_);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].rfind("log: Updatecheck: HTTP/1.", 0), 0u) << events[0];
    EXPECT_NE(events[0].find(" 404 "), std::string::npos) << events[0];
  }
}

TEST_F(UpdateCheckTest, SocketErrors) {
  TLoopbackSocket refusing(false);
  TLoopbackSocket silent(true);
  const THttpLimits shortWait{std::chrono::seconds(2), std::chrono::seconds(2), 4096};
  const struct {
    std::string server, interactiveBox, logLine;
  } cases[] = {
      {refusing.Address(), "message: Connection refused", "log: Updatecheck: Connection refused"},
      {silent.Address(), "message: Connection timed out", "log: Updatecheck: Connection timed out"},
      {"tarvo-update.invalid:8080",
       "error: Updatecheck failed. Error connecting to tarvo-update.invalid",
       "log: Updatecheck failed. Error connecting to tarvo-update.invalid"},
  };
  for (const auto& c : cases) {
    ui.events.clear();
    EXPECT_EQ(Check(true, c.server, shortWait),
              (std::vector<std::string>{c.interactiveBox, c.logLine}));
    ui.events.clear();
    EXPECT_EQ(Check(false, c.server, shortWait), std::vector<std::string>{c.logLine});
  }
}

TEST(UpdateCheckTexts, TrimAndAddresses) {
  EXPECT_EQ(TrimVersionText(" \t\r\n0.6.2 \x7f\n\x1f"), "0.6.2 \x7f");
  EXPECT_EQ(InstallerAddress("update.example"), "http://update.example/download/setupPondrel.exe");
  EXPECT_EQ(ParseHttpServer("[::1]:8081").Host, "::1");
  EXPECT_EQ(ParseHttpServer("[::1]:8081").Port, 8081);
  EXPECT_EQ(ParseHttpServer("update.example").Port, 80);
  for (const char* bad : {"", ":80", "host:", "host:0", "host:65536", "host:8o", "[::1"}) {
    EXPECT_THROW(ParseHttpServer(bad), std::invalid_argument) << bad;
  }
  EXPECT_STREQ(kPondrelVersion, "0.6.2");
}

}  // namespace
}  // namespace tarvo::net::test
