// TfmConfigTLS: the certificate file, the private key file and its password, and whether the
// password is kept in settings.ini. Its texts are set in the current language at every showing.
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
