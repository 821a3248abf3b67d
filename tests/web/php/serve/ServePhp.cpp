// Serves a document root with the request dispatcher and the PHP runner, without the
// application, for bench/php.sh and by-hand checks:
//   tarvo-php-serve ROOT PORT [zlib]
// Listens on 127.0.0.1 only; the PHP host and php.ini come from the build's dist folder
// unless TARVO_PHP_WORKERS sets the number of workers. Ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"
#include "web/php/PHPRunner.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s ROOT PORT [zlib]\n", argv[0]);
    return 2;
  }
  using namespace tarvo::web;
  TDispatcherSettings settings{std::filesystem::absolute(argv[1]).lexically_normal().string(),
                               argc > 3 && std::string(argv[3]) == "zlib", true};
  while (settings.DocRoot.size() > 1 && settings.DocRoot.back() == '/') settings.DocRoot.pop_back();

  php::TidPHPRunner runner;
  runner.HostExecutable = std::string(TARVO_DIST_DIR) + "/tarvo-php-host";
  runner.IniPath = std::string(TARVO_DIST_DIR) + "/php.ini";
  if (const char* workers = std::getenv("TARVO_PHP_WORKERS"))
    runner.WorkerCount = std::atoi(workers);
  try {
    runner.StartEngine();  // before any server thread exists
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  if (!runner.EngineActive()) std::fprintf(stderr, "the PHP engine did not start\n");
  const TRequestDispatcher dispatcher([&] { return settings; }, &runner);

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // connection threads inherit the mask

  TIdHTTPServer server;
  server.BindAddress = "127.0.0.1";
  server.DefaultPort = static_cast<uint16_t>(std::atoi(argv[2]));
  server.OnCommandGet = [&](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
    dispatcher.IdHTTPServer2CommandGet(c, q, r);
  };
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  runner.SetServer(php::TPHPServerInfo{});
  std::fprintf(stderr, "serving %s on 127.0.0.1:%u with PHP host %d\n", settings.DocRoot.c_str(),
               server.BoundPort(), static_cast<int>(runner.HostPid()));
  int received = 0;
  sigwait(&signals, &received);
  server.SetActive(false);
  runner.SetServer(std::nullopt);
  return 0;
}
