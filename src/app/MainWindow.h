// TfmMain: the main window. It owns everything that lives for the whole run (PHP runner,
// language catalogue, firewall, UPnP mapping and update check, php.ini editor, the servers), runs
// the start-up and shutdown sequences, is the settings window with the log, and owns the tray icon
// and menu. The decisions live in TServerController and ApplySettingsForm; the handlers here stay
// thin.
#pragma once

#include <QIcon>
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/DialogGate.h"
#include "app/PageControl.h"
#include "app/Parts.h"
#include "app/ServerController.h"
#include "app/SettingsApply.h"

class QAction;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QRadioButton;
class QSpinBox;
class QSystemTrayIcon;

namespace tarvo::config {
class TLanguages;
class TPHPIni;
}  // namespace tarvo::config

namespace tarvo::app {

class TfmConfigTLS;
class TLogView;

// Log lines (and boxes) of the start-up and of OK; translated, then %s filled in order.
// settings.ini exists but can't be read: its path and the system's reason.
inline constexpr const char* kLogSettingsUnreadable =
    "%s can't be read (%s): Pondrel runs on its default settings and leaves the file as it is";
// php.ini can't be read: its path and the system's reason.
inline constexpr const char* kLogPHPIniUnreadable =
    "PHP can't read %s (%s): it runs on its defaults, with this program's mail, error log and "
    "upload settings";
// php.ini has a syntax error: its path, the line of the faulty entry and PHP's own message.
inline constexpr const char* kLogPHPIniBroken =
    "PHP can't read %s: the entry on line %s is faulty (PHP says: %s). Until it is mended PHP "
    "runs on its defaults, with this program's mail, error log and upload settings.";
// The document root is missing or can't be read: its path and the system's reason.
inline constexpr const char* kLogDocRootMissing =
    "The document root %s can't be read (%s): the browser finds no pages until it is there";

// Shows `text` as the link of a label made by TfmMain::MakeLink.
void SetLinkText(QLabel* label, const std::string& text);

struct TMainOptions {
  // No desktop: no window is shown, no tray icon; log lines are copied to standard error.
  bool Headless = false;
  // The settings object; its first call loads settings.ini, right after the PHP engine starts.
  std::function<config::TSettings&()> SettingsAccess;
  // Registers the reaction to a later start with the single-instance guard, once the window
  // is translated and before php.ini is written.
  std::function<void(std::function<void()>)> RegisterSecondInstance;
  // Whether the desktop shows a notification area now; empty asks Qt. Not asked when headless.
  std::function<bool()> TrayAvailable;
};

class TfmMain : public QWidget, private IControllerView, private ISettingsApplyActions {
 public:
  TfmMain(TAppParts parts, IUserDialogs& dialogs, TMainOptions options);
  // Runs the destroy handler, then frees the servers before the PHP engine.
  ~TfmMain() override;

  // The start-up sequence. A failing step ends it there and goes to the error report.
  void FormCreate();
  // Makes the TLS dialog; the program calls it once the main window's start-up has run.
  void CreateConfigTLS();
  TfmConfigTLS* ConfigTLS() const { return fmConfigTLS_.get(); }
  // Once the start-up has run: without a notification area the window is shown at once (it
  // is then the only way to reach the program), and from then on the window follows a
  // notification area that appears or goes away (checked every few seconds).
  void PlaceOnDesktop();
  // Adapts the window to whether the desktop has a notification area now. Without one, hiding
  // the window minimises it instead, and the window offers "Exit" itself.
  void FollowTray();

  // Handlers of the tray menu and the window.
  void miOpenInDefaultBrowserClick();
  void Settings1Click();
  void miServerActiveClick();
  // Ends the run: the HTTP server stops listening and the event loop (and any box's loop)
  // ends; the shutdown follows when the window is destroyed. Nothing the window does refuses
  // it, and a quit asked of the application from elsewhere comes here too.
  void Exit1Click();
  // "Exit" was chosen (or a signal or the session asked for it): the run is ending.
  bool ExitRequested() const { return exitRequested_; }
  void OnSecondInstance();
  void btnOKClick();
  void btnCancelClick();
  void btnConfigTLSClick();
  void btnUpdatesClick();
  void chbSMTPActiveClick();
  void btnSendNowClick();
  void btnOpenFolderClick();

  void SetServersActive(bool active);
  void AppendLog(const std::string& text) override;
  // The values of a log line from outside, control characters and line breaks escaped.
  static std::vector<std::string> LogValues(std::vector<std::string> values);
  void PostLogLine(std::string text, std::vector<std::string> args) override;
  void PostOutboxCount(std::size_t waiting) override;
  std::string Translate(const std::string& text) override;
  void LoadSettingsToForm() override;
  void UpdateSMTPControls();
  void TranslateForm() override;
  // Rebuilds the HTTP listener after the TLS files changed, when it runs with TLS.
  void RestartTLSListener();

  bool ServersActive() const { return controller_ && controller_->ServersActive(); }
  int TrayImageIndex() const { return trayImage_; }
  config::TSettings* SettingsObject() const { return settings_; }
  std::string LogText() const;
  // Where the browser finds the program: "http://127.0.0.1:<port>/", or https with TLS.
  std::string Address() const;

  // Controls, named as the window's design names them.
  TPageControl* PageControl1 = nullptr;
  QWidget *tshMisc = nullptr, *tshServer = nullptr, *tshSMTP = nullptr, *tshAbout = nullptr,
          *tshLog = nullptr;
  QGroupBox *gbxLanguage = nullptr, *gbxGeneral = nullptr, *gbxPHP = nullptr, *gbxTarvo = nullptr;
  QComboBox* cbxLanguage = nullptr;
  QCheckBox *chbAutoStart = nullptr, *chbUpdates = nullptr, *chbPreferUpdate = nullptr;
  QPushButton* btnUpdates = nullptr;
  QLabel* lblMaxUpload = nullptr;
  QSpinBox* UpDown1 = nullptr;
  QLineEdit* edtMaxUpload = nullptr;
  QGroupBox *gbxPortSettings = nullptr, *rgpIPRanges = nullptr, *gbxMiscServerSettings = nullptr;
  QLabel* lblServerPort = nullptr;
  QLineEdit* edtServerPort = nullptr;
  QCheckBox *chbWinFirewall = nullptr, *chbUPNP = nullptr, *chbZLib = nullptr,
            *chbEnableTLS = nullptr;
  // Persistent connections, and unknown paths sent to index.php; their texts wrap.
  QCheckBox *chbKeepAlive = nullptr, *chbCleanURLs = nullptr;
  QButtonGroup* rgpIPRangesItems = nullptr;
  QRadioButton* rbIPRange[3] = {};
  QPushButton* btnConfigTLS = nullptr;
  QLabel *lblOpenSSL = nullptr, *lblOpenSSLDownload = nullptr;
  QCheckBox *chbSMTPActive = nullptr, *chbNeverDirectMail = nullptr;
  QLabel *lblSMTPServerPort = nullptr, *lblSMTP = nullptr;
  QLineEdit *edtSMTPServerPort = nullptr, *edtSMTPHost = nullptr, *edtUsername = nullptr,
            *edtPassword = nullptr;
  QGroupBox* gbxExternalSMPT = nullptr;
  QLabel *lblSMTPHost = nullptr, *lblUsername = nullptr, *lblPassword = nullptr;
  QLabel *imgLogo = nullptr, *lblVersion = nullptr, *lblDevBy = nullptr, *lblTarvoHome = nullptr;
  QGroupBox* gbxInfo = nullptr;
  QLabel *lblComponents = nullptr, *lblPHPNotice = nullptr, *Label10 = nullptr;
  std::vector<QLabel*> lblCredits;
  TLogView* RichEdit1 = nullptr;
  QLabel* lblOutbox = nullptr;  // "Outbox: %d waiting"
  QPushButton* btnSendNow = nullptr;
  QPushButton *btnOK = nullptr, *btnCancel = nullptr;
  QPushButton* btnExit = nullptr;  // shown only while the desktop has no notification area
  // Below the pages: the address, the servers' switch (only without a notification area, where
  // the tray menu's "Pondrel active" can't be reached), and the address and the document root
  // opened on the desktop.
  QLabel* lblAddress = nullptr;
  QCheckBox* chbServerActive = nullptr;
  QPushButton *btnOpenBrowser = nullptr, *btnOpenFolder = nullptr;
  QSystemTrayIcon* CoolTrayIcon1 = nullptr;
  QMenu* PopupActionBar1 = nullptr;
  QAction *miOpenInDefaultBrowser = nullptr, *Settings1 = nullptr, *N2 = nullptr,
          *miServerActive = nullptr, *N1 = nullptr, *Exit1 = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void BuildPages();
  void BuildMiscPage();
  void BuildServerPage();
  void BuildSMTPPage();
  void BuildAboutPage();
  void BuildTray();
  QLabel* MakeLink(QWidget* parent, const std::string& url);
  TFormValues ReadForm() const;
  void FormDestroy();
  void HideMainWindow();
  bool HasTray() const;
  // Shows the newest log line from its start.
  void ScrollLogToEnd();
  // The outbox's count on the log page, and in the tray icon's tooltip while any mail waits.
  void ShowOutboxCount();
  // The address below the pages and in the tray icon's tooltip, with the servers' state.
  void ShowAddress();
  // The controls of the row below the pages, placed by the widths of their texts.
  void PlaceBottomRow();
  // Reads php.ini with PHP's parser; a syntax error goes to a box and the log. False when the
  // engine can't use the file (it then gets the program's own settings at its start).
  bool CheckPHPIni();
  // The document root missing or unreadable: a box and a log line naming it.
  void CheckDocRoot();
  // A failure during the shutdown, or a box that is not shown then: the log and standard error.
  void ReportWhileEnding(const std::string& text);
  // Runs a handler; an error that escapes it goes to the error report.
  void Guarded(const std::function<void()>& handler);
  TPartContext& Context();

  // IControllerView
  void SetTrayImage(int index) override;
  void SetActiveCheck(bool checked) override;
  void ShowMessage(const std::string& text) override;
  void ShowErrorBox(const std::string& text) override;
  // ISettingsApplyActions
  void FocusServerPort() override;
  void FocusSMTPPort() override;
  void UpdateHTTPSettings() override;
  void ApplyFirewall(bool open) override;
  void ApplyUPnP(bool enable) override;
  void SetPHPIniMailKeys(int smtpPort) override;
  void SetPHPIniSizeKeys(int maxUploadMB) override;
  void SavePHPIni() override;
  void SaveSettings() override;
  void HideWindow() override { HideMainWindow(); }
  // Starts the PHP engine once, after php.ini was written (or its writing failed).
  void StartPHPEngine();

  TAppParts parts_;
  TDialogGate dialogs_;  // the boxes, turned into log lines once the run is ending
  TMainOptions options_;
  config::TSettings* settings_ = nullptr;  // owned by the settings store
  std::unique_ptr<TPartContext> context_;

  // Members made at run time, in the order the start-up makes them; freed in reverse.
  std::unique_ptr<IPHPRunner> PHPRunner;
  std::unique_ptr<config::TLanguages> Languages;
  std::unique_ptr<IFirewall> Firewall;
  std::unique_ptr<IPortMapping> PortMapping;  // uses Firewall
  std::unique_ptr<IUpdateCheck> UpdateCheck;
  std::unique_ptr<config::TPHPIni> PHPIni;
  std::unique_ptr<TServerController> controller_;  // holds HTTPServer and SMTPServer
  bool WindowShown = false;
  bool engineStarted_ = false;
  bool exitRequested_ = false;
  bool phpIniWritten_ = false;  // by the OK under way: checked once it is done

  std::vector<QIcon> ImageList1;
  int trayImage_ = 0;
  std::size_t outboxWaiting_ = 0;
  bool withTray_ = true;  // the window was last adapted to a desktop with a notification area
  // A window of its own (centred on the screen), destroyed before this one.
  std::unique_ptr<TfmConfigTLS> fmConfigTLS_;
};

}  // namespace tarvo::app
