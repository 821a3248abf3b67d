// The settings window's OK and Cancel, the translated texts and how its controls are laid out,
// and the TLS dialog, driven through the real controls.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCheckBox>
#include <QFontMetrics>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTextDocument>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "AppTestSupport.h"
#include "ProcessSupport.h"
#include "app/ConfigTLS.h"

namespace tarvo::app::test {
namespace {

class SettingsWindowTest : public ::testing::Test, public TAppFixture {
 protected:
  // Starts the program and opens the settings window from the tray menu.
  void Open(const std::string& iniText = "") {
    WriteSettings(iniText);
    Start();
    Calls.Calls.clear();
    Window->Settings1->trigger();
  }
  std::string SavedSettings() const { return ReadFile("settings.ini"); }
  int HttpStarts() const {
    return static_cast<int>(std::count_if(Calls.Calls.begin(), Calls.Calls.end(),
                                          [](auto& c) { return c.rfind("http start", 0) == 0; }));
  }
};

constexpr const char* kInvalidPort = "Please enter a port number from 1 to 65535";
constexpr const char* kRestartNotice = "Settings will be applied next start of Pondrel.";

TEST_F(SettingsWindowTest, InvalidPortTextsApplyNothing) {
  struct TCase {
    const char* server;
    const char* smtp;
    bool smtpPage;
  };
  for (const TCase& c :
       {TCase{"65536", "25", false}, TCase{"-1", "25", false}, TCase{"80a", "25", false},
        TCase{"0", "25", false}, TCase{"8080", "0x10000", true}, TCase{"8080", "0", true},
        TCase{"", "25", false}}) {
    SCOPED_TRACE(std::string(c.server) + " / " + c.smtp);
    Window.reset();
    Dialogs = {};
    Open("[smtp]\nactive=0\n");
    const int port = Settings->ServerPort;
    WriteFile("settings.ini", "untouched");
    Window->edtServerPort->setText(c.server);
    Window->edtSMTPServerPort->setText(c.smtp);  // tested even with mail reception off
    Window->chbZLib->setChecked(true);
    Window->btnOK->click();
    EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{kInvalidPort});
    EXPECT_EQ(Window->PageControl1->currentWidget(),
              c.smtpPage ? Window->tshSMTP : Window->tshServer);
    EXPECT_EQ(Settings->ServerPort, port);
    EXPECT_FALSE(Settings->UseZLib);
    EXPECT_TRUE(Calls.Calls.empty());
    EXPECT_EQ(SavedSettings(), "untouched");
    EXPECT_TRUE(Window->ServersActive());
  }
}

TEST_F(SettingsWindowTest, BoundaryPortsAreAccepted) {
  Open();
  Window->edtSMTPServerPort->setText("1");
  Window->btnOK->click();
  EXPECT_EQ(Settings->SMTPPort, 1);
  EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{kRestartNotice});
}

TEST_F(SettingsWindowTest, OkWithoutChangesRestartsNothingAndSaves) {
  Open();
  WriteFile("settings.ini", "");
  Window->btnOK->click();
  EXPECT_TRUE(Calls.Calls.empty());
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_NE(SavedSettings().find("port=" + std::to_string(Settings->ServerPort)),
            std::string::npos);
  EXPECT_TRUE(Window->ServersActive());
  EXPECT_EQ(Window->btnOK->text().toStdString(), "OK");
}

// Persistent connections belong to the listener: a change restarts the servers at OK, as a
// port change does, and is saved.
TEST_F(SettingsWindowTest, KeepAliveBoxRestartsTheServersWhenChanged) {
  for (const bool stored : {false, true})
    for (const bool toggle : {false, true}) {
      SCOPED_TRACE(std::to_string(stored) + " " + std::to_string(toggle));
      Window.reset();
      Dialogs = {};
      Open(stored ? "[server]\nkeepalive=1\n" : "");
      EXPECT_EQ(Window->chbKeepAlive->isChecked(), stored);
      EXPECT_FALSE(Window->chbKeepAlive->isHidden());
      if (toggle) Window->chbKeepAlive->click();
      Window->btnOK->click();
      const bool wanted = stored != toggle;
      EXPECT_EQ(Settings->KeepAlive, wanted);
      EXPECT_EQ(HttpStarts(), toggle ? 1 : 0);
      EXPECT_TRUE(Window->ServersActive());
      EXPECT_TRUE(Dialogs.Messages.empty());
      EXPECT_EQ(SavedSettings().find("keepalive=1") != std::string::npos, wanted);
    }
}

// The clean-URLs box sets the front controller to index.php and clears it; a script set by hand
// shows the box ticked and stays as long as the box is left alone. No restart: the running server
// is handed the setting at once (without a PHP engine, a path the front controller answers gets
// 500 instead of 404).
TEST_F(SettingsWindowTest, CleanUrlsBoxSetsTheFrontController) {
  std::filesystem::create_directories(Dir / "tarvo" / "public");
  WriteFile("tarvo/index.php", "<?php echo 'front';");
  WriteFile("tarvo/public/app.php", "<?php echo 'app';");
  const struct {
    const char* stored;  // [server] frontcontroller before
    bool toggle;
    const char* after;
  } cases[] = {
      {"", false, ""},
      {"", true, "index.php"},
      {"index.php", false, "index.php"},
      {"index.php", true, ""},
      {"public/app.php", false, "public/app.php"},
      {"public/app.php", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.stored) + (c.toggle ? " toggled" : ""));
    Window.reset();
    Dialogs = {};
    Open(std::string("[server]\nfrontcontroller=") + c.stored + "\n");
    EXPECT_EQ(Window->chbCleanURLs->isChecked(), *c.stored != '\0');
    if (c.toggle) Window->chbCleanURLs->click();
    Window->btnOK->click();
    EXPECT_EQ(Settings->FrontController.get(), c.after);
    EXPECT_EQ(HttpStarts(), 0);
    std::string status;
    RunToEnd({"/usr/bin/curl", "-s", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}\n",
              "http://127.0.0.1:" + std::to_string(Settings->ServerPort) + "/nothing"},
             {}, &status);
    EXPECT_EQ(status, *c.after ? "500\n" : "404\n");
    const std::string saved = SavedSettings();
    if (*c.after) {
      EXPECT_NE(saved.find(std::string("frontcontroller=") + c.after), std::string::npos) << saved;
    } else {
      EXPECT_EQ(saved.find("frontcontroller="), std::string::npos) << saved;
    }
  }
}

// The two long check box texts are broken between words to the box's width, in every shipped
// language, and lose no word.
TEST_F(SettingsWindowTest, LongCheckBoxTextsWrapWithinTheirBoxes) {
  for (const char* file : {"Deutsch.lng", "Francais.lng"}) {
    std::ifstream in(std::filesystem::path(TARVO_DIST_DIR) / file, std::ios::binary);
    WriteFile(file, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  Open();
  ASSERT_EQ(Window->cbxLanguage->count(), 3);
  for (int entry = 0; entry < 3; ++entry) {
    // The language as a user picks it: the list's entry, then OK.
    Window->Settings1->trigger();
    Window->cbxLanguage->setCurrentIndex(entry);
    Window->btnOK->click();
    SCOPED_TRACE(Window->cbxLanguage->currentText().toStdString());
    const std::pair<QCheckBox*, const char*> boxes[] = {
        {Window->chbKeepAlive, "Keep connections open for further requests (faster pages)"},
        {Window->chbCleanURLs, "Send unknown paths to index.php (clean URLs)"}};
    for (const auto& [box, english] : boxes) {
      const QString shown = box->text();
      const QStringList lines = shown.split('\n');
      EXPECT_LE(lines.size(), 2) << shown.toStdString();
      EXPECT_EQ(QStringList(lines).join(' ').toStdString(), Window->Translate(english));
      if (entry > 0) {
        EXPECT_NE(Window->Translate(english), english);
      }
      const QFontMetrics metrics(box->font());
      for (const QString& line : lines) {
        EXPECT_LE(metrics.horizontalAdvance(line), box->width() - 20) << line.toStdString();
      }
      EXPECT_LE(box->geometry().bottom(), box->parentWidget()->height());
    }
  }
}

TEST_F(SettingsWindowTest, SmtpHostChangeOnlyStoresIt) {
  Open("[smtp]\nactive=1\n");
  Window->edtSMTPHost->setText("mail.example.org");
  Window->btnOK->click();
  EXPECT_EQ(Settings->SMTPHost.get(), "mail.example.org");
  EXPECT_TRUE(Calls.Calls.empty());
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_NE(SavedSettings().find("host=mail.example.org"), std::string::npos);
}

TEST_F(SettingsWindowTest, SmtpPortChangeRestartsOnlyWithMailReceptionOn) {
  struct TCase {
    bool active;
    bool taken;  // the new port is held by another program
  };
  for (const TCase c : {TCase{true, false}, TCase{false, false}, TCase{true, true}}) {
    SCOPED_TRACE(std::to_string(c.active) + " " + std::to_string(c.taken));
    Window.reset();
    Dialogs = {};
    Open(std::string("[smtp]\nactive=") + (c.active ? "1" : "0") + "\n");
    std::optional<THeldPort> held;
    if (c.taken) held.emplace();
    const int newPort = c.taken ? held->Port() : FreePort();
    Window->edtSMTPServerPort->setText(QString::number(newPort));
    Window->btnOK->click();
    EXPECT_EQ(Settings->SMTPPort, newPort);
    EXPECT_NE(ReadFile("php.ini").find("smtp_port=" + std::to_string(newPort) + "\r\n"),
              std::string::npos);
    // A port in use is reported once, and mail reception stays off.
    std::vector<std::string> errors;
    if (c.taken)
      errors.push_back("Pondrel SMTP port (" + std::to_string(newPort) +
                       ") already in use by another program. End other program or change "
                       "SMTP port." +
                       HeldByThisProcess(newPort));
    EXPECT_EQ(Dialogs.ErrorBoxes, errors);
    EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{kRestartNotice});
    EXPECT_EQ(HttpStarts(), c.active ? 1 : 0);
    EXPECT_EQ(Calls.Count("smtp start " + std::to_string(newPort)), c.active ? 1 : 0);
    EXPECT_EQ(Settings->SMTPActive, c.active && !c.taken);
    EXPECT_TRUE(Window->ServersActive());
  }
}

TEST_F(SettingsWindowTest, UploadSizeGoesToPhpIniWithTheNotice) {
  Open();
  ASSERT_EQ(Window->UpDown1->value(), 10);
  EXPECT_TRUE(Window->edtMaxUpload->isReadOnly());
  Window->UpDown1->setValue(20);
  Window->btnOK->click();
  const std::string ini = ReadFile("php.ini");
  for (const char* key : {"upload_max_filesize", "post_max_size"})
    EXPECT_NE(ini.find(std::string(key) + "=20M\r\n"), std::string::npos) << key;
  EXPECT_NE(ini.find("memory_limit = 128M\r\n"), std::string::npos);
  EXPECT_EQ(Dialogs.Messages, std::vector<std::string>{kRestartNotice});
  EXPECT_EQ(Settings->MaxUploadMB, 20);
  EXPECT_TRUE(Calls.Calls.empty());
}

TEST_F(SettingsWindowTest, ServerPortChangeWhileOffSwitchesOnOnTheNewPort) {
  Open("[server]\nupnp=1\n");
  const int oldPort = Settings->ServerPort;
  Window->miServerActive->trigger();
  ASSERT_FALSE(Window->ServersActive());
  Calls.Calls.clear();
  const int newPort = FreePort();
  Window->edtServerPort->setText(QString::number(newPort));
  Window->btnOK->click();
  EXPECT_EQ(Calls.Calls, (std::vector<std::string>{"upnp 0 " + std::to_string(oldPort),
                                                   "upnp 1 " + std::to_string(newPort),
                                                   "http start " + std::to_string(newPort)}));
  EXPECT_TRUE(Window->ServersActive());
  EXPECT_EQ(LogLines().back(), "Pondrel listening on port " + std::to_string(newPort));
  EXPECT_TRUE(Dialogs.Messages.empty());
  EXPECT_TRUE(CanConnect(newPort));  // the real listener took the new port
}

TEST_F(SettingsWindowTest, IpRangesOutsideTheItems) {
  const struct {
    int stored;
    int shown;  // -1: no item selected
  } cases[] = {{-1, -1}, {0, 0}, {2, 2}, {7, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    Window.reset();
    // settings.ini can't hold such a value any more (Load takes the default): set directly.
    WriteSettings("");
    Start();
    Settings->IPRanges = c.stored;
    Calls.Calls.clear();
    Window->Settings1->trigger();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Window->rbIPRange[i]->isChecked(), i == c.shown);
    Window->btnOK->click();
    EXPECT_EQ(Settings->IPRanges, c.shown);
  }
  // A click selects one item only.
  Window->rbIPRange[1]->click();
  EXPECT_FALSE(Window->rbIPRange[2]->isChecked());
  EXPECT_TRUE(Window->rbIPRange[1]->isChecked());
}

TEST_F(SettingsWindowTest, FirewallAndUpnpBoxesApplyAtOnce) {
  Open();
  Window->chbWinFirewall->setChecked(true);
  Window->chbUPNP->setChecked(true);
  Window->btnOK->click();
  EXPECT_EQ(Calls.Calls, (std::vector<std::string>{
                             "firewall 1", "upnp 1 " + std::to_string(Settings->ServerPort)}));
}

TEST_F(SettingsWindowTest, CancelAppliesNothingAndTheMenuRefills) {
  Open();
  Window->edtSMTPHost->setText("typed");
  Window->btnCancel->click();
  EXPECT_EQ(Settings->SMTPHost.get(), "");
  Window->Settings1->trigger();
  EXPECT_EQ(Window->edtSMTPHost->text().toStdString(), "");
}

TEST_F(SettingsWindowTest, SmtpControlsFollowTheCheckBox) {
  Open("[smtp]\nactive=0\n");
  EXPECT_FALSE(Window->edtSMTPHost->isEnabled());
  EXPECT_FALSE(Window->gbxExternalSMPT->isEnabled());
  Window->chbSMTPActive->click();
  EXPECT_TRUE(Window->edtSMTPHost->isEnabled());
  EXPECT_TRUE(Window->edtSMTPServerPort->isEnabled());
  EXPECT_TRUE(Window->chbNeverDirectMail->isEnabled());
}

const char* kGerman =
    "Deutsch\n"
    "OK=Übernehmen\n"
    "Exit=Beenden\n"
    "Misc.=Allgemein\n"
    "Version=Fassung\n"
    "Server port:=Port des SMTP-Servers, lang genug:\n"
    "TLS configuration=TLS-Einstellungen\n"
    "Save password=Passwort speichern\n"
    "Please enter a port number from 1 to 65535=Bitte eine Portnummer von 1 bis 65535 eingeben\n";

TEST_F(SettingsWindowTest, LanguageSwitchTranslatesWindowAndTlsDialog) {
  WriteFile("Deutsch.lng", kGerman);
  Open();
  ASSERT_EQ(Window->cbxLanguage->count(), 2);
  EXPECT_EQ(Window->cbxLanguage->itemText(0).toStdString(), "English (Default)");
  const int englishEdit = Window->edtSMTPServerPort->x();
  Window->cbxLanguage->setCurrentIndex(1);
  Window->btnOK->click();
  EXPECT_EQ(Settings->Language.get(), "Deutsch");
  EXPECT_EQ(Window->btnOK->text().toStdString(), "Übernehmen");
  EXPECT_EQ(Window->Exit1->text().toStdString(), "Beenden");
  EXPECT_EQ(Window->PageControl1->tabText(0).toStdString(), "Allgemein");
  EXPECT_EQ(Window->lblVersion->text().toStdString(), "Fassung 0.6.2");
  EXPECT_EQ(Window->btnCancel->text().toStdString(), "Cancel");  // no translation: English
  EXPECT_GT(Window->edtSMTPServerPort->x(), englishEdit);
  EXPECT_NE(SavedSettings().find("language=Deutsch"), std::string::npos);

  TfmConfigTLS& tls = *Window->ConfigTLS();
  tls.show();
  EXPECT_EQ(tls.windowTitle().toStdString(), "TLS-Einstellungen");
  EXPECT_EQ(tls.chbSavePassword->text().toStdString(), "Passwort speichern");
  EXPECT_EQ(tls.lblKeyFile->text().toStdString(), "Private key file");
  tls.hide();

  // Back to English through the first entry: the setting is empty again.
  Window->Settings1->trigger();
  Window->cbxLanguage->setCurrentIndex(0);
  Window->btnOK->click();
  EXPECT_EQ(Settings->Language.get(), "");
  EXPECT_EQ(Window->btnOK->text().toStdString(), "OK");
}

TEST_F(SettingsWindowTest, LinuxWordsAndWhatIsShown) {
  // A shipped file carries the new autostart text; a third-party one only the Windows one.
  WriteFile("Shipped.lng", "Shipped\nStart Pondrel when I log in=Beim Anmelden starten\n");
  WriteFile("Older.lng", "Older\nStart Pondrel at Windows startup=Mit Windows starten\n");
  const struct {
    const char* language;
    bool tls;  // the TLS libraries could be loaded
    const char* autoStart;
  } cases[] = {
      {"", true, "Start Pondrel when I log in"},
      {"", false, "Start Pondrel when I log in"},
      {"Shipped", true, "Beim Anmelden starten"},
      {"Older", true, "Start Pondrel when I log in"},
      {"Older", false, "Start Pondrel when I log in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.language) + (c.tls ? " with TLS" : " without TLS"));
    Window.reset();
    WriteSettings(std::string("[misc]\nlanguage=") + c.language + "\n");
    Start();
    Settings->OpenSSLAvailable = c.tls;
    Window->Settings1->trigger();
    EXPECT_EQ(Window->chbAutoStart->text().toStdString(), c.autoStart);
    EXPECT_TRUE(Window->chbWinFirewall->isHidden());  // no firewall to open on this platform
    EXPECT_FALSE(Window->chbUPNP->isHidden());
    // The OpenSSL notice and its link only while TLS can't be had.
    EXPECT_EQ(Window->lblOpenSSL->isHidden(), c.tls);
    EXPECT_EQ(Window->lblOpenSSLDownload->isHidden(), c.tls);
    EXPECT_EQ(Window->chbEnableTLS->isEnabled(), c.tls);
    // What is shown stays inside its group.
    for (QWidget* control : std::initializer_list<QWidget*>{
             Window->chbUPNP, Window->lblOpenSSLDownload, Window->btnConfigTLS}) {
      if (control->isHidden()) continue;
      const QWidget* group = control->parentWidget();
      EXPECT_TRUE(QRect(QPoint(), group->size()).contains(control->geometry()))
          << control->objectName().toStdString();
    }
  }
}

TEST_F(SettingsWindowTest, UnknownLanguageFallsBackToEnglishAndEmptiesTheSetting) {
  Open("[misc]\nlanguage=Klingon\n");
  EXPECT_EQ(Settings->Language.get(), "");
  EXPECT_EQ(Window->Exit1->text().toStdString(), "Exit");
}

// On every page, in every shipped language and with the TLS notice shown or not: each shown
// control lies inside its group box (or page), no two shown controls overlap, and the text of
// each label and button fits it (the layout follows the translated widths). A control placed on
// the page over a group box counts as one of that group's controls.
TEST_F(SettingsWindowTest, ShownControlsLieInsideTheirGroupsWithoutOverlapping) {
  for (const char* file : {"Deutsch.lng", "Francais.lng"}) {
    std::ifstream in(std::filesystem::path(TARVO_DIST_DIR) / file, std::ios::binary);
    WriteFile(file, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  Open();
  ASSERT_EQ(Window->cbxLanguage->count(), 3);
  // What a control paints, in `sheet`'s coordinates: a check box, radio button or one-line
  // label no wider than its text (and mark) needs and, for the buttons, no higher than the ink
  // of their text, centred as it is drawn; anything else its whole rectangle.
  const auto painted = [](QWidget* control, QWidget* sheet) {
    QRect area(control->mapTo(sheet, QPoint()), control->size());
    auto* label = qobject_cast<QLabel*>(control);
    auto* button = qobject_cast<QAbstractButton*>(control);
    const bool mark = qobject_cast<QCheckBox*>(control) || qobject_cast<QRadioButton*>(control);
    if (mark || (label && !label->wordWrap())) {
      area.setWidth(std::min(area.width(), control->sizeHint().width()));
    }
    if (mark) {
      // The ink of the text: its lines' spacing, and the glyphs of the last line.
      const QFontMetrics metrics(control->font());
      const QStringList lines = button->text().split('\n');
      const int ink = metrics.lineSpacing() * static_cast<int>(lines.size() - 1) +
                      metrics.tightBoundingRect(lines.back()).height();
      const int height = std::min(area.height(), ink);
      area = QRect(area.x(), area.y() + (area.height() - height) / 2, area.width(), height);
    }
    return area;
  };
  const auto name = [](QWidget* control) { return control->objectName().toStdString(); };
  const auto shownChildren = [](QWidget* parent) {
    std::vector<QWidget*> shown;
    for (QWidget* child : parent->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
      if (!child->isHidden()) shown.push_back(child);
    }
    return shown;
  };
  const auto checkSheet = [&](QWidget* sheet) {
    SCOPED_TRACE(name(sheet));
    std::vector<QWidget*> controls;  // every shown control of the page and of its groups
    for (QWidget* child : shownChildren(sheet)) {
      if (auto* group = qobject_cast<QGroupBox*>(child)) {
        for (QWidget* control : shownChildren(group)) {
          EXPECT_TRUE(QRect(QPoint(), group->size()).contains(control->geometry()))
              << name(control) << " leaves " << name(group);
          controls.push_back(control);
        }
      } else {
        EXPECT_TRUE(QRect(QPoint(), sheet->size()).contains(child->geometry()))
            << name(child) << " leaves the page";
        controls.push_back(child);
      }
    }
    // Groups apart from each other; a page's control either inside a group or apart from it.
    const auto children = shownChildren(sheet);
    for (QWidget* group : children) {
      if (!qobject_cast<QGroupBox*>(group)) continue;
      for (QWidget* other : children) {
        if (other == group || !other->geometry().intersects(group->geometry())) continue;
        EXPECT_TRUE(!qobject_cast<QGroupBox*>(other) && group->geometry().contains(other->geometry()))
            << name(other) << " overlaps " << name(group);
      }
    }
    for (std::size_t i = 0; i < controls.size(); ++i) {
      for (std::size_t j = i + 1; j < controls.size(); ++j) {
        const QRect a = painted(controls[i], sheet), b = painted(controls[j], sheet);
        EXPECT_FALSE(a.intersects(b))
            << name(controls[i]) << " " << a.x() << "," << a.y() << " " << a.width() << "x"
            << a.height() << " overlaps " << name(controls[j]) << " " << b.x() << "," << b.y()
            << " " << b.width() << "x" << b.height();
      }
      QString text;
      if (auto* label = qobject_cast<QLabel*>(controls[i]); label && !label->wordWrap()) {
        text = label->text();
      }
      if (auto* button = qobject_cast<QPushButton*>(controls[i])) text = button->text();
      if (!text.isEmpty() && !Qt::mightBeRichText(text)) {
        const QFontMetrics metrics(controls[i]->font());
        for (const QString& line : text.split('\n')) {
          EXPECT_LE(metrics.horizontalAdvance(line), controls[i]->width())
              << name(controls[i]) << ": " << line.toStdString();
        }
      }
    }
  };
  for (int entry = 0; entry < 3; ++entry) {
    for (const bool tls : {true, false}) {
      Settings->OpenSSLAvailable = tls;
      Window->Settings1->trigger();
      Window->cbxLanguage->setCurrentIndex(entry);
      Window->btnOK->click();
      Window->Settings1->trigger();
      SCOPED_TRACE(Window->cbxLanguage->currentText().toStdString() +
                   (tls ? " with TLS" : " without TLS"));
      for (int page = 0; page < Window->PageControl1->count(); ++page) {
        QWidget* sheet = Window->PageControl1->widget(page);
        if (sheet == Window->tshLog) continue;  // the log fills its page alone
        checkSheet(sheet);
      }
    }
  }
  // The page width measured while hidden is the one the page gets when shown.
  const int pageWidth = Window->PageControl1->PageWidth();
  Window->PageControl1->setCurrentWidget(Window->tshMisc);
  Window->show();
  EXPECT_EQ(Window->tshMisc->width(), pageWidth);
  Window->hide();
}

TEST_F(SettingsWindowTest, TlsDialogShowsAndStoresTheFourValues) {
  Open();
  TfmConfigTLS& tls = *Window->ConfigTLS();
  EXPECT_EQ(tls.edtCertFile->text().toStdString(), Settings->CertFile.get());
  EXPECT_EQ(tls.edtPassword->echoMode(), QLineEdit::Password);
  tls.edtCertFile->setText((Dir / "mine.crt").c_str());
  tls.edtKeyFile->setText((Dir / "mine.key").c_str());
  tls.edtPassword->setText("secret");
  tls.chbSavePassword->setChecked(false);
  tls.btnOKClick();
  EXPECT_EQ(Settings->CertFile.get(), (Dir / "mine.crt").string());
  EXPECT_EQ(Settings->KeyFile.get(), (Dir / "mine.key").string());
  EXPECT_EQ(Settings->KeyPassword.get(), "secret");
  const std::string saved = SavedSettings();
  EXPECT_NE(saved.find("certfile=" + (Dir / "mine.crt").string()), std::string::npos);
  EXPECT_EQ(saved.find("keypwd="), std::string::npos);  // not kept without "Save password"
  // The listener runs without TLS, so nothing was restarted.
  EXPECT_EQ(HttpStarts(), 0);
}

TEST_F(SettingsWindowTest, TlsDialogRebuildsARunningTlsListener) {
  Open("[server]\ntls=1\n");
  if (!Settings->OpenSSLAvailable) GTEST_SKIP() << "no TLS libraries";
  const std::string address = "https://127.0.0.1:" + std::to_string(Settings->ServerPort) + "/";
  ASSERT_TRUE(Window->ServersActive()) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors[0]);
  std::string reply;
  EXPECT_EQ(RunToEnd({"/usr/bin/curl", "-sk", "-m", "20", "-o", "/dev/null", "-w", "%{http_code}\n",
                      address},
                     {}, &reply),
            0);
  EXPECT_EQ(reply, "404\n");  // the installation's own certificate was made; TLS answers
  // New files in the dialog: the listener is rebuilt with them at once, and a certificate
  // that is not there stops it with the TLS layer's own message.
  TfmConfigTLS& tls = *Window->ConfigTLS();
  tls.edtCertFile->setText((Dir / "missing.crt").c_str());
  tls.btnOKClick();
  EXPECT_EQ(Dialogs.Errors, std::vector<std::string>{"Could not load root certificate."});
  EXPECT_FALSE(Window->ServersActive());
  EXPECT_NE(SavedSettings().find("certfile=" + (Dir / "missing.crt").string()), std::string::npos);
}

// The two browser buttons enter the installation's authority into the user's database and take
// it out again, and the user is told each time.
TEST_F(SettingsWindowTest, TlsDialogBrowserButtonsChangeTheUsersTrustAndSaySo) {
  if (RunToEnd({"/bin/sh", "-c", "command -v certutil"}, {}) != 0)
    GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
  const std::filesystem::path home = Dir / "home";
  const std::filesystem::path nssdb = home / ".pki/nssdb";
  std::filesystem::create_directories(nssdb);
  ASSERT_EQ(RunToEnd({"/usr/bin/certutil", "-N", "--empty-password", "-d", "sql:" + nssdb.string()}, {}), 0);
  const char* savedHome = std::getenv("HOME");
  const std::string oldHome = savedHome ? savedHome : "";
  ::setenv("HOME", home.c_str(), 1);
  Open();
  TfmConfigTLS& tls = *Window->ConfigTLS();
  tls.show();
  EXPECT_EQ(tls.btnTrust->text().toStdString(), "Trust in this user's browsers");
  tls.btnTrust->click();
  tls.btnUntrust->click();
  tls.hide();
  ::setenv("HOME", oldHome.c_str(), 1);

  // The authority was made on the click, as TLS had not been used yet.
  EXPECT_TRUE(std::filesystem::exists(Dir / "localca.crt"));
  ASSERT_EQ(Dialogs.Messages.size(), 2u) << (Dialogs.Errors.empty() ? "" : Dialogs.Errors[0]);
  EXPECT_NE(Dialogs.Messages[0].find("is now trusted"), std::string::npos) << Dialogs.Messages[0];
  EXPECT_NE(Dialogs.Messages[0].find(nssdb.string()), std::string::npos) << Dialogs.Messages[0];
  EXPECT_NE(Dialogs.Messages[0].find("\"Remove from this user's browsers\""), std::string::npos);
  EXPECT_NE(Dialogs.Messages[1].find("no longer trusted"), std::string::npos) << Dialogs.Messages[1];
  std::string listed;
  RunToEnd({"/usr/bin/certutil", "-L", "-d", "sql:" + nssdb.string()}, {}, &listed);
  EXPECT_EQ(listed.find("Tarvo Pondrel local authority"), std::string::npos) << listed;
}

}  // namespace
}  // namespace tarvo::app::test
