// A small program around the single-instance guard, so tests can run two real copies:
//   instance_probe [startup-wait-ms]
// prints "first", "handed over", "unguarded" or the system error; the first copy prints
// "callback" at each later start and ends when its standard input closes.
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/InstanceManager.h"

int main(int argc, char** argv) {
  using tarvo::app::TInstanceManager;
  const std::chrono::milliseconds wait(argc > 1 ? std::atoi(argv[1]) : 5000);
  std::unique_ptr<TInstanceManager> guard;
  TInstanceManager::TOutcome outcome;
  try {
    outcome = TInstanceManager::Initialise(TInstanceManager::OwnCommandLine(), guard, wait);
  } catch (const tarvo::app::EOSError& error) {
    std::printf("%s\n", error.what());
    return 1;
  }
  if (outcome == TInstanceManager::TOutcome::HandedOver) {
    std::printf("handed over\n");
    return 0;
  }
  if (outcome == TInstanceManager::TOutcome::Unguarded) {
    std::printf("unguarded\n");
    return 2;
  }
  QCoreApplication app(argc, argv);
  guard->AttachToEventLoop();
  guard->SetSecondInstanceCallback([] {
    std::printf("callback\n");
    std::fflush(stdout);
  });
  QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, [] {
    char buffer[64];
    if (::read(STDIN_FILENO, buffer, sizeof(buffer)) <= 0) QCoreApplication::quit();
  });
  std::printf("first\n");
  std::fflush(stdout);
  return QCoreApplication::exec();
}
