#include "app/SettingsApply.h"

#include "app/TextFormat.h"
#include "config/Settings.h"

namespace tarvo::app {

namespace {

constexpr const char* kInvalidPort = "Please enter a port number from 1 to 65535";

// Stores a changed SMTP port and writes it to php.ini. True when it changed (PHP reads it at
// its next start, so the user is told).
bool StoreSMTPPort(int port, config::TSettings& settings, ISettingsApplyActions& actions) {
  if (port == settings.SMTPPort) return false;
  settings.SMTPPort = port;
  actions.SetPHPIniMailKeys(port);
  actions.SavePHPIni();
  return true;
}

}  // namespace

bool ApplySettingsForm(const TFormValues& form, config::TSettings& settings,
                       ISettingsApplyActions& actions) {
  const int serverPort = ParsePort(form.ServerPortText);
  if (serverPort < 0) {
    actions.ShowMessage(actions.Translate(kInvalidPort));
    actions.FocusServerPort();
    return false;
  }
  const int smtpPort = ParsePort(form.SMTPPortText);
  if (smtpPort < 0) {
    actions.ShowMessage(actions.Translate(kInvalidPort));
    actions.FocusSMTPPort();
    return false;
  }

  // What the running HTTP server reads for every request or connection counts at once.
  settings.IPRanges = form.IPRangeIndex;
  settings.UseZLib = form.ZLib;
  settings.PreferUpdate = form.PreferUpdate;
  // The box is ticked while any front controller is set; a script other than index.php, set by
  // hand in settings.ini, stays as long as the box is left as it was.
  if (form.CleanURLs != !settings.FrontController.empty())
    settings.FrontController = form.CleanURLs ? std::string(kCleanURLsScript) : std::string();
  actions.UpdateHTTPSettings();

  settings.SMTPHost = form.SMTPHost;
  settings.SMTPUsername = form.SMTPUsername;
  settings.SMTPPassword = form.SMTPPassword;
  settings.NeverDirect = form.NeverDirect;

  if (form.WinFirewall != settings.UseWinFirewall) {
    settings.UseWinFirewall = form.WinFirewall;
    actions.ApplyFirewall(form.WinFirewall);
  }

  // Persistent connections are the listener's, like its port: a change restarts the servers.
  bool restartNotice = false;
  if (serverPort != settings.ServerPort || form.EnableTLS != settings.UseTLS ||
      form.KeepAlive != settings.KeepAlive) {
    actions.SetServersActive(false);
    actions.ApplyUPnP(false);  // removes the mapping of the old port, still in ServerPort
    settings.ServerPort = serverPort;
    settings.UseUPnP = form.UPnP;
    settings.UseTLS = form.EnableTLS;
    settings.KeepAlive = form.KeepAlive;
    actions.ApplyUPnP(settings.UseUPnP);
    if (StoreSMTPPort(smtpPort, settings, actions)) restartNotice = true;
    settings.SMTPActive = form.SMTPActive;
    actions.SetServersActive(true);
  } else {
    if (form.UPnP != settings.UseUPnP) {
      settings.UseUPnP = form.UPnP;
      actions.ApplyUPnP(form.UPnP);
    }
    // The box as it stands now: a receiver port found in use just now unticked it (the window
    // was refilled from the settings), and the user has been told once already.
    bool smtpTicked = form.SMTPActive;
    if (StoreSMTPPort(smtpPort, settings, actions)) {
      restartNotice = true;
      if (form.SMTPActive) {
        actions.SetServersActive(false);
        settings.SMTPActive = true;
        actions.SetServersActive(true);
        smtpTicked = settings.SMTPActive;
      }
    }
    if (smtpTicked != settings.SMTPActive) {
      actions.SetServersActive(false);
      settings.SMTPActive = smtpTicked;
      actions.SetServersActive(true);
    }
  }

  if (form.UpDownPosition != settings.MaxUploadMB) {
    settings.MaxUploadMB = form.UpDownPosition;
    actions.SetPHPIniSizeKeys(form.UpDownPosition);
    actions.SavePHPIni();
    restartNotice = true;
  }

  if (form.LanguageText != settings.Language.get()) {
    settings.Language = form.LanguageIsDefaultEntry ? std::string() : form.LanguageText;
    actions.TranslateForm();
  }

  if (restartNotice)
    actions.ShowMessage(actions.Translate("Settings will be applied next start of Pondrel."));

  settings.AutoStart = form.AutoStart;
  settings.CheckForUpdates = form.CheckForUpdates;
  actions.SaveSettings();
  actions.HideWindow();
  return true;
}

}  // namespace tarvo::app
