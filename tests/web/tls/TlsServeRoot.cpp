// Serves a document root over HTTPS with the request dispatcher, without the application:
//   tarvo-https-serve ROOT PORT CERT KEY
// The key password is read from the environment variable TARVO_KEY_PASSWORD. Listens on
// 127.0.0.1 only; ends on SIGINT or SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "web/HTTPServer.h"
#include "web/RequestDispatcher.h"
#include "web/TlsHandler.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s ROOT PORT CERT KEY\n", argv[0]);
    return 2;
  }
  using namespace tarvo::web;
  TDispatcherSettings settings{std::filesystem::absolute(argv[1]).lexically_normal().string(),
                               false, true};
  while (settings.DocRoot.size() > 1 && settings.DocRoot.back() == '/') settings.DocRoot.pop_back();
  const TRequestDispatcher dispatcher([&] { return settings; }, nullptr);
  const char* password = std::getenv("TARVO_KEY_PASSWORD");

  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);  // connection threads inherit the mask

  TIdHTTPServer server;
  server.BindAddress = "127.0.0.1";
  server.DefaultPort = static_cast<uint16_t>(std::atoi(argv[2]));
  server.IOHandler = MakeTLSServerHandler(
      argv[3], argv[4], [password](std::string& Password) { Password = password ? password : ""; });
  server.OnCommandGet = [&](TIdContext& c, TIdHTTPRequestInfo& q, TIdHTTPResponseInfo& r) {
    dispatcher.IdHTTPServer2CommandGet(c, q, r);
  };
  try {
    server.SetActive(true);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "serving %s on https://127.0.0.1:%u\n", settings.DocRoot.c_str(),
               server.BoundPort());
  int received = 0;
  sigwait(&signals, &received);
  return 0;
}
