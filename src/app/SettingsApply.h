// The settings window's OK: checks the two port fields, stores what changed and applies it in
// a fixed order (the running listener's settings, firewall, listener and UPnP, mail reception,
// php.ini, language), then saves.
#pragma once

#include <string>

namespace tarvo::config {
class TSettings;
}

namespace tarvo::app {

// What the settings window's controls hold when OK is pressed.
struct TFormValues {
  std::string ServerPortText;
  std::string SMTPPortText;
  int IPRangeIndex = 0;  // -1 when no item is selected
  bool ZLib = false;
  std::string SMTPHost, SMTPUsername, SMTPPassword;
  bool NeverDirect = true;
  bool WinFirewall = false;
  bool UPnP = false;
  bool EnableTLS = false;
  bool KeepAlive = false;
  bool CleanURLs = false;  // unknown paths go to a front-controller script
  bool SMTPActive = false;
  int UpDownPosition = 10;
  std::string LanguageText;
  bool LanguageIsDefaultEntry = false;  // the selected entry is "English (Default)"
  bool AutoStart = false;
  bool CheckForUpdates = true;
  bool PreferUpdate = true;
};

// The operations OK uses, carried out by the window.
class ISettingsApplyActions {
 public:
  virtual ~ISettingsApplyActions() = default;
  virtual std::string Translate(const std::string& text) = 0;
  virtual void ShowMessage(const std::string& text) = 0;
  // Bring the Server (or SMTP) page forward and focus its port field.
  virtual void FocusServerPort() = 0;
  virtual void FocusSMTPPort() = 0;
  // Hands the stored client ranges, compression, update preference and front controller to a
  // running HTTP server, which uses them from its next request or connection.
  virtual void UpdateHTTPSettings() = 0;
  virtual void ApplyFirewall(bool open) = 0;
  virtual void ApplyUPnP(bool enable) = 0;
  virtual void SetServersActive(bool active) = 0;
  // php.ini: the mail keys (smtp_port, sendmail_path) for the receiver's port, the three size
  // keys, and writing the file. All do nothing when the editor failed at start.
  virtual void SetPHPIniMailKeys(int smtpPort) = 0;
  virtual void SetPHPIniSizeKeys(int maxUploadMB) = 0;
  virtual void SavePHPIni() = 0;
  virtual void TranslateForm() = 0;
  virtual void SaveSettings() = 0;
  virtual void HideWindow() = 0;
};

// The front-controller script the clean-URLs box sets.
inline constexpr const char* kCleanURLsScript = "index.php";

// Runs OK. Returns false when a port field was refused (nothing was applied). An error from an
// operation ends the run at that step and reaches the caller.
bool ApplySettingsForm(const TFormValues& form, config::TSettings& settings,
                       ISettingsApplyActions& actions);

}  // namespace tarvo::app
