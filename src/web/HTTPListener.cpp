#include "web/HTTPListener.h"

#include <stdexcept>
#include <utility>

#include "web/ClientFilter.h"

namespace tarvo::web {

std::unique_ptr<TIdHTTPServer> BuildHTTPServer(THTTPServerOptions options) {
  if (!options.Dispatcher || !options.IPRanges)
    throw std::invalid_argument("BuildHTTPServer: Dispatcher and IPRanges must be set");
  auto server = std::make_unique<TIdHTTPServer>();
  server->DefaultPort = options.Port;
  server->SetMaxUploadMB(options.MaxUploadMB);
  server->KeepAlive = options.KeepAlive;
  auto dispatcher = std::make_shared<TRequestDispatcher>(
      std::move(options.Dispatcher), options.Runner.get(), nullptr, TCompressedFileCache::kSettle,
      std::move(options.Log));
  server->OnCommandGet = [dispatcher, runner = std::move(options.Runner)](
                             TIdContext& context, TIdHTTPRequestInfo& request,
                             TIdHTTPResponseInfo& response) {
    dispatcher->IdHTTPServer2CommandGet(context, request, response);
  };
  // The filter looks at addresses only, so it can refuse a client before a TLS handshake;
  // OnConnect runs it again after the handshake (IPRanges may have changed meanwhile).
  server->AdmitClient = [ranges = options.IPRanges](const TIdContext& context) {
    return ClientAdmitted(ranges(), context);
  };
  server->OnConnect = [ranges = std::move(options.IPRanges)](TIdContext& context) {
    HTTPServerConnect(context, ranges());
  };
  return server;
}

}  // namespace tarvo::web
