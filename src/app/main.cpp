// Program entry: the single-instance guard, then the application object, the main window and
// its start-up, the TLS dialog, the message loop, and the shutdown in reverse order.
#include <QApplication>
#include <cstdlib>
#include <memory>

#include "app/AppInfo.h"
#include "app/ConfigTLS.h"
#include "app/InstanceManager.h"
#include "app/MainWindow.h"
#include "app/QtDialogs.h"
#include "app/SignalPipe.h"
#include "app/Wiring.h"
#include "config/Settings.h"

namespace {

bool HasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* value = std::getenv(name);
    if (value && *value) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo::app;
  const bool headless = !HasDisplay();

  std::unique_ptr<TInstanceManager> guard;
  try {
    if (TInstanceManager::Initialise(TInstanceManager::OwnCommandLine(), guard) ==
        TInstanceManager::TOutcome::HandedOver)
      return 0;
  } catch (const EOSError& error) {
    ShowApplicationError(error.what(), headless, argc, argv);
    return 1;
  }

  // Without a desktop the program runs on Qt's offscreen platform: no window, no tray icon;
  // the log and the message texts go to standard error.
  if (headless) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  QApplication app(argc, argv);
  QApplication::setApplicationName(kAppTitle);
  // No display name: Qt would append it to every window title ("TLS configuration — Tarvo
  // Pondrel"); each window and box sets its whole title itself.
  QApplication::setQuitOnLastWindowClosed(false);
  if (guard) guard->AttachToEventLoop();

  TQtDialogs dialogs(headless);
  TMainOptions options;
  options.Headless = headless;
  options.SettingsAccess = []() -> tarvo::config::TSettings& { return tarvo::config::Settings(); };
  options.RegisterSecondInstance = [&guard](std::function<void()> callback) {
    if (guard) guard->SetSecondInstanceCallback(std::move(callback));
  };

  // A logout, a closed terminal, Ctrl+C or a service stop ends the run like "Exit", so the
  // settings are saved. The handlers are in place before the start-up runs; a signal that
  // comes during it (while a box of the start-up is open, say) is handled by the next event
  // loop, and the message loop is then not entered. The shutdown itself shows no box: what
  // fails then goes to the log and standard error.
  TfmMain* running = nullptr;
  TSignalPipe signalPipe([&running] {
    if (running)
      running->Exit1Click();
    else
      QCoreApplication::exit(0);
  });
  {
    TfmMain fmMain(MakeProgramParts(), dialogs, std::move(options));
    running = &fmMain;
    fmMain.FormCreate();
    fmMain.CreateConfigTLS();
    if (!fmMain.ExitRequested()) fmMain.PlaceOnDesktop();
    if (!fmMain.ExitRequested()) QApplication::exec();
    if (guard) guard->SetSecondInstanceCallback({});
    running = nullptr;
  }  // TLS dialog, then the main window: destroy handler, servers, PHP engine, tray icon
  return 0;
}
