#include "web/HTTPListener.h"

#include "web/ClientFilter.h"

namespace tarvo::web {

std::shared_ptr<TRequestDispatcher> MakeRequestDispatcher(const config::TSettings& settings,
                                                          IScriptRunner* runner) {
  return std::make_shared<TRequestDispatcher>(
      [&settings] {
        return TDispatcherSettings{settings.DocRoot, settings.UseZLib.load(),
                                   settings.PreferUpdate.load()};
      },
      runner);
}

std::unique_ptr<TIdHTTPServer> BuildHTTPServer(const config::TSettings& settings,
                                               std::shared_ptr<IScriptRunner> runner) {
  auto server = std::make_unique<TIdHTTPServer>();
  server->DefaultPort = static_cast<uint16_t>(settings.ServerPort.load());
  server->SetMaxUploadMB(settings.MaxUploadMB.load());
  server->OnCommandGet = [dispatcher = MakeRequestDispatcher(settings, runner.get()), runner](
                             TIdContext& context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response) {
    dispatcher->IdHTTPServer2CommandGet(context, request, response);
  };
  // The filter looks at addresses only, so it can refuse a client before a TLS handshake;
  // OnConnect runs it again after the handshake (IPRanges may have changed meanwhile).
  server->AdmitClient = [&settings](const TIdContext& context) {
    return ClientAdmitted(settings.IPRanges.load(), context);
  };
  server->OnConnect = [&settings](TIdContext& context) {
    HTTPServerConnect(context, settings.IPRanges.load());
  };
  return server;
}

}  // namespace tarvo::web
