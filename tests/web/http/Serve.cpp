// Serves a document root with the request dispatcher, without the application, for the
// benchmarks in bench/ and by-hand checks:
//   tarvo-serve ROOT PORT [--zlib] [--php] [--tls CERT KEY]
// --zlib compresses answers; --php runs scripts with the PHP host and php.ini of the build's
// dist folder (TARVO_PHP_WORKERS sets the pre-forked workers, TARVO_PHP_MAXWORKERS the most
// there may be, TARVO_PHP_INI another php.ini, TARVO_MAX_UPLOAD_MB the largest request body
// in MiB, 10 by default; TARVO_CONNECTIONS_PER_CLIENT lifts the bound of connections from one
// address, for a benchmark whose one client opens more than that; TARVO_KEEPALIVE=1 keeps
// HTTP/1.1 connections open for further requests; TARVO_FRONTCONTROLLER and TARVO_DENY stand
// for settings.ini's [server] frontcontroller and deny); --tls speaks HTTPS with the
// given certificate and key, whose password is read from the environment variable
// TARVO_KEY_PASSWORD (never from the command line, where other users could read it).
// Listens on 127.0.0.1 only; ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"
#include "tls/TlsHandler.h"
#include "web/php/PHPRunner.h"

namespace {

int Usage(const char* program) {
  std::fprintf(stderr, "usage: %s ROOT PORT [--zlib] [--php] [--tls CERT KEY]\n", program);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tarvo::web;
  if (argc < 3) return Usage(argv[0]);
  TDispatcherSettings settings{std::filesystem::absolute(argv[1]).lexically_normal().string(),
                               false, true};
  while (settings.DocRoot.size() > 1 && settings.DocRoot.back() == '/') settings.DocRoot.pop_back();
  if (const char* script = std::getenv("TARVO_FRONTCONTROLLER")) settings.FrontController = script;
  if (const char* deny = std::getenv("TARVO_DENY")) settings.DenyPatterns = deny;
  bool withPhp = false;
  std::string certFile, keyFile;
  for (int i = 3; i < argc; ++i) {
    const std::string option = argv[i];
    if (option == "--zlib") {
      settings.UseZLib = true;
    } else if (option == "--php") {
      withPhp = true;
    } else if (option == "--tls" && i + 2 < argc) {
      certFile = argv[++i];
      keyFile = argv[++i];
    } else {
      return Usage(argv[0]);
    }
  }

  std::shared_ptr<php::TidPHPRunner> runner;
  if (withPhp) {
    runner = std::make_shared<php::TidPHPRunner>();
    runner->HostExecutable = std::string(TARVO_DIST_DIR) + "/tarvo-php-host";
    runner->IniPath = std::string(TARVO_DIST_DIR) + "/php.ini";
    if (const char* ini = std::getenv("TARVO_PHP_INI")) runner->IniPath = ini;
    if (const char* workers = std::getenv("TARVO_PHP_WORKERS"))
      runner->WorkerCount = std::atoi(workers);
    if (const char* most = std::getenv("TARVO_PHP_MAXWORKERS"))
      runner->MaxWorkers = std::atoi(most);
    try {
      runner->StartEngine();  // before any server thread exists
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    if (!runner->EngineActive()) std::fprintf(stderr, "the PHP engine did not start\n");
    runner->SetOnLog([](const char* text, const std::string& value) {
      std::string line = text;
      if (const auto at = line.find("%s"); at != std::string::npos) line.replace(at, 2, value);
      std::fprintf(stderr, "%s\n", line.c_str());
    });
  }
  const TRequestDispatcher dispatcher(
      [&] { return settings; }, runner, nullptr, TCompressedFileCache::kSettle,
      [](std::string text, std::vector<std::string> args) {
        for (const std::string& arg : args)
          if (const auto at = text.find("%s"); at != std::string::npos) text.replace(at, 2, arg);
        std::fprintf(stderr, "%s\n", text.c_str());
      });

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // connection threads inherit the mask

  TIdHTTPServer server;
  server.BindAddress = "127.0.0.1";
  server.DefaultPort = static_cast<uint16_t>(std::atoi(argv[2]));
  if (const char* perClient = std::getenv("TARVO_CONNECTIONS_PER_CLIENT"))
    server.MaxConnectionsPerClient = std::atoi(perClient);
  if (const char* upload = std::getenv("TARVO_MAX_UPLOAD_MB"))
    server.SetMaxUploadMB(std::atoi(upload));
  if (const char* keepAlive = std::getenv("TARVO_KEEPALIVE"))
    server.KeepAlive.Enabled = std::atoi(keepAlive) != 0;
  if (!certFile.empty()) {
    server.IOHandler =
        tarvo::tls::MakeTLSServerHandler(certFile, keyFile, [](std::string& Password) {
          const char* password = std::getenv("TARVO_KEY_PASSWORD");
          Password = password ? password : "";
        });
  }
  server.OnCommandGet = [&](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
    dispatcher.IdHTTPServer2CommandGet(c, q, r);
  };
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::string line = "serving " + settings.DocRoot + " on " +
                     (certFile.empty() ? "http" : "https") +
                     "://127.0.0.1:" + std::to_string(server.BoundPort());
  if (runner) {
    runner->SetServer(php::TPHPServerInfo{});
    line += " with PHP host " + std::to_string(runner->HostPid());
  }
  std::fprintf(stderr, "%s\n", line.c_str());
  int received = 0;
  sigwait(&signals, &received);
  server.SetActive(false);
  if (runner) runner->SetServer(std::nullopt);
  return 0;
}
