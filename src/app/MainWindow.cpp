#include "app/MainWindow.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMetaObject>
#include <QPushButton>
#include <QScreen>
#include <QScrollBar>
#include <QSessionManager>
#include <QSystemTrayIcon>
#include <QTabWidget>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "app/AppInfo.h"
#include "app/BrowserTrustAction.h"
#include "app/ConfigTLS.h"
#include "app/LogView.h"
#include "app/ProgramIcon.h"
#include "app/TextFormat.h"
#include "config/Languages.h"
#include "config/PHPIni.h"
#include "config/Platform.h"
#include "config/Settings.h"
#include "config/TextEncoding.h"

void TarvoInitAppResources();

namespace tarvo::app {

namespace {

// How often the window looks for a notification area that came or went; Qt tells no one.
constexpr std::chrono::seconds kTrayCheckInterval{3};
// How often the count of PHP error log lines left out by the log's rate limit is offered to the
// log: it is written once a flood of warnings has passed, not only with the next warning.
constexpr std::chrono::seconds kLinesLeftOutInterval{2};

}  // namespace

TfmMain::TfmMain(TAppParts parts, IUserDialogs& dialogs, TMainOptions options)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      parts_(std::move(parts)),
      dialogs_(dialogs, [this](const std::string& text) { ReportWhileEnding(text); }),
      options_(std::move(options)) {
  TarvoInitAppResources();
  setObjectName("fmMain");
  setWindowTitle(kAppTitle);  // never translated
  setFixedSize(350, 428);
  ImageList1 = {ProgramIcon(false), ProgramIcon(true), QIcon(":/tray/exit.png"),
                QIcon(":/tray/browser.png"), QIcon(":/tray/settings.png")};
  setWindowIcon(ImageList1[1]);
  BuildPages();
  BuildTray();
  if (const QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());
  QCoreApplication::instance()->installEventFilter(this);
  // The desktop session is ending: what the user set is saved now, in case the session ends
  // the process harder than its end of session asks. The program starts through its own
  // autostart entry, so the session is asked not to restart it.
  // Nothing waits for a click while the session ends: a failure goes to the log.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager& manager) {
    manager.setRestartHint(QSessionManager::RestartNever);
    const bool ending = dialogs_.Ending();
    dialogs_.SetEnding(true);
    if (settings_) Guarded([this] { settings_->Save(); });
    dialogs_.SetEnding(ending);
  });
}

TfmMain::~TfmMain() {
  // The shutdown shows no box: whatever fails goes to the log and standard error.
  dialogs_.SetEnding(true);
  fmConfigTLS_.reset();
  FormDestroy();
  // The servers end their connection threads before the engine they run scripts in goes.
  if (controller_) controller_->Shutdown();
  PHPRunner.reset();
  if (CoolTrayIcon1) CoolTrayIcon1->hide();
}

void TfmMain::Guarded(const std::function<void()>& handler) {
  try {
    handler();
  } catch (const std::exception& error) {
    dialogs_.ShowErrorReport(error.what());
  }
}

TPartContext& TfmMain::Context() {
  if (!context_) context_.reset(new TPartContext{*settings_, *this, dialogs_, PHPRunner.get()});
  context_->runner = PHPRunner.get();
  context_->firewall = Firewall.get();
  return *context_;
}

void TfmMain::FormCreate() {
  Guarded([this] {
    WindowShown = false;
    PHPRunner = parts_.MakePHPRunner();
    settings_ = &options_.SettingsAccess();
    controller_ =
        std::make_unique<TServerController>(*settings_, static_cast<IControllerView&>(*this),
                                            [this] { return parts_.MakeServerHost(Context()); });
    Languages = std::make_unique<config::TLanguages>(settings_->AppDir);
    TranslateForm();
    if (!settings_->LoadError.empty()) {
      // Reported before anything else, and the file stays as it is (Save refuses it).
      const std::string text =
          FormatStrs(Translate(kLogSettingsUnreadable),
                     LogValues({settings_->IniPath().string(), settings_->LoadError}));
      AppendLog(text);
      ShowErrorBox(text);
    }
    for (const auto& note : settings_->LoadNotes)
      AppendLog(FormatStrs(Translate(note.Text), LogValues(note.Args)));
    Firewall = parts_.MakeFirewall(Context());
    PortMapping = parts_.MakePortMapping(Context());
    UpdateCheck = parts_.MakeUpdateCheck(Context());
    if (options_.RegisterSecondInstance)
      options_.RegisterSecondInstance([this] { OnSecondInstance(); });
    PHPIni = std::make_unique<config::TPHPIni>(settings_->AppDir + "php.ini");
    SetPHPIniMailKeys(settings_->SMTPPort);
    SetPHPIniSizeKeys(settings_->MaxUploadMB);
    PHPIni->SaveFile();
    StartPHPEngine();
    CheckDocRoot();
    Firewall->ApplyFirewall(true);
    PortMapping->ApplyUPnP(settings_->UseUPnP);
    SetServersActive(true);
    if (settings_->CheckForUpdates) UpdateCheck->CheckForUpdate(false);
  });
  // A start-up that ended early (php.ini missing, say) still leaves the engine running, on
  // whatever php.ini holds.
  Guarded([this] { StartPHPEngine(); });
}

void TfmMain::StartPHPEngine() {
  if (!PHPRunner || engineStarted_) return;
  engineStarted_ = true;
  // A php.ini the engine can't read would leave it on PHP's built-in defaults: mail past this
  // program, errors shown in pages and kept from the log. The settings the program relies on
  // are then given to the engine directly.
  if (settings_ && !CheckPHPIni()) {
    const std::string sendmail = parts_.SendmailPath
                                     ? parts_.SendmailPath(settings_->AppDir, settings_->SMTPPort)
                                     : std::string();
    PHPRunner->SetIniEntries(
        config::ProgramIniEntries(settings_->SMTPPort, sendmail, settings_->MaxUploadMB));
  }
  PHPRunner->StartEngine();
  auto* leftOut = new QTimer(this);
  connect(leftOut, &QTimer::timeout, this, [this] {
    if (PHPRunner) PHPRunner->ReportLinesLeftOut();
  });
  leftOut->start(kLinesLeftOutInterval);
}

bool TfmMain::CheckPHPIni() {
  if (!PHPRunner) return true;
  const TPHPIniCheck check = PHPRunner->CheckIni();
  const std::string path = settings_->AppDir + "php.ini";
  switch (check.Kind) {
    case TPHPIniCheck::TKind::Good:
    case TPHPIniCheck::TKind::NotChecked:  // the engine's start says why it can't run
      return true;
    case TPHPIniCheck::TKind::Unreadable:
      // The editor's "Cannot open file" box has told the user already.
      AppendLog(FormatStrs(Translate(kLogPHPIniUnreadable), LogValues({path, check.Message})));
      return false;
    case TPHPIniCheck::TKind::SyntaxError: {
      const std::string text =
          FormatStrs(Translate(kLogPHPIniBroken),
                     LogValues({path, std::to_string(check.Line), check.Message}));
      AppendLog(text);
      ShowErrorBox(text);
      return false;
    }
  }
  return true;
}

void TfmMain::CheckDocRoot() {
  if (!settings_) return;
  const std::string problem = config::FolderProblem(settings_->DocRoot);
  if (problem.empty()) return;
  const std::string text =
      FormatStrs(Translate(kLogDocRootMissing), LogValues({settings_->DocRoot, problem}));
  AppendLog(text);
  ShowErrorBox(text);
}

void TfmMain::ReportWhileEnding(const std::string& text) {
  AppendLog(text);
  // Headless, AppendLog has written it to standard error already.
  if (!options_.Headless)
    std::cerr << config::EscapeControlCharacters(text, false, true) << std::endl;
}

void TfmMain::FormDestroy() {
  // Each step on its own: a failure is reported and the rest of the shutdown still runs, so
  // the settings are saved whatever happened before.
  if (PortMapping) Guarded([this] { PortMapping->ApplyUPnP(false); });
  // The editor's destructor writes too, but can't report: write here so a failure is shown.
  Guarded([this] {
    if (PHPIni) PHPIni->SaveFile();
  });
  PHPIni.reset();
  Guarded([this] { UpdateCheck.reset(); });
  Guarded([this] { PortMapping.reset(); });
  Guarded([this] { Firewall.reset(); });
  Languages.reset();
  if (settings_) Guarded([this] { settings_->Save(); });
}

void TfmMain::CreateConfigTLS() {
  if (!settings_) return;
  TfmConfigTLS::THooks hooks;
  hooks.Translate = [this](const std::string& text) { return Translate(text); };
  hooks.Stored = [this] {
    Guarded([this] {
      settings_->Save();
      RestartTLSListener();
    });
  };
  hooks.ChangeBrowserTrust = [this](bool add) {
    Guarded([this, add] {
      const char* home = std::getenv("HOME");
      dialogs_.ShowMessage(
          ChangeBrowserTrust(*settings_, add, home ? home : "",
                             [this](const std::string& text) { return Translate(text); }));
    });
  };
  fmConfigTLS_ = std::make_unique<TfmConfigTLS>(*settings_, std::move(hooks));
  fmConfigTLS_->LoadFromSettings();
}

void TfmMain::RestartTLSListener() {
  if (!controller_ || !controller_->ServersActive() || !settings_->UseTLS) return;
  SetServersActive(false);
  SetServersActive(true);
}

std::string TfmMain::Translate(const std::string& text) {
  return Languages ? Languages->Translate(text) : text;
}

void TfmMain::AppendLog(const std::string& text) {
  // Values from outside come escaped (LogValues); what else a text holds can't drive a terminal.
  const std::string line = config::EscapeControlCharacters(text, false, true);
  RichEdit1->AppendLine(QString::fromStdString(line));
  ScrollLogToEnd();
  if (options_.Headless) std::cerr << line << std::endl;
}

std::vector<std::string> TfmMain::LogValues(std::vector<std::string> values) {
  // What scripts, peers and files wrote fills a line of the log: one line each, whatever it holds.
  for (std::string& value : values) value = config::EscapeControlCharacters(value);
  return values;
}

void TfmMain::ScrollLogToEnd() { RichEdit1->ScrollToEnd(); }

void TfmMain::PostLogLine(std::string text, std::vector<std::string> args) {
  QMetaObject::invokeMethod(
      this,
      [this, text = std::move(text), args = std::move(args)] {
        AppendLog(FormatStrs(Translate(text), LogValues(args)));
      },
      Qt::QueuedConnection);
}

void TfmMain::PostOutboxCount(std::size_t waiting) {
  QMetaObject::invokeMethod(
      this,
      [this, waiting] {
        outboxWaiting_ = waiting;
        ShowOutboxCount();
      },
      Qt::QueuedConnection);
}

void TfmMain::ShowOutboxCount() {
  const std::string text =
      FormatInt(Translate("Outbox: %d waiting"), static_cast<long long>(outboxWaiting_));
  lblOutbox->setText(QString::fromStdString(text));
  btnSendNow->setEnabled(outboxWaiting_ > 0);
  ShowAddress();
}

std::string TfmMain::Address() const {
  if (!settings_) return std::string();
  return std::string(settings_->UseTLS ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(settings_->ServerPort) + "/";
}

void TfmMain::ShowAddress() {
  const std::string address = Address();
  const std::string off = ServersActive() ? std::string() : " " + Translate("(switched off)");
  // Without a notification area the switch beside the address shows the state.
  const std::string offShown = withTray_ || options_.Headless ? off : std::string();
  lblAddress->setText(QString("%1 <a href=\"%2\">%2</a>%3")
                          .arg(QString::fromStdString(Translate("Address:")).toHtmlEscaped(),
                               QString::fromStdString(address).toHtmlEscaped(),
                               QString::fromStdString(offShown).toHtmlEscaped()));
  PlaceBottomRow();
  // Several copies each have an icon of their own: the address tells them apart.
  std::string tip = kAppTitle;
  if (!address.empty()) tip += "\n" + address + off;
  if (outboxWaiting_ > 0)
    tip +=
        "\n" + FormatInt(Translate("Outbox: %d waiting"), static_cast<long long>(outboxWaiting_));
  if (CoolTrayIcon1) CoolTrayIcon1->setToolTip(QString::fromStdString(tip));
}

void TfmMain::btnSendNowClick() {
  if (controller_ && controller_->Host()) controller_->Host()->SendOutboxNow();
}

std::string TfmMain::LogText() const { return RichEdit1->Text(); }

void TfmMain::SetServersActive(bool active) {
  // Also when the switch fails: a TLS start that failed may have changed the scheme.
  try {
    if (controller_) controller_->SetServersActive(active);
  } catch (...) {
    ShowAddress();
    throw;
  }
  ShowAddress();
}

void TfmMain::SetTrayImage(int index) {
  trayImage_ = index;
  if (CoolTrayIcon1) CoolTrayIcon1->setIcon(ImageList1[index]);
}

void TfmMain::SetActiveCheck(bool checked) {
  miServerActive->setChecked(checked);
  chbServerActive->setChecked(checked);
}

void TfmMain::ShowMessage(const std::string& text) { dialogs_.ShowMessage(text); }

void TfmMain::ShowErrorBox(const std::string& text) { dialogs_.ShowErrorDialog(text); }

// --- tray ---------------------------------------------------------------------------------

void TfmMain::BuildTray() {
  PopupActionBar1 = new QMenu(this);
  PopupActionBar1->setObjectName("PopupActionBar1");
  miOpenInDefaultBrowser = PopupActionBar1->addAction(ImageList1[3], "Open in default Browser");
  Settings1 = PopupActionBar1->addAction(ImageList1[4], "Settings");
  N2 = PopupActionBar1->addSeparator();
  miServerActive = PopupActionBar1->addAction("Pondrel active");
  miServerActive->setCheckable(true);
  N1 = PopupActionBar1->addSeparator();
  Exit1 = PopupActionBar1->addAction(ImageList1[2], "Exit");
  connect(miOpenInDefaultBrowser, &QAction::triggered, this,
          [this] { Guarded([this] { miOpenInDefaultBrowserClick(); }); });
  connect(Settings1, &QAction::triggered, this, [this] { Guarded([this] { Settings1Click(); }); });
  // The check mark follows ServersActive only, never the click itself.
  connect(miServerActive, &QAction::triggered, this, [this] {
    miServerActive->setChecked(ServersActive());
    Guarded([this] { miServerActiveClick(); });
  });
  connect(Exit1, &QAction::triggered, this, [this] { Exit1Click(); });

  if (options_.Headless) return;
  CoolTrayIcon1 = new QSystemTrayIcon(ImageList1[0], this);
  CoolTrayIcon1->setToolTip(kAppTitle);  // never translated
  CoolTrayIcon1->setContextMenu(PopupActionBar1);
  connect(CoolTrayIcon1, &QSystemTrayIcon::activated, this,
          [this](QSystemTrayIcon::ActivationReason reason) {
            if (reason == QSystemTrayIcon::DoubleClick)
              Guarded([this] { miOpenInDefaultBrowserClick(); });
          });
  CoolTrayIcon1->show();
}

void TfmMain::miOpenInDefaultBrowserClick() {
  if (settings_) dialogs_.OpenURL(Address());
}

void TfmMain::btnOpenFolderClick() {
  if (!settings_) return;
  // A folder that is not there opens nothing: say which folder that is instead.
  if (!config::FolderProblem(settings_->DocRoot).empty()) return CheckDocRoot();
  dialogs_.OpenFolder(settings_->DocRoot);
}

void TfmMain::OnSecondInstance() {
  FollowTray();
  // Without a notification area the window is the program's one trace: bring it forward.
  if (!options_.Headless && !withTray_) {
    showNormal();
    raise();
    activateWindow();
  }
  if (ServersActive()) Guarded([this] { miOpenInDefaultBrowserClick(); });
}

bool TfmMain::HasTray() const {
  if (options_.Headless) return false;
  return options_.TrayAvailable ? options_.TrayAvailable()
                                : QSystemTrayIcon::isSystemTrayAvailable();
}

void TfmMain::PlaceOnDesktop() {
  if (options_.Headless) return;
  withTray_ = HasTray();
  btnExit->setVisible(!withTray_);
  chbServerActive->setVisible(!withTray_);
  ShowAddress();
  if (!withTray_) Settings1Click();
  auto* trayCheck = new QTimer(this);
  connect(trayCheck, &QTimer::timeout, this, [this] { FollowTray(); });
  trayCheck->start(kTrayCheckInterval);
}

void TfmMain::FollowTray() {
  if (options_.Headless) return;
  const bool tray = HasTray();
  if (tray == withTray_) return;
  withTray_ = tray;
  btnExit->setVisible(!tray);
  chbServerActive->setVisible(!tray);
  ShowAddress();
  if (tray) {
    // The icon moves into the new notification area, and a minimised window with it.
    if (CoolTrayIcon1) {
      CoolTrayIcon1->hide();
      CoolTrayIcon1->show();
    }
    if (isMinimized()) hide();
  } else if (!isVisible()) {
    showMinimized();  // the notification area went away: keep the window within reach
  }
}

void TfmMain::Settings1Click() {
  // "Settings" opens on the first page of settings, wherever the window was left.
  PageControl1->setCurrentWidget(tshMisc);
  if (settings_) LoadSettingsToForm();
  if (options_.Headless) return;
  showNormal();
  raise();
  activateWindow();
}

void TfmMain::miServerActiveClick() { SetServersActive(!ServersActive()); }

void TfmMain::Exit1Click() {
  exitRequested_ = true;
  dialogs_.SetEnding(true);  // from now on nothing waits for a click
  // The loop ends even when switching the listener off fails; the report says why.
  Guarded([this] {
    if (controller_) controller_->DeactivateHTTPServer();
  });
  // exit(), not quit(): a quit asks every window to close first, and this window's close
  // handling (hide or minimise) would refuse. exit() also ends the loop of a box that is open.
  QCoreApplication::exit(0);
}

bool TfmMain::eventFilter(QObject* watched, QEvent* event) {
  // A quit asked of the application from anywhere (the session manager's end of the session,
  // QCoreApplication::quit()) ends the run like "Exit" instead of asking the windows.
  if (watched == QCoreApplication::instance() && event->type() == QEvent::Quit) {
    Exit1Click();
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// --- window -------------------------------------------------------------------------------

void TfmMain::showEvent(QShowEvent* event) {
  if (!WindowShown && settings_) {
    Guarded([this] { LoadSettingsToForm(); });
    WindowShown = true;
  }
  QWidget::showEvent(event);
}

void TfmMain::closeEvent(QCloseEvent* event) {
  // Once the run is ending nothing is refused.
  if (exitRequested_) {
    event->accept();
    return;
  }
  // Closing from the title bar or the window manager hides the window like Cancel; only
  // "Exit" ends the program.
  event->ignore();
  btnCancelClick();
}

void TfmMain::changeEvent(QEvent* event) {
  // Minimised with a notification area: into the tray. Without one it stays minimised.
  if (event->type() == QEvent::WindowStateChange && isMinimized() && withTray_)
    QMetaObject::invokeMethod(
        this,
        [this] {
          if (withTray_ && isMinimized()) hide();
        },
        Qt::QueuedConnection);
  QWidget::changeEvent(event);
}

void TfmMain::HideMainWindow() {
  FollowTray();
  // Without a notification area a hidden window could not be brought back: it is minimised
  // instead, and stays in the task switcher.
  if (!options_.Headless && !withTray_)
    showMinimized();
  else
    hide();
}

void TfmMain::btnCancelClick() { HideMainWindow(); }

void TfmMain::btnOKClick() {
  phpIniWritten_ = false;
  bool applied = false;
  Guarded([this, &applied] {
    if (settings_) applied = ApplySettingsForm(ReadForm(), *settings_, *this);
  });
  // What the OK wrote, and where the pages come from, are checked once it is done: a box each.
  if (phpIniWritten_) Guarded([this] { CheckPHPIni(); });
  phpIniWritten_ = false;
  if (applied) Guarded([this] { CheckDocRoot(); });
}

void TfmMain::btnConfigTLSClick() {
  if (fmConfigTLS_) fmConfigTLS_->exec();
}

void TfmMain::btnUpdatesClick() {
  if (UpdateCheck) UpdateCheck->CheckForUpdate(true);
}

void TfmMain::chbSMTPActiveClick() { UpdateSMTPControls(); }

// --- what OK applies ----------------------------------------------------------------------

void TfmMain::FocusServerPort() {
  PageControl1->setCurrentWidget(tshServer);
  if (edtServerPort->isEnabled()) edtServerPort->setFocus();
}

void TfmMain::FocusSMTPPort() {
  PageControl1->setCurrentWidget(tshSMTP);
  if (edtSMTPServerPort->isEnabled()) edtSMTPServerPort->setFocus();
}

void TfmMain::UpdateHTTPSettings() {
  if (IServerHost* host = controller_ ? controller_->Host() : nullptr) host->UpdateHTTPSettings();
}

void TfmMain::ApplyFirewall(bool open) {
  if (Firewall) Firewall->ApplyFirewall(open);
}

void TfmMain::ApplyUPnP(bool enable) {
  if (PortMapping) PortMapping->ApplyUPnP(enable);
}

void TfmMain::SetPHPIniMailKeys(int smtpPort) {
  if (!PHPIni) return;
  const std::string sendmail =
      parts_.SendmailPath ? parts_.SendmailPath(settings_->AppDir, smtpPort) : std::string();
  config::SetMailKeys(*PHPIni, smtpPort, sendmail);
}

void TfmMain::SetPHPIniSizeKeys(int maxUploadMB) {
  if (PHPIni) config::SetSizeKeys(*PHPIni, maxUploadMB);
}

void TfmMain::SavePHPIni() {
  if (!PHPIni) return;
  PHPIni->SaveFile();
  phpIniWritten_ = true;
}

void TfmMain::SaveSettings() { settings_->Save(); }

}  // namespace tarvo::app
