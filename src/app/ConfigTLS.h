// TfmConfigTLS: the certificate file, the private key file and its password, and whether the
// password is kept in settings.ini; two buttons enter the installation's local authority into
// this user's browsers or take it out again. Its texts are set in the current language at
// every showing.
#pragma once

#include <QDialog>
#include <functional>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QToolButton;

namespace tarvo::config {
class TSettings;
}

namespace tarvo::app {

class TfmConfigTLS : public QDialog {
 public:
  struct THooks {
    std::function<std::string(const std::string&)> Translate;
    // Called after OK stored the values: save the settings, rebuild a TLS listener.
    std::function<void()> Stored;
    // Called by the two browser buttons: true to enter the local authority, false to take it
    // out again. The hook does the work and tells the user.
    std::function<void(bool add)> ChangeBrowserTrust;
  };
  TfmConfigTLS(config::TSettings& settings, THooks hooks);

  // Fills the four fields from the settings.
  void LoadFromSettings();
  // OK: stores the four values in the settings and calls the Stored hook.
  void btnOKClick();

  QLabel *lblCertFile = nullptr, *lblKeyFile = nullptr, *lblPassword = nullptr;
  QLineEdit *edtCertFile = nullptr, *edtKeyFile = nullptr, *edtPassword = nullptr;
  QToolButton *SpeedButton1 = nullptr, *SpeedButton2 = nullptr;
  QCheckBox* chbSavePassword = nullptr;
  QPushButton *btnTrust = nullptr, *btnUntrust = nullptr;
  QPushButton* btnOK = nullptr;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void FormShow();
  void ChooseFile(QLineEdit* edit);

  config::TSettings& settings_;
  THooks hooks_;
};

}  // namespace tarvo::app
