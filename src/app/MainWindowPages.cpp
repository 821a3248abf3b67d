// The five pages of the settings window, filling them from the settings and reading them back.
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <algorithm>

#include "app/AppInfo.h"
#include "app/ConfigTLS.h"
#include "app/LogView.h"
#include "app/MainWindow.h"
#include "config/Languages.h"
#include "config/Settings.h"

namespace tarvo::app {

namespace {

// Builds the settings window's widgets once and then moves values between them and the settings.
// BuildPages comes first: it makes the tabs, has the Build methods fill four of them, and fills
// the log tab and the rows below the tabs itself. LoadSettingsToForm then copies the settings into
// the widgets, and ReadForm gathers what the widgets hold into a TFormValues without touching the
// settings. Both dereference the widget pointers, so neither may run before BuildPages. Most
// captions are left empty here, and the positions are pixels relative to each widget's parent.
constexpr const char* kDefaultLanguageEntry = "English (Default)";  // never translated

// The parent owns the new widget and deletes it, so the members that keep these pointers must not.
// A type used here needs a constructor that takes just the parent.
template <typename T>
T* Make(QWidget* parent, const char* name, int x, int y, int w, int h) {
  auto* widget = new T(parent);
  widget->setObjectName(name);
  widget->setGeometry(x, y, w, h);
  return widget;
}

}  // namespace

// The label comes back without text, so nothing shows until SetLinkText is called. The address is
// kept in the "url" property because the text may be set again later, and SetLinkText rebuilds the
// whole anchor each time.
QLabel* TfmMain::MakeLink(QWidget* parent, const std::string& url) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  label->setProperty("url", QString::fromStdString(url));
  connect(label, &QLabel::linkActivated, this,
          [this](const QString& address) { dialogs_.OpenURL(address.toStdString()); });
  return label;
}

// Works on labels from MakeLink, whose "url" property it reads. Both parts are escaped so that an
// ampersand or quote can't break the tag. They go into one arg call, which replaces both
// placeholders in a single pass; with two chained calls a percent escape inside the address could
// be taken for a placeholder.
void SetLinkText(QLabel* label, const std::string& text) {
  label->setText(QString("<a href=\"%1\">%2</a>")
                     .arg(label->property("url").toString().toHtmlEscaped(),
                          QString::fromStdString(text).toHtmlEscaped()));
}

void TfmMain::BuildPages() {
  PageControl1 = Make<TPageControl>(this, "PageControl1", 4, 4, 342, 330);
  tshMisc = new QWidget;
  tshServer = new QWidget;
  tshSMTP = new QWidget;
  tshAbout = new QWidget;
  tshLog = new QWidget;
  tshMisc->setObjectName("tshMisc");
  tshServer->setObjectName("tshServer");
  tshSMTP->setObjectName("tshSMTP");
  tshAbout->setObjectName("tshAbout");
  tshLog->setObjectName("tshLog");
  // The order of this list is the order of the tabs, from index 0 for tshMisc to 4 for tshLog.
  // addTab also gives the pages, made without a parent, to the tab control, which deletes them.
  for (QWidget* page : {tshMisc, tshServer, tshSMTP, tshAbout, tshLog})
    PageControl1->addTab(page, QString());
  BuildMiscPage();
  BuildServerPage();
  BuildSMTPPage();
  BuildAboutPage();
  RichEdit1 = new TLogView(tshLog);
  RichEdit1->setObjectName("RichEdit1");
  RichEdit1->setGeometry(4, 4, 328, 262);
  lblOutbox = Make<QLabel>(tshLog, "lblOutbox", 6, 272, 214, 22);
  btnSendNow = Make<QPushButton>(tshLog, "btnSendNow", 222, 270, 110, 26);
  btnSendNow->setEnabled(false);
  connect(btnSendNow, &QPushButton::clicked, this,
          [this] { Guarded([this] { btnSendNowClick(); }); });

  // Where the program is: its address, the servers' switch, the browser and the folder.
  lblAddress = Make<QLabel>(this, "lblAddress", 8, 338, 334, 20);
  lblAddress->setTextFormat(Qt::RichText);
  lblAddress->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
  connect(lblAddress, &QLabel::linkActivated, this,
          [this] { Guarded([this] { miOpenInDefaultBrowserClick(); }); });
  // Shares its row with lblAddress and covers that label's right end, x 230 to 342, so the two
  // can't both use the full row.
  chbServerActive = Make<QCheckBox>(this, "chbServerActive", 230, 338, 112, 20);
  chbServerActive->hide();
  // The check mark follows ServersActive only, never the click itself, as the menu's.
  connect(chbServerActive, &QCheckBox::clicked, this, [this] {
    // Qt has already flipped the box when clicked arrives. Putting it back first keeps it true to
    // the servers even if the action below fails or changes nothing. setChecked emits no clicked,
    // so this doesn't call itself.
    chbServerActive->setChecked(ServersActive());
    Guarded([this] { miServerActiveClick(); });
  });
  btnOpenBrowser = Make<QPushButton>(this, "btnOpenBrowser", 4, 362, 150, 26);
  connect(btnOpenBrowser, &QPushButton::clicked, this,
          [this] { Guarded([this] { miOpenInDefaultBrowserClick(); }); });
  btnOpenFolder = Make<QPushButton>(this, "btnOpenFolder", 158, 362, 120, 26);
  connect(btnOpenFolder, &QPushButton::clicked, this,
          [this] { Guarded([this] { btnOpenFolderClick(); }); });

  btnOK = Make<QPushButton>(this, "btnOK", 186, 396, 75, 26);
  btnCancel = Make<QPushButton>(this, "btnCancel", 267, 396, 75, 26);
  btnOK->setDefault(true);
  btnOK->setAutoDefault(true);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
  connect(btnCancel, &QPushButton::clicked, this, [this] { btnCancelClick(); });
  btnExit = Make<QPushButton>(this, "btnExit", 4, 396, 75, 26);
  btnExit->hide();
  connect(btnExit, &QPushButton::clicked, this, [this] { Exit1Click(); });
}

void TfmMain::BuildMiscPage() {
  gbxLanguage = Make<QGroupBox>(tshMisc, "gbxLanguage", 8, 4, 320, 56);
  cbxLanguage = Make<QComboBox>(gbxLanguage, "cbxLanguage", 10, 22, 300, 24);
  cbxLanguage->setEditable(true);
  // Typed text must not become an entry: ReadForm recognises the default language by its place at
  // index 0.
  cbxLanguage->setInsertPolicy(QComboBox::NoInsert);
  gbxGeneral = Make<QGroupBox>(tshMisc, "gbxGeneral", 8, 64, 320, 104);
  chbAutoStart = Make<QCheckBox>(gbxGeneral, "chbAutoStart", 10, 22, 300, 20);
  chbUpdates = Make<QCheckBox>(gbxGeneral, "chbUpdates", 10, 44, 300, 20);
  // A child of the page, not of the group: it is centred on the page whatever its width.
  btnUpdates = Make<QPushButton>(tshMisc, "btnUpdates", 90, 134, 150, 26);
  connect(btnUpdates, &QPushButton::clicked, this,
          [this] { Guarded([this] { btnUpdatesClick(); }); });
  gbxPHP = Make<QGroupBox>(tshMisc, "gbxPHP", 8, 172, 320, 56);
  lblMaxUpload = Make<QLabel>(gbxPHP, "lblMaxUpload", 10, 26, 200, 20);
  UpDown1 = Make<QSpinBox>(gbxPHP, "UpDown1", 220, 22, 60, 24);
  UpDown1->setRange(1, 100);
  UpDown1->setSingleStep(1);
  // The spin box makes and owns its line edit; it is looked up by type, and edtMaxUpload is just a
  // second way to reach it.
  edtMaxUpload = UpDown1->findChild<QLineEdit*>();
  edtMaxUpload->setObjectName("edtMaxUpload");
  edtMaxUpload->setReadOnly(true);  // the arrows are the only way to change it
  lblMaxUpload->setBuddy(UpDown1);
  gbxTarvo = Make<QGroupBox>(tshMisc, "gbxTarvo", 8, 232, 320, 52);
  chbPreferUpdate = Make<QCheckBox>(gbxTarvo, "chbPreferUpdate", 10, 22, 300, 20);
}

void TfmMain::BuildServerPage() {
  gbxPortSettings = Make<QGroupBox>(tshServer, "gbxPortSettings", 8, 2, 320, 67);
  lblServerPort = Make<QLabel>(gbxPortSettings, "lblServerPort", 10, 20, 150, 20);
  edtServerPort = Make<QLineEdit>(gbxPortSettings, "edtServerPort", 170, 18, 80, 24);
  lblServerPort->setBuddy(edtServerPort);
  // This platform has no firewall the program could open (the firewall layer stays inert),
  // so the box is not offered; its setting is still loaded, applied and saved.
  chbWinFirewall = Make<QCheckBox>(gbxPortSettings, "chbWinFirewall", 10, 44, 300, 20);
  chbWinFirewall->hide();
  // Takes the same place as the hidden chbWinFirewall, so showing that box again means moving one
  // of them.
  chbUPNP = Make<QCheckBox>(gbxPortSettings, "chbUPNP", 10, 44, 300, 20);
  rgpIPRanges = Make<QGroupBox>(tshServer, "rgpIPRanges", 8, 71, 320, 74);
  rgpIPRangesItems = new QButtonGroup(rgpIPRanges);
  rgpIPRangesItems->setExclusive(false);  // lets a value outside the items select none
  for (int i = 0; i < 3; ++i) {
    rbIPRange[i] = Make<QRadioButton>(rgpIPRanges, "rgpIPRangesItem", 10, 16 + 19 * i, 300, 20);
    // Radio buttons with the same parent exclude each other even without a group, so this must be
    // off as well, or the last checked one could not be cleared.
    rbIPRange[i]->setAutoExclusive(false);
    rgpIPRangesItems->addButton(rbIPRange[i], i);
    // With exclusion off, a click on the checked button would clear it. The loop sets all three
    // instead: a click on button 1 leaves 1 on and 0 and 2 off, whatever was set before.
    connect(rbIPRange[i], &QRadioButton::clicked, this, [this, i] {
      for (int j = 0; j < 3; ++j) rbIPRange[j]->setChecked(j == i);
    });
  }
  gbxMiscServerSettings = Make<QGroupBox>(tshServer, "gbxMiscServerSettings", 8, 147, 320, 132);
  chbZLib = Make<QCheckBox>(gbxMiscServerSettings, "chbZLib", 10, 18, 300, 20);
  chbEnableTLS = Make<QCheckBox>(gbxMiscServerSettings, "chbEnableTLS", 10, 38, 190, 20);
  btnConfigTLS = Make<QPushButton>(gbxMiscServerSettings, "btnConfigTLS", 200, 34, 110, 26);
  connect(btnConfigTLS, &QPushButton::clicked, this,
          [this] { Guarded([this] { btnConfigTLSClick(); }); });
  // Two lines each: TranslateForm breaks their texts to the width.
  chbKeepAlive = Make<QCheckBox>(gbxMiscServerSettings, "chbKeepAlive", 10, 60, 300, 32);
  chbCleanURLs = Make<QCheckBox>(gbxMiscServerSettings, "chbCleanURLs", 10, 92, 300, 32);
  lblOpenSSL = Make<QLabel>(gbxMiscServerSettings, "lblOpenSSL", 10, 124, 300, 30);
  lblOpenSSL->setWordWrap(true);
  lblOpenSSLDownload = MakeLink(gbxMiscServerSettings, kOpenSSLDownloadURL);
  lblOpenSSLDownload->setObjectName("lblOpenSSLDownload");
  lblOpenSSLDownload->setGeometry(10, 154, 300, 16);
}

void TfmMain::BuildSMTPPage() {
  chbSMTPActive = Make<QCheckBox>(tshSMTP, "chbSMTPActive", 8, 6, 320, 20);
  connect(chbSMTPActive, &QCheckBox::clicked, this, [this] { chbSMTPActiveClick(); });
  lblSMTPServerPort = Make<QLabel>(tshSMTP, "lblSMTPServerPort", 8, 32, 80, 20);
  edtSMTPServerPort = Make<QLineEdit>(tshSMTP, "edtSMTPServerPort", 91, 30, 60, 24);
  lblSMTPServerPort->setBuddy(edtSMTPServerPort);
  lblSMTP = Make<QLabel>(tshSMTP, "lblSMTP", 8, 58, 322, 106);
  lblSMTP->setWordWrap(true);
  lblSMTP->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  chbNeverDirectMail = Make<QCheckBox>(tshSMTP, "chbNeverDirectMail", 8, 164, 322, 20);
  gbxExternalSMPT = Make<QGroupBox>(tshSMTP, "gbxExternalSMPT", 8, 188, 320, 110);
  // Takes the member pointers by reference, so each call both makes a label with its field and
  // stores them. Rows are 29 pixels apart, and the last field ends at 78 + 24 = 102 inside the
  // group's height of 110.
  auto row = [this](QLabel*& label, const char* labelName, QLineEdit*& edit, const char* name,
                    int y) {
    label = Make<QLabel>(gbxExternalSMPT, labelName, 10, y + 2, 140, 20);
    edit = Make<QLineEdit>(gbxExternalSMPT, name, 152, y, 158, 24);
    label->setBuddy(edit);
  };
  row(lblSMTPHost, "lblSMTPHost", edtSMTPHost, "edtSMTPHost", 20);
  row(lblUsername, "lblUsername", edtUsername, "edtUsername", 49);
  row(lblPassword, "lblPassword", edtPassword, "edtPassword", 78);
  // Hides the characters on the screen only; text() still returns the real password to ReadForm.
  edtPassword->setEchoMode(QLineEdit::Password);
}

void TfmMain::BuildAboutPage() {
  imgLogo = Make<QLabel>(tshAbout, "imgLogo", 8, 8, 48, 48);
  // ImageList1 must be filled before the pages are built. The pixel ratio gives a pixmap with
  // enough pixels for a scaled screen while it still takes up 48 by 48.
  imgLogo->setPixmap(ImageList1[1].pixmap(QSize(48, 48), devicePixelRatioF()));
  lblVersion = Make<QLabel>(tshAbout, "lblVersion", 68, 6, 266, 18);
  lblDevBy = Make<QLabel>(tshAbout, "lblDevBy", 68, 24, 266, 18);
  lblTarvoHome = MakeLink(tshAbout, kTarvoHomeURL);
  lblTarvoHome->setObjectName("lblTarvoHome");
  lblTarvoHome->setGeometry(68, 42, 260, 18);
  gbxInfo = Make<QGroupBox>(tshAbout, "gbxInfo", 8, 64, 320, 236);
  lblComponents = Make<QLabel>(gbxInfo, "lblComponents", 8, 18, 306, 30);
  lblComponents->setWordWrap(true);
  // y is the top of the next credit line, and what follows the list hangs from its final value.
  // Four credits stand at 48, 63, 78 and 93 and leave y at 108, so the notice starts at 110 and
  // the link at 141. Nine credits still fit the group's height of 236, since the link then ends at
  // 183 + 49 = 232; a tenth would push it to 247.
  int y = 48;
  int index = 1;
  for (const TCredit& credit : kCredits) {
    QLabel* link = MakeLink(gbxInfo, credit.URL);
    link->setObjectName(QString("lblCredit%1").arg(index++));
    link->setGeometry(14, y, 300, 15);
    SetLinkText(link, credit.Text);  // credit lines keep their texts in every language
    lblCredits.push_back(link);
    y += 15;
  }
  lblPHPNotice = Make<QLabel>(gbxInfo, "lblPHPNotice", 8, y + 2, 306, 30);
  lblPHPNotice->setWordWrap(true);
  Label10 = MakeLink(gbxInfo, kPHPDownloadURL);
  Label10->setObjectName("Label10");
  Label10->setGeometry(14, y + 33, 300, 16);
  SetLinkText(Label10, kPHPDownloadURL);
}

// Depends on the check box alone, so it can be called after any change of it. Disabled fields keep
// their texts, and ReadForm returns them even while SMTP is off.
void TfmMain::UpdateSMTPControls() {
  const bool on = chbSMTPActive->isChecked();
  for (QWidget* control :
       std::initializer_list<QWidget*>{gbxExternalSMPT, chbNeverDirectMail, edtSMTPServerPort,
                                       edtSMTPHost, edtUsername, edtPassword})
    control->setEnabled(on);
}

// May be called again at any time after BuildPages to show the settings afresh; it replaces
// whatever the user has typed but not yet applied.
void TfmMain::LoadSettingsToForm() {
  config::TSettings& s = *settings_;
  chbUPNP->setChecked(s.UseUPnP);
  edtServerPort->setText(QString::number(s.ServerPort));
  chbWinFirewall->setChecked(s.UseWinFirewall);

  edtSMTPHost->setText(QString::fromStdString(s.SMTPHost.get()));
  edtUsername->setText(QString::fromStdString(s.SMTPUsername.get()));
  edtPassword->setText(QString::fromStdString(s.SMTPPassword.get()));
  chbNeverDirectMail->setChecked(s.NeverDirect);
  chbSMTPActive->setChecked(s.SMTPActive);
  // setChecked emits no clicked, so the handler of chbSMTPActive doesn't run and the fields must
  // be brought in line here.
  UpdateSMTPControls();
  edtSMTPServerPort->setText(QString::number(s.SMTPPort));

  // A larger setting is cut to the range: 250 shows as 100, and ReadForm then returns 100.
  UpDown1->setValue(s.MaxUploadMB);  // the control keeps 1 to 100

  const int range = s.IPRanges;
  // Values above 2 select the last button and negative ones select none: 5 gives button 2, while
  // -1 leaves all three off, which ReadForm returns as -1 again.
  for (int i = 0; i < 3; ++i) rbIPRange[i]->setChecked(range >= 0 && std::min(range, 2) == i);

  chbZLib->setChecked(s.UseZLib);
  chbEnableTLS->setChecked(s.UseTLS);
  // Without OpenSSL the box is greyed but keeps its check mark, so ReadForm still returns the
  // stored choice.
  chbEnableTLS->setEnabled(s.OpenSSLAvailable);
  btnConfigTLS->setEnabled(s.OpenSSLAvailable);
  // The notice about installing OpenSSL, and the link to it, only while TLS can't be had.
  lblOpenSSL->setVisible(!s.OpenSSLAvailable);
  lblOpenSSLDownload->setVisible(!s.OpenSSLAvailable);
  // The group must reach below its last visible control: chbCleanURLs ends at 92 + 32 = 124, and
  // the download link, when shown, at 154 + 16 = 170.
  gbxMiscServerSettings->resize(gbxMiscServerSettings->width(), s.OpenSSLAvailable ? 128 : 174);
  chbKeepAlive->setChecked(s.KeepAlive);
  // The box shows only whether a front controller is set, not which one; ReadForm passes on just
  // the yes or no.
  chbCleanURLs->setChecked(!s.FrontController.empty());

  // The TLS window may not exist yet; once it does, it has to show the same settings as the pages.
  if (fmConfigTLS_) fmConfigTLS_->LoadFromSettings();

  chbAutoStart->setChecked(s.AutoStart);
  if (s.OnRemovableDrive) chbAutoStart->setEnabled(false);

  // Emptied first so that a second load doesn't double the entries. The default entry must be
  // added before the languages to get index 0, and it is the only one when Languages is null.
  cbxLanguage->clear();
  cbxLanguage->addItem(kDefaultLanguageEntry);
  if (Languages)
    for (int i = 0; i < Languages->LanguageCount(); ++i)
      cbxLanguage->addItem(QString::fromStdString(Languages->LanguageName(i)));
  const std::string language = s.Language.get();
  // An empty language setting stands for the default entry.
  const QString text = language.empty() ? kDefaultLanguageEntry : QString::fromStdString(language);
  const int entry = cbxLanguage->findText(text, Qt::MatchExactly);
  if (entry >= 0) cbxLanguage->setCurrentIndex(entry);
  // Comes after setCurrentIndex, which sets the text itself. A language missing from the list is
  // thus still shown by its name and read back unchanged.
  cbxLanguage->setEditText(text);

  chbUpdates->setChecked(s.CheckForUpdates);
  chbPreferUpdate->setChecked(s.PreferUpdate);
}

// Checks and converts nothing: both ports stay the text the user typed, so whoever takes the
// values has to deal with empty or non-numeric input.
TFormValues TfmMain::ReadForm() const {
  TFormValues form;
  form.ServerPortText = edtServerPort->text().toStdString();
  form.SMTPPortText = edtSMTPServerPort->text().toStdString();
  // Stays -1 when no button is checked.
  form.IPRangeIndex = -1;
  for (int i = 0; i < 3; ++i)
    if (rbIPRange[i]->isChecked()) form.IPRangeIndex = i;
  form.ZLib = chbZLib->isChecked();
  form.SMTPHost = edtSMTPHost->text().toStdString();
  form.SMTPUsername = edtUsername->text().toStdString();
  form.SMTPPassword = edtPassword->text().toStdString();
  form.NeverDirect = chbNeverDirectMail->isChecked();
  form.WinFirewall = chbWinFirewall->isChecked();
  form.UPnP = chbUPNP->isChecked();
  form.EnableTLS = chbEnableTLS->isChecked();
  form.KeepAlive = chbKeepAlive->isChecked();
  form.CleanURLs = chbCleanURLs->isChecked();
  form.SMTPActive = chbSMTPActive->isChecked();
  form.UpDownPosition = UpDown1->value();
  form.LanguageText = cbxLanguage->currentText().toStdString();
  // Both tests are needed. Typing over the first entry can leave the index at 0 with a different
  // text, and the same words typed while another entry is current don't count as the default
  // entry.
  form.LanguageIsDefaultEntry =
      cbxLanguage->currentIndex() == 0 && cbxLanguage->currentText() == kDefaultLanguageEntry;
  form.AutoStart = chbAutoStart->isChecked();
  form.CheckForUpdates = chbUpdates->isChecked();
  form.PreferUpdate = chbPreferUpdate->isChecked();
  return form;
}

}  // namespace tarvo::app
