// The parts of the running program: the PHP engine host, the HTTP listener and the SMTP
// receiver, the firewall, UPnP and update-check steps, each from its library.
#pragma once

#include "app/Parts.h"

namespace tarvo::app {

TAppParts MakeProgramParts();

}  // namespace tarvo::app
