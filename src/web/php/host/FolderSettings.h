// The PHP settings a request's folders give its script, for that request only: the .user.ini
// files from the document root down to the script's folder, as PHP's CGI and FastCGI servers
// read them, then the php_value and php_flag lines of the .htaccess files on the way, as
// Apache's PHP module applies them. Both with the engine's rules for a per-folder setting.
#pragma once

#include <string>
#include <vector>

#include "web/php/PhpWire.h"

namespace tarvo::web::php {

// Applies the settings of `request`'s folders and adds the names the engine did not apply
// (unknown, not changeable per folder, or a value it refused) to `refused`, at most
// kMaxRefusedSettings of them. Must run inside php_request_startup, once the engine has started
// the request: the engine puts every setting changed then back when the request shuts down
// (zend_ini_deactivate), so nothing reaches the worker's next request.
void ApplyFolderSettings(const TPhpRequest& request, std::vector<std::string>& refused) noexcept;

}  // namespace tarvo::web::php
