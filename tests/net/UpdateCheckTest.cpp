// The update check against a real HTTP server on loopback, a port that refuses, a listener
// that drops the connection request and a server that never answers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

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
  // Without listen, the kernel refuses connections to the bound port. With it, the kernel
  // completes the handshake although nobody accepts, so a client connects and then waits for an
  // answer that never comes. Port 0 in the zeroed address lets the kernel choose, and getsockname
  // reads the choice back.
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
  ~TLoopbackSocket() {
    close(fd_);
    // Only a socket made by Unreachable has a filler; elsewhere it stays -1.
    if (filler_ >= 0) close(filler_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A listener whose queue of connections waiting to be accepted is full: the kernel drops
  // further connection requests unanswered (tcp_conn_request), so connecting times out as
  // toward a machine that is not there.
  static std::unique_ptr<TLoopbackSocket> Unreachable() {
    // Made without listening, so that the queue length can be set to 0 here instead of the
    // constructor's 4. On Linux such a queue still holds one connection, which the filler takes
    // up.
    auto socket = std::make_unique<TLoopbackSocket>(false);
    if (listen(socket->fd_, 0) != 0) throw std::runtime_error("listen failed");
    socket->filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // port_ is kept in host byte order and has to be turned back for the address.
    address.sin_port = htons(socket->port_);
    // Succeeds without an accept, since the kernel finishes the handshake by itself. From then on
    // the queue is full.
    if (connect(socket->filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
      throw std::runtime_error("filling connection failed");
    return socket;
  }

 private:
  int fd_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

class UpdateCheckTest : public ::testing::Test {
 protected:
  // One directory and one server serve the whole suite, so tests share the version file and must
  // set or remove it themselves. The process id in the name keeps parallel runs apart.
  static void SetUpTestSuite() {
    root_ = new fs::path(fs::temp_directory_path() / ("tarvo-update-" + std::to_string(getpid())));
    fs::create_directories(*root_ / "download");
    // Port 0 lets the server pick a free port, which it tells only in its start line. Without -u
    // that line would stay in Python's buffer, as its output is a pipe, and ReadLine would time
    // out.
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
    // Deleting the object ends the process and waits for it, so the directory is removed only once
    // nothing serves from it.
    delete server_;
    fs::remove_all(*root_);
    delete root_;
  }

  static void ServeVersion(const std::string& content) {
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // next check asks for it. Binary mode keeps the line ends exactly as the case gives them.
    std::ofstream(*root_ / "download" / "pondrelversion.txt", std::ios::binary) << content;
  }
  static void RemoveVersion() { fs::remove(*root_ / "download" / "pondrelversion.txt"); }

  // Returns everything recorded so far, not just this check's events. A test that checks more than
  // once clears ui.events in between.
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

// Builds the whole expected event: the caption, a bar, then the three lines of the question.
std::string Question(const std::string& found) {
  return "ask: New version available | A new version of Pondrel was found.\r\n"
         "Installed: 0.6.2, found: " +
         found + ".\r\nDownload new Version?";
}

std::string Failure(const std::string& server, const std::string& message) {
  return "Could not check for a new version at http://" + server +
         "/download/pondrelversion.txt: " + message;
}

TEST_F(UpdateCheckTest, AnswersOfTheServer) {
  const std::string notAVersion = Failure(address_, "the answer is not a version number");
  const struct {
    std::string content;
    // A newer version raises the same question either way. The modes differ in the rest: "most
    // recent" is told only interactively, and a failure is always logged but gets an error box,
    // ahead of the log line, only interactively.
    std::vector<std::string> quiet, interactive;
  } cases[] = {
      // The same version, written alike or not, and older ones: nothing to offer.
      {"0.6.2\r\n", {}, {"message: Your version is the most recent."}},
      {"0.6.2.0", {}, {"message: Your version is the most recent."}},
      {"00.06.002", {}, {"message: Your version is the most recent."}},
      {"0.6.1", {}, {"message: Your version is the most recent."}},
      {"0.5.99", {}, {"message: Your version is the most recent."}},
      // Newer ones, compared as numbers part by part (10 > 2), trimmed for the question.
      {"0.6.10", {Question("0.6.10")}, {Question("0.6.10")}},
      {"  0.6.3 \t\r\n", {Question("0.6.3")}, {Question("0.6.3")}},
      {"0.7", {Question("0.7")}, {Question("0.7")}},
      {"1", {Question("1")}, {Question("1")}},
      // Anything else is no version: never offered, never shown.
      {"0.6.2a\n", {"log: " + notAVersion}, {"error: " + notAVersion, "log: " + notAVersion}},
      {"0.6.3 beta", {"log: " + notAVersion}, {"error: " + notAVersion, "log: " + notAVersion}},
      {"", {"log: " + notAVersion}, {"error: " + notAVersion, "log: " + notAVersion}},
      {"<html><body>Please log in to the hotel network</body></html>",
       {"log: " + notAVersion},
       {"error: " + notAVersion, "log: " + notAVersion}},
  };
  for (const auto& c : cases) {
    ServeVersion(c.content);
    for (bool interactive : {false, true}) {
      ui.events.clear();
      EXPECT_EQ(Check(interactive, address_), interactive ? c.interactive : c.quiet)
          << c.content << (interactive ? " interactive" : " quiet");
    }
  }
}

TEST_F(UpdateCheckTest, YesOpensTheDownloadPageAndTextsAreTranslated) {
  ServeVersion("0.7.0\n");
  ui.answerYes = true;
  ui.language = "de";
  // Even a quiet check asks, and a yes opens the download directory, not the version file. The
  // three marks show that the question's lines are translated one by one.
  EXPECT_EQ(Check(false, address_),
            (std::vector<std::string>{
                "ask: [de] New version available | [de] A new version of Pondrel was found.\r\n"
                "[de] Installed: 0.6.2, found: 0.7.0.\r\n[de] Download new Version?",
                "open: http://" + address_ + "/download/"}));
  ServeVersion("<html>");
  ui.events.clear();
  // Two marks in one text: the sentence and the reason after the colon are translated separately,
  // while the address between them stays as it is.
  EXPECT_EQ(Check(true, address_),
            (std::vector<std::string>{
                "error: [de] Could not check for a new version at http://" + address_ +
                    "/download/pondrelversion.txt: [de] the answer is not a version number",
                "log: [de] Could not check for a new version at http://" + address_ +
                    "/download/pondrelversion.txt: [de] the answer is not a version number"}));
}

TEST_F(UpdateCheckTest, FailuresSayWhatWasTried) {
  // An earlier test may have left a version file, and the first case needs the server to answer
  // 404.
  RemoveVersion();
  TLoopbackSocket refusing(false);
  TLoopbackSocket silent(true);
  const auto unreachable = TLoopbackSocket::Unreachable();
  // The 2 s reappear in the text expected for the silent server, so the two have to change
  // together.
  const THttpLimits shortWait{std::chrono::seconds(2), std::chrono::seconds(2), 4096};
  // Each server fails at a different stage: an HTTP error status, a refused connection, a
  // connection never answered, and an accepted one without a reply.
  const struct {
    std::string server, message;
  } cases[] = {
      {address_, "HTTP/1.0 404 File not found"},
      {refusing.Address(), "Connection refused"},
      {unreachable->Address(), "Connection timed out"},
      // Connected, and never a word: told apart from a server that can't be reached.
      {silent.Address(), "no answer within 2 s"},
  };
  for (const auto& c : cases) {
    const std::string text = Failure(c.server, c.message);
    ui.events.clear();
    EXPECT_EQ(Check(true, c.server, shortWait),
              (std::vector<std::string>{"error: " + text, "log: " + text}));
    ui.events.clear();
    EXPECT_EQ(Check(false, c.server, shortWait), std::vector<std::string>{"log: " + text});
  }
}

// Reports handed to the test's own thread, as the window's event loop would get them.
class TPostQueue {
 public:
  // The returned function may be called from another thread, hence the lock. It holds a pointer to
  // this queue, so the queue has to outlive the checker that uses it.
  TUpdateChecker::TPost Post() {
    return [this](std::function<void()> report) {
      std::lock_guard lock(mutex_);
      reports_.push_back(std::move(report));
      posted_.notify_all();
    };
  }
  // Waits (bounded) until a report is posted.
  bool WaitPosted(std::chrono::seconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a report posted earlier returns at once, and a
    // spurious wake-up doesn't count as one. False means the limit ran out.
    return posted_.wait_for(lock, limit, [this] { return !reports_.empty(); });
  }
  void RunAll() {
    std::vector<std::function<void()>> reports;
    {
      std::lock_guard lock(mutex_);
      // Takes the reports out under the lock and runs them after releasing it. Running them inside
      // would deadlock if a report posted another, as the mutex isn't recursive.
      reports.swap(reports_);
    }
    for (auto& report : reports) report();
  }
  bool RunPosted() {
    // Nothing is run when no report came in time, and the caller's ASSERT_TRUE then ends the test.
    if (!WaitPosted()) return false;
    RunAll();
    return true;
  }
  std::size_t Pending() {
    std::lock_guard lock(mutex_);
    return reports_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable posted_;
  std::vector<std::function<void()>> reports_;
};

TEST_F(UpdateCheckTest, CheckerFetchesOnItsOwnThreadAndReportsOnTheCallers) {
  ServeVersion("0.9\n");
  TPostQueue queue;
  const auto caller = std::this_thread::get_id();
  std::vector<bool> onCaller;
  // A copy of the recorder's port with one callback replaced. It writes the same event text as the
  // original, so Question still matches, and also notes whether it runs on the test's thread.
  TUiPort port = ui.Port();
  port.AskYesNo = [&](const std::string& text, const std::string& caption) {
    onCaller.push_back(std::this_thread::get_id() == caller);
    ui.events.push_back("ask: " + caption + " | " + text);
    return false;
  };
  // Declared after the queue, so it is destroyed first, while the queue it posts to still exists.
  TUpdateChecker checker(queue.Post());
  checker.Start(false, address_, port);
  // The report runs inside this call, on the test's thread. That is why onCaller holds a single
  // true.
  ASSERT_TRUE(queue.RunPosted());
  EXPECT_EQ(ui.events, std::vector<std::string>{Question("0.9")});
  EXPECT_EQ(onCaller, std::vector<bool>{true});

  // A second check once the first has reported asks the server again.
  ServeVersion("0.6.2");
  ui.events.clear();
  checker.Start(true, address_, port);
  ASSERT_TRUE(queue.RunPosted());
  EXPECT_EQ(ui.events, std::vector<std::string>{"message: Your version is the most recent."});
}

TEST_F(UpdateCheckTest, ButtonDuringAQuietCheckMakesItReportInteractively) {
  TLoopbackSocket silent(true);
  const THttpLimits shortWait{std::chrono::seconds(2), std::chrono::seconds(2), 4096};
  TPostQueue queue;
  TUpdateChecker checker(queue.Post());
  checker.Start(false, silent.Address(), ui.Port(), shortWait);
  // Comes while the first fetch is still waiting for the silent server. It starts no second check
  // but turns the running one interactive, which the error box below shows: a quiet failure would
  // only be logged.
  checker.Start(true, silent.Address(), ui.Port(), shortWait);
  ASSERT_TRUE(queue.RunPosted());
  const std::string text = Failure(silent.Address(), "no answer within 2 s");
  EXPECT_EQ(ui.events, (std::vector<std::string>{"error: " + text, "log: " + text}));
  EXPECT_EQ(queue.Pending(), 0u);  // one check, one report
}

TEST_F(UpdateCheckTest, CheckerGoneBeforeTheAnswerReportsNothing) {
  TLoopbackSocket silent(true);
  TPostQueue queue;
  {
    // Limits far beyond any test's patience: only the stop ends the fetch.
    const THttpLimits longWait{std::chrono::hours(1), std::chrono::hours(1), 4096};
    TUpdateChecker checker(queue.Post());
    // The block ends right after the start, so the destructor has to break off the fetch. If it
    // waited for the limits instead, the test would hang for up to an hour.
    checker.Start(true, silent.Address(), ui.Port(), longWait);
  }
  EXPECT_EQ(queue.Pending(), 0u);

  // A report posted but not yet run when the checker goes does nothing.
  ServeVersion("0.9");
  {
    TUpdateChecker checker(queue.Post());
    checker.Start(true, address_, ui.Port());
    // Waits without running the report, so it is still in the queue when the checker is destroyed.
    ASSERT_TRUE(queue.WaitPosted());
  }
  // The leftover report is called after its checker is gone. It must notice that by itself, for
  // the queue runs whatever it holds.
  queue.RunAll();
  EXPECT_EQ(ui.events, std::vector<std::string>{});
}

TEST(UpdateCheckTexts, VersionsAndAddresses) {
  // Blanks and control characters up to 0x1F are cut from both ends. 0x7F isn't among them, so
  // cutting stops there and the blank before it stays.
  EXPECT_EQ(TrimVersionText(" \t\r\n0.6.2 \x7f\n\x1f"), "0.6.2 \x7f");
  EXPECT_EQ(DownloadPageAddress("update.example"), "http://update.example/download/");
  EXPECT_EQ(VersionFileAddress("127.0.0.1:8000"),
            "http://127.0.0.1:8000/download/pondrelversion.txt");
  // A part may have leading zeros and up to nine digits, which always fits in 32 bits. Ten digits
  // are refused below, and so are fifteen parts, while eleven pass.
  for (const char* good : {"0", "0.6.2", "10.0.0.1", "000000001.2", "1.2.3.4.5.6.7.8.9.10.11"})
    EXPECT_TRUE(LooksLikeVersion(good)) << good;
  // Surrounding blanks and line ends are refused too, so a server's answer has to go through
  // TrimVersionText first.
  for (const char* bad : {"", ".", "1.", ".1", "1..2", "v1.2", "1.2-rc1", "1,2", " 1", "1 ",
                          "1234567890", "1.2.3.4.5.6.7.8.9.10.11.12.13.14.15", "0.6.2\n"})
    EXPECT_FALSE(LooksLikeVersion(bad)) << bad;
  const struct {
    const char *a, *b;
    int order;
  } orders[] = {{"0.6.2", "0.6.2", 0},   {"0.6.10", "0.6.2", 1}, {"0.6.2", "0.6.10", -1},
                {"0.7", "0.6.2", 1},     {"1", "0.99.99", 1},    {"0.6", "0.6.0.0", 0},
                {"0.6.0.1", "0.6", 1},   {"007", "7", 0},        {"0.10", "0.9", 1},
                {"999999999", "1000", 1}};
  for (const auto& o : orders) EXPECT_EQ(CompareVersions(o.a, o.b), o.order) << o.a << " " << o.b;
  EXPECT_EQ(ParseHttpServer("[::1]:8081").Host, "::1");
  EXPECT_EQ(ParseHttpServer("[::1]:8081").Port, 8081);
  // Without a second argument the default port is 80.
  EXPECT_EQ(ParseHttpServer("update.example").Port, 80);
  // A colon must be followed by a whole number from 1 to 65535. "host:8o" fails on its letter
  // instead of being read as port 8.
  for (const char* bad : {"", ":80", "host:", "host:0", "host:65536", "host:8o", "[::1"}) {
    EXPECT_THROW(ParseHttpServer(bad), std::invalid_argument) << bad;
  }
  // The expected texts and the version table above are written for this number. Raising the
  // constant means adjusting them as well.
  EXPECT_STREQ(kPondrelVersion, "0.6.2");
}

}  // namespace
}  // namespace tarvo::net::test
