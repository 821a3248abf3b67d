// The main window's start-up, server controller and shutdown, driven through the real window.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <QTimer>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "AppTestSupport.h"
#include "ProcessSupport.h"
#include "Waiting.h"
#include "app/LogView.h"

namespace tarvo::app::test {
namespace {

using ::testing::ElementsAre;

class MainWindowTest : public ::testing::Test, public TAppFixture {};

TEST_F(MainWindowTest, StartUpRunsItsStepsInOrderAndLogsThem) {
  WriteSettings("[smtp]\nactive=1\n[misc]\nupdates=1\n");
  Start();
  const int port = Settings->ServerPort;
  const int smtp = Settings->SMTPPort;
  EXPECT_EQ(Calls.Calls, (std::vector<std::string>{
                             "runner", "engine smtp_port=" + std::to_string(smtp), "firewall 1",
                             "upnp 0 " + std::to_string(port), "http start " + std::to_string(port),
                             "smtp start " + std::to_string(smtp), "update 0"}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{
                            "firewall 1", "upnp 0 " + std::to_string(port),
                            "Pondrel listening on port " + std::to_string(port),
                            "SMTP server listening on port " + std::to_string(smtp), "update 0"}));
  EXPECT_TRUE(Window->ServersActive());
  EXPECT_EQ(Window->TrayImageIndex(), 1);
  EXPECT_TRUE(Window->miServerActive->isChecked());
  EXPECT_TRUE(Dialogs.Errors.empty());
  // php.ini follows the settings from the start.
  EXPECT_NE(ReadFile("php.ini").find("smtp_port=" + std::to_string(smtp) + "\r\n"),
            std::string::npos);
  EXPECT_NE(ReadFile("php.ini").find("post_max_size=10M\r\n"), std::string::npos);
  // Large enough already: as the user wrote it.
  EXPECT_NE(ReadFile("php.ini").find("memory_limit = 128M\r\n"), std::string::npos);
}

// A port the listener would cut to 16 bits is not used: the default is, and the log says so.
TEST_F(MainWindowTest, PortOutsideTheRangeIsLoggedAndTheDefaultUsed) {
  WriteFile("Deutsch.lng",
            "Deutsch\nsettings.ini: %s is not a valid port (1-65535), %s is used instead="
            "settings.ini: %s ist kein Port, %s gilt\n");
  WriteSettings("[smtp]\ninternalport=70000\n[misc]\nlanguage=Deutsch\n");
  Start();
  EXPECT_EQ(Settings->SMTPPort, 25);
  const auto lines = LogLines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "settings.ini: [smtp] internalport=70000 ist kein Port, 25 gilt"),
            lines.end())
      << ::testing::PrintToString(lines);
  EXPECT_NE(ReadFile("php.ini").find("smtp_port=25\r\n"), std::string::npos);
}

TEST_F(MainWindowTest, SwitchingTwiceActsOnce) {
  WriteSettings("[smtp]\nactive=1\n");
  Start();
  Window->SetServersActive(true);
  EXPECT_EQ(Calls.Count("http start " + std::to_string(Settings->ServerPort)), 1);
  Window->SetServersActive(false);
  Window->SetServersActive(false);
  const auto lines = LogLines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "Pondrel stopped"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SMTP server stopped"), 1);
  EXPECT_EQ(Window->TrayImageIndex(), 0);
  EXPECT_FALSE(Window->miServerActive->isChecked());
  // The menu item switches them on again.
  Window->miServerActive->trigger();
  EXPECT_TRUE(Window->ServersActive());
  EXPECT_TRUE(Window->miServerActive->isChecked());
}

TEST_F(MainWindowTest, HttpPortHeldByAnotherProgram) {
  THeldPort held;
  WriteSettings("[server]\nport=" + std::to_string(held.Port()) + "\n[smtp]\nactive=1\n");
  Start();
  // An error box names the program holding the port (here the test itself), and the log keeps
  // the same lines once the box is gone.
  const std::string text = "Pondrel port (" + std::to_string(held.Port()) +
                           ") already in use by another program. End other program or change "
                           "server port." +
                           HeldByThisProcess(held.Port());
  EXPECT_THAT(Dialogs.ErrorBoxes, ElementsAre(text));
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_NE(Window->LogText().find(text), std::string::npos) << Window->LogText();
  EXPECT_FALSE(Window->ServersActive());
  EXPECT_EQ(Window->TrayImageIndex(), 0);
  EXPECT_FALSE(Window->miServerActive->isChecked());
  EXPECT_EQ(Calls.Count("smtp start " + std::to_string(Settings->SMTPPort)), 0);
  EXPECT_TRUE(Dialogs.Errors.empty());
}

TEST_F(MainWindowTest, SmtpPortHeldSwitchesMailReceptionOff) {
  THeldPort held;
  WriteSettings("[smtp]\nactive=1\ninternalport=" + std::to_string(held.Port()) + "\n");
  Start();
  ASSERT_EQ(Dialogs.ErrorBoxes.size(), 1u);
  EXPECT_NE(Dialogs.ErrorBoxes[0].find("SMTP port (" + std::to_string(held.Port()) + ")"),
            std::string::npos);
  EXPECT_NE(Window->LogText().find(Dialogs.ErrorBoxes[0]), std::string::npos);
  EXPECT_TRUE(Window->ServersActive());
  EXPECT_EQ(Window->TrayImageIndex(), 1);
  EXPECT_FALSE(Settings->SMTPActive);
  EXPECT_FALSE(Window->chbSMTPActive->isChecked());
  // The failed receiver's object is freed, and logged, at the next switch-off.
  Window->SetServersActive(false);
  EXPECT_EQ(LogLines().back(), "SMTP server stopped");
}

// This process under another command name for the length of a test.
class TProcessName {
 public:
  explicit TProcessName(const char* name) {
    std::getline(std::ifstream("/proc/self/comm"), saved_);
    ::prctl(PR_SET_NAME, name);
  }
  ~TProcessName() { ::prctl(PR_SET_NAME, saved_.c_str()); }

 private:
  std::string saved_;
};

TEST_F(MainWindowTest, PortHolderIsNamedInTheSelectedLanguage) {
  THeldPort held;
  WriteFile("Deutsch.lng",
            "Deutsch\nPondrel SMTP port (%d) already in use by another program. End other program "
            "or change SMTP port.=SMTP-Port %d belegt.\n"
            "Port %d is used by %s (pid %d).=Port %d: %s (PID %d).\n");
  WriteSettings("[smtp]\nactive=1\ninternalport=" + std::to_string(held.Port()) +
                "\n[misc]\nlanguage=Deutsch\n");
  // A name with placeholders in it is shown as it is.
  TProcessName name("x%d%s");
  Start();
  const std::string port = std::to_string(held.Port());
  const std::string text =
      "SMTP-Port " + port + " belegt.\nPort " + port + ": x%d%s (PID " +
      std::to_string(::getpid()) + ").";
  EXPECT_THAT(Dialogs.ErrorBoxes, ElementsAre(text));
  EXPECT_NE(Window->LogText().find(text), std::string::npos) << Window->LogText();
}

TEST_F(MainWindowTest, MissingPhpIniEndsStartUpWithTheErrorReport) {
  std::filesystem::remove(Dir / "php.ini");
  Start();
  ASSERT_EQ(Dialogs.Errors.size(), 1u);
  EXPECT_EQ(Dialogs.Errors[0].rfind("Cannot open file \"" + (Dir / "php.ini").string() + "\". ", 0),
            0u)
      << Dialogs.Errors[0];
  // Nothing after the php.ini step ran but the engine's start; the window goes on without
  // servers.
  EXPECT_EQ(Calls.Calls, (std::vector<std::string>{"runner", "engine"}));
  EXPECT_FALSE(Window->ServersActive());
  EXPECT_TRUE(LogLines().empty());
  // OK still changes and saves the settings, without php.ini.
  Window->Settings1Click();
  Window->chbPreferUpdate->setChecked(!Settings->PreferUpdate);
  const bool wanted = Window->chbPreferUpdate->isChecked();
  Window->btnOKClick();
  EXPECT_EQ(Settings->PreferUpdate, wanted);
  EXPECT_EQ(Dialogs.Errors.size(), 1u);
}

TEST_F(MainWindowTest, ShutdownWithdrawsAndSavesInOrder) {
  WriteSettings("[server]\nupnp=1\n");
  Start();
  Settings->PreferUpdate = false;  // a change made during the run
  Calls.Calls.clear();
  Window.reset();
  EXPECT_EQ(Calls.Calls, (std::vector<std::string>{"upnp 0 " + std::to_string(Settings->ServerPort),
                                                   "firewall destroyed"}));
  EXPECT_NE(ReadFile("settings.ini").find("preferupdate=0"), std::string::npos);
}

TEST_F(MainWindowTest, TrayAndSecondStartOpenTheBrowser) {
  Start();
  const std::string port = std::to_string(Settings->ServerPort);
  Window->OnSecondInstance();
  Window->miOpenInDefaultBrowser->trigger();
  Settings->UseTLS = true;
  Window->miOpenInDefaultBrowserClick();
  EXPECT_THAT(Dialogs.OpenedURLs,
              ElementsAre("http://127.0.0.1:" + port + "/", "http://127.0.0.1:" + port + "/",
                          "https://127.0.0.1:" + port + "/"));
  // With the servers off a second start does nothing visible.
  Window->SetServersActive(false);
  Window->OnSecondInstance();
  EXPECT_EQ(Dialogs.OpenedURLs.size(), 3u);
}

TEST_F(MainWindowTest, WithoutATrayTheWindowIsMinimisedNeverLost) {
  struct THide {
    const char* name;
    std::function<void(TfmMain&)> act;
  };
  const THide hides[] = {
      {"OK", [](TfmMain& w) { w.btnOK->click(); }},
      {"Cancel", [](TfmMain& w) { w.btnCancel->click(); }},
      {"close button", [](TfmMain& w) { w.close(); }},
  };
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    Window.reset();
    Dialogs = {};
    Desktop = true;
    TrayPresent = tray;
    Start();
    // Without a tray the window is shown at start, with "Exit" beside OK and Cancel.
    EXPECT_EQ(Window->isVisible(), !tray);
    EXPECT_EQ(Window->btnExit->isHidden(), tray);
    for (const THide& hide : hides) {
      SCOPED_TRACE(hide.name);
      Window->Settings1->trigger();
      hide.act(*Window);
      EXPECT_EQ(Window->isVisible(), !tray);
      EXPECT_EQ(Window->isMinimized(), !tray);
      // A second start brings the window back without a tray, and opens the browser anyway.
      Dialogs.OpenedURLs.clear();
      Window->OnSecondInstance();
      EXPECT_EQ(Window->isVisible(), !tray);
      EXPECT_FALSE(Window->isMinimized());
      EXPECT_EQ(Dialogs.OpenedURLs.size(), 1u);
    }
  }
}

TEST_F(MainWindowTest, ATrayThatAppearsLaterTakesTheWindow) {
  Desktop = true;
  TrayPresent = false;
  Start();
  Window->btnCancel->click();
  ASSERT_TRUE(Window->isMinimized());
  TrayPresent = true;
  Window->FollowTray();
  EXPECT_FALSE(Window->isVisible());
  EXPECT_TRUE(Window->btnExit->isHidden());
  Window->OnSecondInstance();
  EXPECT_FALSE(Window->isVisible());
  // And when it goes away again, the hidden window comes back minimised.
  TrayPresent = false;
  Window->FollowTray();
  EXPECT_TRUE(Window->isVisible());
  EXPECT_TRUE(Window->isMinimized());
  EXPECT_FALSE(Window->btnExit->isHidden());
}

TEST_F(MainWindowTest, ExitButtonWithoutATrayIsTranslatedAndEndsTheRun) {
  WriteFile("Deutsch.lng", "Deutsch\nExit=Beenden\n");
  WriteSettings("[misc]\nlanguage=Deutsch\n");
  Desktop = true;
  TrayPresent = false;
  Start();
  EXPECT_EQ(Window->btnExit->text().toStdString(), "Beenden");
  const int port = Settings->ServerPort;
  ASSERT_TRUE(CanConnect(port));
  Window->btnExit->click();
  EXPECT_FALSE(CanConnect(port));  // "Exit" switched the listener off
}

// A quit asked of the application (what the session manager's end of the session sends) while
// the window is shown ends the run like "Exit": the window's close handling, which hides it
// instead of closing, does not refuse it.
TEST_F(MainWindowTest, AQuitRequestWhileTheWindowIsShownEndsTheRun) {
  for (const bool tray : {false, true}) {
    SCOPED_TRACE(tray ? "with a tray" : "without a tray");
    Window.reset();
    Desktop = true;
    TrayPresent = tray;
    Start();
    Window->Settings1->trigger();
    ASSERT_TRUE(Window->isVisible());
    const int port = Settings->ServerPort;
    ASSERT_TRUE(CanConnect(port));
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QTimer bound;  // ends a loop that the quit did not end; gone with this iteration
    bound.setSingleShot(true);
    QObject::connect(&bound, &QTimer::timeout, [] { QCoreApplication::exit(1); });
    bound.start(10000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_TRUE(Window->ExitRequested());
    EXPECT_FALSE(CanConnect(port));
  }
}

// A line a script wrote (error_log, posted from a connection thread) reaches the memo as one
// line, whatever it holds.
TEST_F(MainWindowTest, ALineFromOutsideStaysOneLine) {
  Start();
  TLogView* log = Window->RichEdit1;
  Window->AppendLog("before");
  const int before = log->LineCount();
  Window->PostLogLine("PHP: %s", {std::string("first\nSECOND-LINE-FAKE: Pondrel listening on port "
                                              "1\r\x1b]0;t\x07") +
                                  std::string(1, '\0') + "end"});
  for (int i = 0; i < 100 && log->LineCount() == before; ++i) QCoreApplication::processEvents();
  EXPECT_EQ(log->LineCount(), before + 1);
  EXPECT_EQ(log->document()->lastBlock().text().toStdString(),
            "PHP: first\\x0aSECOND-LINE-FAKE: Pondrel listening on port 1\\x0d\\x1b]0;t\\x07\\x00end");
}

TEST_F(MainWindowTest, LogOpensOnItsNewestLineFromTheStart) {
  enum TWhen { WindowHidden, OtherPage, LogShown };
  for (const TWhen when : {WindowHidden, OtherPage, LogShown}) {
    SCOPED_TRACE(when);
    Window.reset();
    Desktop = true;
    TrayPresent = true;  // the window starts hidden
    Start();
    if (when != WindowHidden) Window->Settings1->trigger();
    if (when == LogShown) Window->PageControl1->setCurrentWidget(Window->tshLog);
    std::string last;
    for (int i = 0; i < 40; ++i) {
      last = "line " + std::to_string(i) + ": Pondrel listening on port 8080, " +
             std::string(20, 'x') + " and some more words to make it longer than the view";
      Window->AppendLog(last);
    }
    Window->Settings1->trigger();
    Window->PageControl1->setCurrentWidget(Window->tshLog);
    TLogView* log = Window->RichEdit1;
    // Long lines wrap, so nothing lies to the right of the view, and the rows after a line's
    // first are indented: where one line ends and the next begins shows.
    const QTextLayout* layout = log->document()->lastBlock().layout();
    ASSERT_GT(layout->lineCount(), 1);
    EXPECT_GT(layout->lineAt(1).x(), layout->lineAt(0).x() + 8);
    EXPECT_EQ(log->horizontalScrollBar()->maximum(), 0);
    EXPECT_EQ(log->horizontalScrollBar()->value(), 0);
    ASSERT_GT(log->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(log->verticalScrollBar()->value(), log->verticalScrollBar()->maximum());
    const QPoint bottomLeft(2, log->viewport()->height() - 4);
    EXPECT_EQ(log->cursorForPosition(bottomLeft).block().text().toStdString(), last);
  }
}

TEST_F(MainWindowTest, SettingsOpensOnTheFirstSettingsPageAndTheMenuIsInOrder) {
  Start();
  for (QWidget* left : {Window->tshAbout, Window->tshLog, Window->tshSMTP}) {
    Window->PageControl1->setCurrentWidget(left);
    Window->Settings1->trigger();
    EXPECT_EQ(Window->PageControl1->currentWidget(), Window->tshMisc);
  }
  std::vector<std::string> items;
  for (QAction* action : Window->PopupActionBar1->actions())
    items.push_back(action->isSeparator() ? "-" : action->text().toStdString());
  EXPECT_EQ(items, (std::vector<std::string>{"Open in default Browser", "Settings", "-",
                                             "Pondrel active", "-", "Exit"}));
  EXPECT_EQ(Window->windowTitle().toStdString(), "Tarvo Pondrel");
  EXPECT_FALSE(Window->isVisible());  // headless: never shown
}

// A message that can't go out now waits in the outbox: the log page and the tray icon say so,
// and "Send now" asks the servers to try again.
TEST_F(MainWindowTest, WaitingMailShowsOnTheLogPageAndInTheTrayTooltip) {
  ASSERT_FALSE(CanConnect(25)) << "a mail server on this machine would take the test's message";
  WriteSettings("[smtp]\nactive=1\nhost=127.0.0.1\n");
  Desktop = true;
  Start();
  EXPECT_EQ(Window->lblOutbox->text().toStdString(), "Outbox: 0 waiting");
  EXPECT_FALSE(Window->btnSendNow->isEnabled());
  std::string output;
  const int code = RunToEnd(
      {"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(Settings->SMTPPort),
       "--from", "a@example.org", "--to", "b@example.org", "--timeout", "60"},
      {}, &output);
  EXPECT_EQ(code, 0) << output;  // the refused connection is a temporary failure: kept
  tarvo::test::Eventually(
      [&] {
        QCoreApplication::processEvents();
        return Window->lblOutbox->text() == "Outbox: 1 waiting";
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
  EXPECT_EQ(Window->lblOutbox->text().toStdString(), "Outbox: 1 waiting");
  EXPECT_TRUE(Window->btnSendNow->isEnabled());
  ASSERT_NE(Window->CoolTrayIcon1, nullptr);
  EXPECT_EQ(Window->CoolTrayIcon1->toolTip().toStdString(),
            "Tarvo Pondrel\n" + Window->Address() + "\nOutbox: 1 waiting");
  Window->btnSendNow->click();
  EXPECT_EQ(Calls.Count("send outbox"), 1);
}

// The log keeps the newest lines; the first line then says that older ones went.
TEST(LogViewTest, KeepsTheNewestLinesAndSaysThatOlderOnesWent) {
  TLogView log(nullptr, 5);
  log.SetDroppedNote("older lines went, %d kept");
  for (int i = 1; i <= 5; ++i) log.AppendLine(QString("line %1").arg(i));
  EXPECT_EQ(log.Text(), "line 1\nline 2\nline 3\nline 4\nline 5");
  for (int i = 6; i <= 9; ++i) log.AppendLine(QString("line %1").arg(i));
  EXPECT_EQ(log.Text(), "older lines went, 5 kept\nline 6\nline 7\nline 8\nline 9");
  EXPECT_EQ(log.LineCount(), 5);
  log.SetDroppedNote("ältere Zeilen entfernt, %d behalten");  // the language changed
  EXPECT_EQ(log.Text(), "ältere Zeilen entfernt, 5 behalten\nline 6\nline 7\nline 8\nline 9");
}

// php.ini that PHP would drop: a box and the log name the file, the faulty entry's line and
// PHP's own message, at start and after an OK that wrote the file, and the engine gets the
// program's own settings.
TEST_F(MainWindowTest, ABrokenPhpIniIsReportedAndTheEngineGetsTheProgramsSettings) {
  IniCheck = {TPHPIniCheck::TKind::SyntaxError, "syntax error, unexpected ')' in x on line 9", 7};
  Start();
  const std::string text = "PHP can't read " + (Dir / "php.ini").string() +
                           ": the entry on line 7 is faulty (PHP says: syntax error, unexpected "
                           "')' in x on line 9). Until it is mended PHP runs on its defaults, "
                           "with this program's mail, error log and upload settings.";
  EXPECT_THAT(Dialogs.ErrorBoxes, ElementsAre(text));
  EXPECT_NE(Window->LogText().find(text), std::string::npos) << Window->LogText();
  for (const std::string& entry :
       {"smtp_port=" + std::to_string(Settings->SMTPPort) + "\n", std::string("log_errors=1\n"),
        std::string("display_errors=0\n"), std::string("upload_max_filesize=10M\n"),
        std::string("post_max_size=10M\n"), std::string("memory_limit=128M\n")})
    EXPECT_NE(EngineIniEntries.find(entry), std::string::npos) << EngineIniEntries;

  const int checks = IniChecks;
  Window->Settings1Click();
  Window->btnOKClick();  // nothing for php.ini: not checked again
  EXPECT_EQ(IniChecks, checks);
  Window->Settings1Click();
  Window->UpDown1->setValue(20);
  Window->btnOKClick();  // php.ini written: checked once more, and still broken
  EXPECT_EQ(IniChecks, checks + 1);
  EXPECT_EQ(Dialogs.ErrorBoxes, (std::vector<std::string>{text, text}));

  // A good php.ini: the engine reads it as it is.
  Window.reset();
  Dialogs = {};
  IniCheck = {};
  EngineIniEntries = "unset";
  Start();
  EXPECT_TRUE(Dialogs.ErrorBoxes.empty());
  EXPECT_EQ(EngineIniEntries, "");
}

// settings.ini that can't be read: said at start, the run goes on with the defaults, and the
// shutdown neither writes over the file nor waits for a click to say so.
TEST_F(MainWindowTest, AnUnreadableSettingsIniIsReportedAndLeftAlone) {
  std::filesystem::remove(Dir / "settings.ini");
  std::filesystem::create_directory(Dir / "settings.ini");
  Start();
  const std::string text = (Dir / "settings.ini").string() +
                           " can't be read (Is a directory): Pondrel runs on its default "
                           "settings and leaves the file as it is";
  ASSERT_FALSE(Dialogs.ErrorBoxes.empty());
  EXPECT_EQ(Dialogs.ErrorBoxes.front(), text);
  EXPECT_EQ(LogLines().front(), text);
  EXPECT_EQ(Settings->ServerPort, 8080);
  const auto boxes = Dialogs.ErrorBoxes.size() + Dialogs.Errors.size() + Dialogs.Messages.size();
  Window->Exit1Click();
  Window.reset();  // the shutdown: its save fails
  EXPECT_EQ(Dialogs.ErrorBoxes.size() + Dialogs.Errors.size() + Dialogs.Messages.size(), boxes);
  EXPECT_TRUE(std::filesystem::is_directory(Dir / "settings.ini"));
}

// A document root that is not there: a box and the log name it at start and after OK, and
// "Open folder" names it again rather than open nothing.
TEST_F(MainWindowTest, AMissingDocumentRootIsReportedAtStartAndAfterOk) {
  std::filesystem::remove(Dir / "tarvo");
  Start();
  const std::string text = "The document root " + (Dir / "tarvo").string() +
                           " can't be read (No such file or directory): the browser finds no "
                           "pages until it is there";
  EXPECT_THAT(Dialogs.ErrorBoxes, ElementsAre(text));
  EXPECT_NE(Window->LogText().find(text), std::string::npos);
  Window->Settings1Click();
  Window->btnOKClick();
  EXPECT_EQ(Dialogs.ErrorBoxes.size(), 2u);
  Window->btnOpenFolder->click();
  EXPECT_EQ(Dialogs.ErrorBoxes.size(), 3u);
  EXPECT_TRUE(Dialogs.OpenedFolders.empty());
  std::filesystem::create_directory(Dir / "tarvo");
  Window->btnOKClick();
  Window->btnOpenFolder->click();
  EXPECT_EQ(Dialogs.ErrorBoxes.size(), 3u);
  EXPECT_EQ(Dialogs.OpenedFolders, std::vector<std::string>{(Dir / "tarvo").string()});
}

// Where the program is: the address in the window and in the tray icon's tooltip (several
// copies each show their own), the browser opened on it, and without a notification area the
// servers' switch in the window.
TEST_F(MainWindowTest, TheAddressIsShownAndTheServersCanBeSwitchedFromTheWindow) {
  Desktop = true;
  Start();
  const std::string address = "http://127.0.0.1:" + std::to_string(Settings->ServerPort) + "/";
  EXPECT_EQ(Window->Address(), address);
  ASSERT_NE(Window->CoolTrayIcon1, nullptr);
  EXPECT_EQ(Window->CoolTrayIcon1->toolTip().toStdString(), "Tarvo Pondrel\n" + address);
  EXPECT_EQ(Window->lblAddress->text().toStdString(),
            "Address: <a href=\"" + address + "\">" + address + "</a>");
  Window->btnOpenBrowser->click();
  EXPECT_EQ(Dialogs.OpenedURLs, std::vector<std::string>{address});
  Window->miServerActive->trigger();
  EXPECT_EQ(Window->CoolTrayIcon1->toolTip().toStdString(),
            "Tarvo Pondrel\n" + address + " (switched off)");
  EXPECT_FALSE(Window->chbServerActive->isVisibleTo(Window.get()));

  TrayPresent = false;
  Window->FollowTray();
  EXPECT_TRUE(Window->chbServerActive->isVisibleTo(Window.get()));
  EXPECT_FALSE(Window->chbServerActive->isChecked());
  Window->chbServerActive->click();
  EXPECT_TRUE(Window->ServersActive());
  EXPECT_TRUE(Window->chbServerActive->isChecked());
  EXPECT_TRUE(Window->miServerActive->isChecked());
  EXPECT_TRUE(CanConnect(Settings->ServerPort));
  // The switch and the address share their row without overlapping.
  EXPECT_LE(Window->lblAddress->geometry().right(), Window->chbServerActive->geometry().left());
}

TEST_F(MainWindowTest, RelayLinesFromConnectionThreadsAreTranslatedOnTheMainThread) {
  WriteFile("Deutsch.lng",
            "Deutsch\nMail to %s not sent: direct delivery is off and no SMTP server is set="
            "Mail an %s nicht gesendet: kein Weg\n");
  WriteSettings("[smtp]\nactive=1\nneverdirect=1\n[misc]\nlanguage=Deutsch\n");
  Start();
  std::string output;
  const int code = RunToEnd(
      {"/usr/bin/swaks", "--server", "127.0.0.1", "--port", std::to_string(Settings->SMTPPort),
       "--from", "a@example.org", "--to", "b@example.org", "--timeout", "10"},
      {}, &output);
  EXPECT_NE(code, 0) << output;  // refused: no route
  const std::string wanted = "Mail an example.org nicht gesendet: kein Weg";
  tarvo::test::Eventually(
      [&] {
        QCoreApplication::processEvents();
        return LogLines().back() == wanted;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(50));
  EXPECT_EQ(LogLines().back(), wanted);
}

}  // namespace
}  // namespace tarvo::app::test
