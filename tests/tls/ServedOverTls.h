// What the TLS tests take from the HTTP server they put TLS in front of, and from its tests'
// support library.
#pragma once

#include "LoopbackClient.h"
#include "TestSupport.h"
#include "web/HTTPServer.h"

namespace tarvo::tls {

using web::TIdContext;
using web::TIdHTTPRequestInfo;
using web::TIdHTTPResponseInfo;
using web::TIdHTTPServer;
using web::test::RunCommand;
using web::test::TTempDir;

}  // namespace tarvo::tls
