#include "app/Wiring.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QNetworkInformation>
#include <QObject>
#include <algorithm>
#include <optional>
#include <stdexcept>

#include "app/TextFormat.h"
#include "config/Settings.h"
#include "mail/Outbox.h"
#include "mail/OutboxWorker.h"
#include "mail/SendmailPath.h"
#include "mail/SmtpHandlers.h"
#include "net/FirewallControl.h"
#include "net/UPnPControl.h"
#include "net/UpdateCheck.h"
#include "net/WindowsFirewall.h"
#include "tls/AcmeKeeper.h"
#include "tls/DefaultCertificate.h"
#include "web/HTTPListener.h"
#include "tls/TlsHandler.h"
#include "web/php/PHPRunner.h"

namespace tarvo::app {

namespace {

using TScriptRunner = web::php::TidPHPRunner;

// The runner is shared with the HTTP server's handler: a connection thread still inside a
// script after the server's stop time-out keeps it alive. Destroying the part stops the
// engine, which ends such a script; the runner itself goes with the last call into it.
class TPHPRunnerPart : public IPHPRunner {
 public:
  TPHPRunnerPart() : runner_(std::make_shared<TScriptRunner>()) {}
  ~TPHPRunnerPart() override {
    runner_->StopEngine();
    runner_->SetOnHostEnded(nullptr);
    runner_->SetOnLog(nullptr);
  }
  void StartEngine() override { runner_->StartEngine(); }
  TPHPIniCheck CheckIni() override {
    const web::php::TPhpIniCheck check = runner_->CheckIni();
    TPHPIniCheck result;
    result.Message = check.Message;
    result.Line = check.Line;
    switch (check.Kind) {
      case web::php::TPhpIniCheck::TKind::Good:
        result.Kind = TPHPIniCheck::TKind::Good;
        break;
      case web::php::TPhpIniCheck::TKind::Unreadable:
        result.Kind = TPHPIniCheck::TKind::Unreadable;
        break;
      case web::php::TPhpIniCheck::TKind::SyntaxError:
        result.Kind = TPHPIniCheck::TKind::SyntaxError;
        break;
      case web::php::TPhpIniCheck::TKind::NotChecked:
        result.Kind = TPHPIniCheck::TKind::NotChecked;
        break;
    }
    return result;
  }
  void SetIniEntries(const std::string& entries) override { runner_->IniEntries = entries; }
  void ReportLinesLeftOut() override { runner_->ReportLinesLeftOut(); }
  const std::shared_ptr<TScriptRunner>& Runner() const { return runner_; }
  void SetServer(bool exists) {
    runner_->SetServer(exists ? std::optional(web::php::TPHPServerInfo{}) : std::nullopt);
  }
  // The pool's limits from the settings; the helper's restarts and PHP's error log lines into
  // the log.
  void Configure(const config::TSettings& settings, IAppLog& log) {
    runner_->SetLimits(settings.PHPMaxWorkers, std::chrono::seconds(settings.PHPRequestTimeout));
    runner_->SetOnHostEnded(
        [&log](const char* text, const std::string& reason) { log.PostLogLine(text, {reason}); });
    runner_->SetOnLog(
        [&log](const char* text, const std::string& value) { log.PostLogLine(text, {value}); });
  }

 private:
  std::shared_ptr<TScriptRunner> runner_;
};

// What the HTTP server reads of the settings while it runs, as they stand now.
web::THTTPServerSettings HTTPServerSettingsOf(const config::TSettings& settings) {
  return {web::TDispatcherSettings{settings.DocRoot, settings.UseZLib.load(),
                                   settings.PreferUpdate.load(), settings.FrontController.get(),
                                   settings.DenyPatterns.get()},
          settings.IPRanges.load()};
}

// The listener's port, body limit and persistent connections as they stand now, and the shared
// copy of what it reads while it runs.
web::THTTPServerOptions HTTPServerOptions(const config::TSettings& settings,
                                          std::shared_ptr<web::TLiveHTTPSettings> live,
                                          std::shared_ptr<web::IScriptRunner> runner,
                                          IAppLog& log) {
  web::THTTPServerOptions options;
  options.Port = static_cast<uint16_t>(settings.ServerPort.load());
  options.MaxUploadMB = settings.MaxUploadMB.load();
  options.KeepAlive.Enabled = settings.KeepAlive.load();
  options.Settings = std::move(live);
  options.Log = [&log](std::string text, std::vector<std::string> args) {
    log.PostLogLine(std::move(text), std::move(args));
  };
  options.Runner = std::move(runner);
  return options;
}

net::TUiPort MakeUiPort(TPartContext& context) {
  net::TUiPort ui;
  ui.AppendLog = [&context](const std::string& line) { context.log.AppendLog(line); };
  ui.Translate = [&context](const std::string& text) { return context.log.Translate(text); };
  ui.ShowMessage = [&context](const std::string& text) { context.dialogs.ShowMessage(text); };
  ui.AskYesNo = [&context](const std::string& text, const std::string& caption) {
    return context.dialogs.AskYesNo(caption, text);
  };
  ui.ShowError = [&context](const std::string& text) { context.dialogs.ShowErrorDialog(text); };
  ui.OpenUrl = [&context](const std::string& url) { context.dialogs.OpenURL(url); };
  return ui;
}

// The program's entry in the desktop firewall, with the window's log.
class TFirewallPart : public IFirewall {
 public:
  explicit TFirewallPart(TPartContext& context) : context_(context), ui_(MakeUiPort(context)) {}

  void ApplyFirewall(bool open) override {
    net::ApplyFirewall(&firewall_, open, context_.settings.UseWinFirewall,
                       context_.settings.ExePath().string(), ui_);
  }
  net::TWindowsFirewall& Firewall() { return firewall_; }

 private:
  TPartContext& context_;
  net::TUiPort ui_;
  net::TWindowsFirewall firewall_;  // withdraws this run's entries when destroyed
};

// The UPnP mapping of the HTTP port, with the window's log; it asks the firewall made before it
// whether UPnP's own ports are open.
class TPortMappingPart : public IPortMapping {
 public:
  explicit TPortMappingPart(TPartContext& context)
      : context_(context),
        ui_(MakeUiPort(context)),
        firewall_(dynamic_cast<TFirewallPart*>(context.firewall)) {}

  void ApplyUPnP(bool enable) override {
    upnp_.ApplyUPnP(enable, context_.settings.ServerPort,
                    firewall_ ? &firewall_->Firewall() : nullptr, ui_);
  }

 private:
  TPartContext& context_;
  net::TUiPort ui_;
  TFirewallPart* firewall_;  // the window's, destroyed after this part; none: blocks nothing
  net::TUPnPControl upnp_;
};

// The update check, with the window's log and boxes.
class TUpdateCheckPart : public IUpdateCheck {
 public:
  explicit TUpdateCheckPart(TPartContext& context)
      : context_(context), ui_(MakeUiPort(context)), updates_(PostToMainThread) {}

  void CheckForUpdate(bool interactive) override {
    updates_.Start(interactive, context_.settings.UpdateServer.get(), ui_);
  }

 private:
  // The update check's report runs in the window's event loop, after whatever the window is
  // doing now (at start-up: once the loop runs).
  static void PostToMainThread(std::function<void()> report) {
    if (QCoreApplication* app = QCoreApplication::instance())
      QMetaObject::invokeMethod(app, std::move(report), Qt::QueuedConnection);
  }

  TPartContext& context_;
  net::TUiPort ui_;
  net::TUpdateChecker updates_;  // stops a check under way, drops its report
};

// The relay's settings as one consistent copy, read afresh for every message.
std::function<mail::TRelayConfig()> RelayConfigOf(const config::TSettings& settings) {
  return [&settings] {
    mail::TRelayConfig config;
    config.NeverDirect = settings.NeverDirect;
    config.SMTPHost = settings.SMTPHost.get();
    config.SMTPUsername = settings.SMTPUsername.get();
    config.SMTPPassword = settings.SMTPPassword.get();
    config.PlainAuth = settings.SMTPPlainAuth;
    config.TlsVerify = settings.SMTPTLSVerify;
    return config;
  };
}

// The two listeners, and the outbox of mail that waits for a later try. The HTTP server is built
// afresh at every start, so a changed port, TLS choice or TLS file takes effect at the next
// switch-on; what it reads for every request or connection is handed over at once.
class TServerPart : public IServerHost {
 public:
  explicit TServerPart(TPartContext& context) : context_(context) { OpenOutbox(); }
  ~TServerPart() override {
    FreeSMTPServer();
    FreeHTTPServer();
  }

  void StartHTTPServer() override {
    FreeHTTPServer();
    config::TSettings& settings = context_.settings;
    TPHPRunnerPart* runner = RunnerPart();
    httpSettings_ = std::make_shared<web::TLiveHTTPSettings>(HTTPServerSettingsOf(settings));
    http_ = web::BuildHTTPServer(HTTPServerOptions(
        settings, httpSettings_, runner ? runner->Runner() : nullptr, context_.log));
    if (runner) {
      runner->Configure(settings, context_.log);
      runner->SetServer(true);
    }
    std::shared_ptr<tls::TIdServerIOHandlerSSLOpenSSL> tls;
    if (settings.UseTLS) MakeDefaultCertificateIfUsed();
    if (settings.UseTLS) {
      try {
        tls = std::make_shared<tls::TIdServerIOHandlerSSLOpenSSL>();
        tls->SSLOptions.RootCertFile = settings.CertFile.get();
        tls->SSLOptions.CertFile = settings.CertFile.get();
        tls->SSLOptions.KeyFile = settings.KeyFile.get();
        tls->OnGetPassword = [&settings](std::string& password) {
          password = settings.KeyPassword.get();
        };
        http_->IOHandler = tls;
      } catch (const std::exception& error) {
        context_.log.AppendLog(error.what());
        settings.UseTLS = false;
        tls.reset();
        http_->IOHandler.reset();
      }
    }
    PrepareAcme(tls.get());
    // Switching on: with TLS the certificate and key are loaded now; their errors reach the
    // server controller like a port in use, and are not turned into plain HTTP.
    http_->SetActive(true);
    if (acme_) acme_->Start();
    context_.log.AppendLog(
        FormatInt(context_.log.Translate(web::kListeningLogText), settings.ServerPort));
  }

  void StartSMTPServer() override {
    config::TSettings& settings = context_.settings;
    if (!smtpHandlers_) {
      IAppLog& log = context_.log;
      smtpHandlers_ = std::make_unique<mail::TSMTPHandlers>(
          RelayConfigOf(settings), [&log](std::string text, std::vector<std::string> args) {
            log.PostLogLine(std::move(text), std::move(args));
          });
      if (worker_) smtpHandlers_->KeepInOutbox(outbox_.get(), worker_.get());
    }
    mail::StartSMTPServer(smtp_, settings.SMTPPort, smtpHandlers_->Events());
    context_.log.AppendLog(
        FormatInt(context_.log.Translate(mail::kLogSMTPListening), settings.SMTPPort));
    SendOutboxNow();  // switched on: whatever waits may go now
  }

  void SendOutboxNow() override {
    if (worker_) worker_->RetryNow();
  }

  bool HasHTTPServer() const override { return http_ != nullptr; }
  bool HasSMTPServer() const override { return smtp_ != nullptr; }
  void UpdateHTTPSettings() override {
    if (httpSettings_) httpSettings_->Set(HTTPServerSettingsOf(context_.settings));
  }
  void FreeHTTPServer() override {
    acme_.reset();  // before the server that answers its challenges
    if (!http_) return;
    http_.reset();  // stops listening and joins the connection threads
    httpSettings_.reset();
    if (TPHPRunnerPart* runner = RunnerPart()) runner->SetServer(false);
  }
  void FreeSMTPServer() override { smtp_.reset(); }  // cancels its relays, joins its threads
  void DeactivateHTTPServer() override {
    if (http_) http_->SetActive(false);
  }

 private:
  // The installation's own certificate is made on the machine the first time TLS uses it; a
  // certificate the user chose is never touched. Without a key password no key is written (it
  // would lie on disk unencrypted); switching on then reports the missing files as usual.
  void MakeDefaultCertificateIfUsed() {
    config::TSettings& settings = context_.settings;
    const std::string cert = settings.AppDir + tls::kDefaultCertFileName;
    const std::string key = settings.AppDir + tls::kDefaultKeyFileName;
    if (settings.CertFile.get() == cert && settings.KeyFile.get() == key &&
        !settings.KeyPassword.empty()) {
      bool made = false;
      const std::string authority = settings.LocalAuthorityPassword(made);
      tls::EnsureDefaultCertificate(settings.AppDir, settings.KeyPassword.get(), {authority, made});
    }
  }

  // A certificate for the public name of settings.ini's [tls] acmedomain, from the ACME server
  // of acmedirectory. The challenge is answered on this server's own port: tls-alpn-01 when it
  // speaks TLS, http-01 when it speaks HTTP on port 80 (the only port a validator uses for it).
  void PrepareAcme(tls::TIdServerIOHandlerSSLOpenSSL* tls) {
    config::TSettings& settings = context_.settings;
    tls::acme::TAcmeKeeperOptions options;
    options.Domain = settings.AcmeDomain.get();
    options.Email = settings.AcmeEmail.get();
    options.Directory = settings.AcmeDirectory.get();
    options.Dir = settings.AppDir;
    if (options.Domain.empty() || options.Directory.empty()) return;
    auto names = std::make_shared<tls::TNameCertificates>();
    if (tls) {
      options.Challenge = tls::acme::TChallengeType::TlsAlpn01;
      tls->NameCertificates = names;
    } else if (settings.ServerPort == 80) {
      options.Challenge = tls::acme::TChallengeType::Http01;
      http_->OnCommandGet = [names, inner = std::move(http_->OnCommandGet)](
                                web::TIdContext& context, web::TIdHTTPRequestInfo& request,
                                web::TIdHTTPResponseInfo& response) {
        if (auto answer = names->HttpChallengeForPath(request.Document)) {
          response.ContentType = "text/plain";
          response.ContentText = *answer;
          return;
        }
        inner(context, request, response);
      };
    } else {
      context_.log.AppendLog(FormatStr(
          context_.log.Translate("ACME: no certificate for %s: switch TLS on, or serve HTTP on "
                                 "port 80"),
          options.Domain));
      return;
    }
    IAppLog& log = context_.log;
    acme_ = std::make_unique<tls::acme::TAcmeKeeper>(
        std::move(options), names, [&log](std::string text, std::vector<std::string> args) {
          log.PostLogLine(std::move(text), std::move(args));
        });
  }

  TPHPRunnerPart* RunnerPart() const { return dynamic_cast<TPHPRunnerPart*>(context_.runner); }

  // The outbox beside the settings, and its worker, for the whole run; the next start goes on
  // with what this one leaves. Without a usable folder mail is relayed as without an outbox.
  void OpenOutbox() {
    config::TSettings& settings = context_.settings;
    IAppLog& log = context_.log;
    try {
      outbox_ = std::make_unique<mail::TOutbox>(
          settings.AppDir + "outbox",
          static_cast<std::uint64_t>(std::max(0, settings.OutboxMB.load())) * 1024 * 1024);
    } catch (const std::exception& error) {
      log.AppendLog(error.what());
      return;
    }
    worker_ = std::make_unique<mail::TOutboxWorker>(
        *outbox_, mail::RelayDeliver(RelayConfigOf(settings)),
        std::chrono::hours(24 * std::max(0, settings.SMTPRetryDays.load())),
        [&log](std::string text, std::vector<std::string> args) {
          log.PostLogLine(std::move(text), std::move(args));
        },
        [&log](std::size_t waiting) { log.PostOutboxCount(waiting); });
    worker_->Start();
    // The network came back: try at once (where Qt can tell, e.g. through NetworkManager).
    if (QNetworkInformation::loadDefaultBackend()) {
      if (QNetworkInformation* info = QNetworkInformation::instance()) {
        QObject::connect(info, &QNetworkInformation::reachabilityChanged, &networkWatch_,
                         [this](QNetworkInformation::Reachability reachability) {
                           if (reachability == QNetworkInformation::Reachability::Online)
                             SendOutboxNow();
                         });
      }
    }
  }

  TPartContext& context_;
  std::unique_ptr<mail::TOutbox> outbox_;
  std::unique_ptr<mail::TOutboxWorker> worker_;  // stops (cancelling a try) before the outbox
  QObject networkWatch_;  // ends the network connection before the worker goes
  // What the HTTP server reads while it runs; shared with its connection threads.
  std::shared_ptr<web::TLiveHTTPSettings> httpSettings_;
  std::unique_ptr<web::TIdHTTPServer> http_;
  std::unique_ptr<tls::acme::TAcmeKeeper> acme_;  // uses http_ to answer its challenges
  std::unique_ptr<mail::TSMTPHandlers> smtpHandlers_;  // the receiver's events refer to it
  std::unique_ptr<mail::TIdSMTPServer> smtp_;
};

}  // namespace

TAppParts MakeProgramParts() {
  TAppParts parts;
  parts.MakePHPRunner = [] { return std::make_unique<TPHPRunnerPart>(); };
  parts.MakeFirewall = [](TPartContext& context) {
    return std::make_unique<TFirewallPart>(context);
  };
  parts.MakePortMapping = [](TPartContext& context) {
    return std::make_unique<TPortMappingPart>(context);
  };
  parts.MakeUpdateCheck = [](TPartContext& context) {
    return std::make_unique<TUpdateCheckPart>(context);
  };
  parts.MakeServerHost = [](TPartContext& context) {
    return std::make_unique<TServerPart>(context);
  };
  parts.SendmailPath = [](const std::string& appDir, int smtpPort) {
    return mail::SendmailPath(appDir, smtpPort);
  };
  return parts;
}

}  // namespace tarvo::app
