/*
 * Builds the TLS dialog in code and moves its values between the fields and the settings. The
 * constructor places the widgets without captions; FormShow fills those in before each showing.
 * LoadFromSettings is called neither by the constructor nor on showing, so the owner calls it to
 * fill the fields. OK writes the values back and then tells the owner through a hook, while the
 * browser buttons just pass their choice on.
 */
#include "app/ConfigTLS.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QToolButton>

#include "app/BrowserTrustAction.h"
#include "config/Settings.h"

namespace tarvo::app {

// `settings` is kept by reference and must outlive the dialog.
TfmConfigTLS::TfmConfigTLS(config::TSettings& settings, THooks hooks)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint),
      settings_(settings),
      hooks_(std::move(hooks)) {
  setObjectName("fmConfigTLS");
  setFixedSize(320, 264);
  setModal(true);
  // Takes the member pointers by reference and fills them in. A group at y = 54 has its label at
  // 54 and its edit from 72 to 96, which leaves 4 pixels before the next group at 100.
  auto field = [this](QLabel*& label, QLineEdit*& edit, int y) {
    label = new QLabel(this);
    label->setGeometry(8, y, 300, 16);
    edit = new QLineEdit(this);
    edit->setGeometry(8, y + 18, 304, 24);
    label->setBuddy(edit);
  };
  field(lblCertFile, edtCertFile, 8);
  field(lblKeyFile, edtKeyFile, 54);
  field(lblPassword, edtPassword, 100);
  edtCertFile->setObjectName("edtCertFile");
  edtKeyFile->setObjectName("edtKeyFile");
  edtPassword->setObjectName("edtPassword");
  // The two file fields give up width for their "..." buttons: 8 + 276 ends at 284, and the button
  // covers 288 to 312, the right edge of the full-width password field.
  edtCertFile->resize(276, 24);
  edtKeyFile->resize(276, 24);
  edtPassword->setEchoMode(QLineEdit::Password);
  // Reads the edit's y to line the button up with it, so the field must have been placed first.
  auto chooser = [this](QLineEdit* edit, const char* name) {
    auto* button = new QToolButton(this);
    button->setObjectName(name);
    button->setText("...");  // never translated
    button->setGeometry(288, edit->y(), 24, 24);
    connect(button, &QToolButton::clicked, this, [this, edit] { ChooseFile(edit); });
    return button;
  };
  SpeedButton1 = chooser(edtCertFile, "SpeedButton1");
  SpeedButton2 = chooser(edtKeyFile, "SpeedButton2");
  chbSavePassword = new QCheckBox(this);
  chbSavePassword->setObjectName("chbSavePassword");
  chbSavePassword->setGeometry(8, 146, 200, 20);
  auto trustButton = [this](const char* name, int y, bool add) {
    auto* button = new QPushButton(this);
    button->setObjectName(name);
    button->setGeometry(8, y, 304, 26);
    // The hook is tested at the click; without one the button does nothing.
    connect(button, &QPushButton::clicked, this, [this, add] {
      if (hooks_.ChangeBrowserTrust) hooks_.ChangeBrowserTrust(add);
    });
    return button;
  };
  btnTrust = trustButton("btnTrust", 172, true);
  btnUntrust = trustButton("btnUntrust", 202, false);
  btnOK = new QPushButton(this);
  btnOK->setObjectName("btnOK");
  btnOK->setGeometry(232, 234, 80, 26);
  btnOK->setDefault(true);
  connect(btnOK, &QPushButton::clicked, this, [this] { btnOKClick(); });
}

void TfmConfigTLS::showEvent(QShowEvent* event) {
  // Captions are set before the base class handles the event, so a language changed since the last
  // showing is already in place.
  FormShow();
  QDialog::showEvent(event);
}

// Translate must be set: unlike the other two hooks, it is called without a test.
void TfmConfigTLS::FormShow() {
  setWindowTitle(QString::fromStdString(hooks_.Translate("TLS configuration")));
  lblCertFile->setText(QString::fromStdString(hooks_.Translate("Certificate file")));
  lblKeyFile->setText(QString::fromStdString(hooks_.Translate("Private key file")));
  lblPassword->setText(QString::fromStdString(hooks_.Translate("Private key password")));
  chbSavePassword->setText(QString::fromStdString(hooks_.Translate("Save password")));
  btnTrust->setText(QString::fromStdString(hooks_.Translate(kTrustInBrowsersText)));
  btnUntrust->setText(QString::fromStdString(hooks_.Translate(kRemoveFromBrowsersText)));
  btnOK->setText(QString::fromStdString(hooks_.Translate("OK")));
}

// Overwrites whatever was typed but not confirmed with OK.
void TfmConfigTLS::LoadFromSettings() {
  edtCertFile->setText(QString::fromStdString(settings_.CertFile.get()));
  edtKeyFile->setText(QString::fromStdString(settings_.KeyFile.get()));
  edtPassword->setText(QString::fromStdString(settings_.KeyPassword.get()));
  chbSavePassword->setChecked(settings_.SavePassword);
}

void TfmConfigTLS::ChooseFile(QLineEdit* edit) {
  const QString chosen =
      QFileDialog::getOpenFileName(this, windowTitle(), edit->text(), "PEM (*.pem *.crt *.key);;*");
  // A cancelled file dialog returns an empty string, and the field then keeps its path.
  if (!chosen.isEmpty()) edit->setText(chosen);
}

// Takes the fields as they stand; the paths and the password are not checked here.
void TfmConfigTLS::btnOKClick() {
  settings_.CertFile = edtCertFile->text().toStdString();
  settings_.KeyFile = edtKeyFile->text().toStdString();
  // The password is used in this run either way; the settings store writes it to the file
  // only while SavePassword is set.
  settings_.KeyPassword = edtPassword->text().toStdString();
  settings_.SavePassword = chbSavePassword->isChecked();
  // The dialog is closed as accepted before the hook runs, and the hook already finds the new
  // values in the settings.
  accept();
  if (hooks_.Stored) hooks_.Stored();
}

}  // namespace tarvo::app
