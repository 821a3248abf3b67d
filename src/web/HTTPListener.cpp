#include "web/HTTPListener.h"

#include <stdexcept>
#include <utility>

#include "web/ClientFilter.h"

namespace tarvo::web {

TLiveHTTPSettings::TLiveHTTPSettings(THTTPServerSettings values)
    : values_(std::make_shared<const THTTPServerSettings>(std::move(values))) {}

std::shared_ptr<const THTTPServerSettings> TLiveHTTPSettings::Get() const {
  std::lock_guard lock(mutex_);
  return values_;
}

void TLiveHTTPSettings::Set(THTTPServerSettings values) {
  auto replacement = std::make_shared<const THTTPServerSettings>(std::move(values));
  std::lock_guard lock(mutex_);
  values_ = std::move(replacement);
}

std::unique_ptr<TIdHTTPServer> BuildHTTPServer(THTTPServerOptions options) {
  if (!options.Settings) throw std::invalid_argument("BuildHTTPServer: Settings must be set");
  auto server = std::make_unique<TIdHTTPServer>();
  server->DefaultPort = options.Port;
  server->SetMaxUploadMB(options.MaxUploadMB);
  server->KeepAlive = options.KeepAlive;
  // The dispatcher, and through it the runner and the settings, is owned by the handler, which
  // every connection thread holds a copy of.
  auto dispatcher = std::make_shared<TRequestDispatcher>(
      [settings = options.Settings] { return settings->Get()->Dispatcher; },
      std::move(options.Runner), nullptr, TCompressedFileCache::kSettle, std::move(options.Log));
  server->OnCommandGet = [dispatcher](TIdContext& context, TIdHTTPRequestInfo& request,
                                      TIdHTTPResponseInfo& response) {
    dispatcher->IdHTTPServer2CommandGet(context, request, response);
  };
  // The filter looks at addresses only, so it can refuse a client before a TLS handshake;
  // OnConnect runs it again after the handshake (the client ranges may have changed meanwhile).
  server->AdmitClient = [settings = options.Settings](const TIdContext& context) {
    return ClientAdmitted(settings->Get()->IPRanges, context);
  };
  server->OnConnect = [settings = std::move(options.Settings)](TIdContext& context) {
    HTTPServerConnect(context, settings->Get()->IPRanges);
  };
  return server;
}

}  // namespace tarvo::web
