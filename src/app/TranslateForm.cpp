// Putting the texts of the selected language on the window and its tray menu.
#include <QAction>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <algorithm>

#include "app/AppInfo.h"
#include "app/LogView.h"
#include "app/MainWindow.h"
#include "config/Languages.h"
#include "config/Settings.h"

namespace tarvo::app {

namespace {

// Spacing between a label and the edit box it names, and the page margin left of the label.
constexpr int kLabelSpacing = 3;
constexpr int kPageMargin = 8;

// The text with line breaks between words where it would be wider than the check box's text
// area; a single word wider than that stays whole.
QString WrapToWidth(const QString& text, const QCheckBox& box) {
  const QFontMetrics metrics(box.font());
  // The indicator and the gap after it take the rest of the box's width.
  const int width = box.width() - box.style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, &box) -
                    box.style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, &box) - 2;
  QString wrapped, line;
  for (const QString& word : text.split(' ', Qt::SkipEmptyParts)) {
    const QString longer = line.isEmpty() ? word : line + ' ' + word;
    if (!line.isEmpty() && metrics.horizontalAdvance(longer) > width) {
      wrapped += line + '\n';
      line = word;
    } else {
      line = longer;
    }
  }
  return wrapped + line;
}

}  // namespace

void TfmMain::PlaceBottomRow() {
  const QFontMetrics metrics(font());
  // Buttons as wide as their texts, with the room the style gives a button's text.
  const auto buttonWidth = [&metrics](const QPushButton* button) {
    return std::max(75, metrics.horizontalAdvance(button->text()) + 24);
  };
  btnOpenBrowser->setGeometry(kPageMargin - 4, btnOpenBrowser->y(), buttonWidth(btnOpenBrowser),
                              btnOpenBrowser->height());
  btnOpenFolder->setGeometry(btnOpenBrowser->geometry().right() + 1 + 4, btnOpenFolder->y(),
                             buttonWidth(btnOpenFolder), btnOpenFolder->height());
  // The switch at the right end of the address's row, the address taking what is left.
  const int right = width() - 4;
  const int boxWidth =
      metrics.horizontalAdvance(chbServerActive->text()) +
      chbServerActive->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, chbServerActive) +
      chbServerActive->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr,
                                            chbServerActive) +
      6;
  chbServerActive->setGeometry(right - boxWidth, chbServerActive->y(), boxWidth,
                               chbServerActive->height());
  const int addressRight = chbServerActive->isVisibleTo(this) ? right - boxWidth - 8 : right;
  lblAddress->setGeometry(kPageMargin, lblAddress->y(), addressRight - kPageMargin,
                          lblAddress->height());
}

void TfmMain::TranslateForm() {
  if (Languages) {
    Languages->SelectLanguage(settings_->Language.get());
    const std::string selected = Languages->Selected();
    if (selected != settings_->Language.get()) settings_->Language = selected;
  }
  auto text = [this](const char* english) { return QString::fromStdString(Translate(english)); };
  auto tab = [this](QWidget* page, const QString& caption) {
    PageControl1->setTabText(PageControl1->indexOf(page), caption);
  };

  btnOK->setText(text("OK"));
  btnCancel->setText(text("Cancel"));
  tab(tshMisc, text("Misc."));
  gbxGeneral->setTitle(text("General"));
  gbxLanguage->setTitle(text("Language"));
  chbAutoStart->setText(text("Start Pondrel when I log in"));
  gbxPHP->setTitle(text("PHP settings"));
  lblMaxUpload->setText(text("Max. upload size (MB)"));
  tab(tshServer, text("Server"));
  gbxPortSettings->setTitle(text("Port settings"));
  lblServerPort->setText(text("Server port"));
  chbWinFirewall->setText(text("Open Pondrel in Windows Firewall"));
  chbUPNP->setText(text("Enable UPnP"));
  rgpIPRanges->setTitle(text("Allowed IP ranges"));
  rbIPRange[0]->setText(text("all (including internet)"));
  rbIPRange[1]->setText(text("local subnet"));
  rbIPRange[2]->setText(text("localhost"));
  gbxMiscServerSettings->setTitle(text("Misc. settings"));
  chbZLib->setText(text("enable ZLib compression"));
  chbKeepAlive->setText(
      WrapToWidth(text("Keep connections open for further requests (faster pages)"), *chbKeepAlive));
  chbCleanURLs->setText(
      WrapToWidth(text("Send unknown paths to index.php (clean URLs)"), *chbCleanURLs));
  tab(tshSMTP, text("SMTP"));
  lblSMTP->setText(text("If you use Tarvo Pondrel on a dial-up machine most SMTP servers will "
                        "reject mails from the Pondrel.") +
                   " " +
                   text("In this case you have to enter a valid SMTP host address with username "
                        "and password so Pondrel can act as mail client to sent validation "
                        "eMails using your mail account."));
  chbSMTPActive->setText(text("Activate SMTP server"));

  // The SMTP port label keeps its place at the page margin and takes the width of its
  // text; the edit box follows it at the label spacing.
  lblSMTPServerPort->setText(text("Server port:"));
  const int labelWidth =
      QFontMetrics(lblSMTPServerPort->font()).horizontalAdvance(lblSMTPServerPort->text());
  lblSMTPServerPort->setGeometry(kPageMargin, lblSMTPServerPort->y(), labelWidth,
                                 lblSMTPServerPort->height());
  edtSMTPServerPort->move(labelWidth + kLabelSpacing + kPageMargin, edtSMTPServerPort->y());

  gbxExternalSMPT->setTitle(text("Settings for external SMTP"));
  chbNeverDirectMail->setText(text("Send mail only using external SMTP"));
  lblSMTPHost->setText(text("SMTP host address"));
  lblUsername->setText(text("Username"));
  lblPassword->setText(text("Password"));
  tab(tshAbout, text("About"));
  lblVersion->setText(text("Version") + " " + kVersion);
  // One sentence: a language builds "by" + name in its own way ("entwickelt vom ...").
  lblDevBy->setText(text("developed by the Tarvo Pondrel team"));
  SetLinkText(lblTarvoHome, Translate("visit the official Tarvo homepage"));
  gbxInfo->setTitle(text("Info"));
  lblComponents->setText(text("Tarvo Pondrel includes following third party components:"));
  // PHP's licence asks for this acknowledgment: in English it stays at hand as the tool tip.
  lblPHPNotice->setText(text(kPHPNotice));
  lblPHPNotice->setToolTip(lblPHPNotice->text() == kPHPNotice ? QString() : QString(kPHPNotice));
  tab(tshLog, text("Log"));
  btnSendNow->setText(text("Send now"));
  ShowOutboxCount();
  miOpenInDefaultBrowser->setText(text("Open in default Browser"));
  Exit1->setText(text("Exit"));
  btnExit->setText(text("Exit"));
  Settings1->setText(text("Settings"));
  chbUpdates->setText(text("Check for new version at startup"));

  // The update button is as wide as its text in the window's font plus 10 pixels and
  // centred on the page; a text wider than the page makes it overlap both sides equally.
  btnUpdates->setText(text("Check for new version"));
  const int buttonWidth = QFontMetrics(font()).horizontalAdvance(btnUpdates->text()) + 10;
  const int left = (PageControl1->PageWidth() - buttonWidth) / 2;  // C++ rounds toward zero
  btnUpdates->setGeometry(left, btnUpdates->y(), buttonWidth, btnUpdates->height());

  miServerActive->setText(text("Pondrel active"));
  chbServerActive->setText(text("Pondrel active"));
  btnOpenBrowser->setText(text("Open in browser"));
  btnOpenFolder->setText(text("Open folder"));
  btnOpenFolder->setToolTip(QString::fromStdString(settings_ ? settings_->DocRoot : std::string()));
  RichEdit1->SetDroppedNote(text("Older lines were removed: the log keeps the last %d lines."));
  ShowAddress();
  chbEnableTLS->setText(text("Enable TLS"));
  lblOpenSSL->setText(
      text("TSL support requires OpenSSL libraries which have to be installed separately."));
  SetLinkText(lblOpenSSLDownload, Translate("Download a Win32 Installer for OpenSSL."));
  btnConfigTLS->setText(text("Config"));
  gbxTarvo->setTitle(text("Tarvo"));
  chbPreferUpdate->setText(text("prefer update.php over index.php"));
}

}  // namespace tarvo::app
