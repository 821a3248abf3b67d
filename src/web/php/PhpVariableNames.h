// The fixed list of server variable names every script finds in $_SERVER, in registration
// order; the information page shows one row per name. Shared by the server process, which
// works out their values, and the PHP host, which prints the page.
#pragma once

#include <array>

namespace tarvo::web::php {

inline constexpr std::array<const char*, 45> ServerVariableNames = {
    "AUTH_TYPE",
    "AUTH_NAME",
    "AUTH_PASS",
    "CONTENT_LENGTH",
    "CONTENT_TYPE",
    "GATEWAY_INTERFACE",
    "PATH_INFO",
    "PATH_TRANSLATED",
    "QUERY_STRING",
    "REMOTE_ADDR",
    "REMOTE_HOST",
    "REMOTE_USER",
    "REQUEST_METHOD",
    "SCRIPT_NAME",
    "SERVER_NAME",
    "SERVER_PORT",
    "SERVER_PROTOCOL",
    "SERVER_SOFTWARE",
    "HTTP_COOKIE",
    "HTTP_USER_AGENT",
    "URL",
    "HTTP_CACHE_CONTROL",
    "HTTP_DATE",
    "HTTP_ACCEPT",
    "HTTP_FROM",
    "HTTP_HOST",
    "HTTP_IF_MODIFIED_SINCE",
    "HTTP_REFERER",
    "HTTP_CONTENT_ENCODING",
    "HTTP_CONTENT_VERSION",
    "HTTP_DERIVED_FROM",
    "HTTP_EXPIRES",
    "HTTP_TITLE",
    "HTTP_CONNECTION",
    "HTTP_AUTHORIZATION",
    "DOCUMENT_ROOT",
    "SERVER_ADMIN",
    "SERVER_ADDR",
    "HTTP_ACCEPT_LANGUAGE",
    "HTTP_ACCEPT_ENCODING",
    "HTTP_CLIENT_IP",
    "REDIRECT_STATUS",
    "HTTP_REDIRECT_STATUS",
    "REDIRECT_URL",
    "HTTP_IDSESSION",
};

}  // namespace tarvo::web::php
