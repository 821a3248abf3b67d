// `tarvo-php-host --check-ini <library> <php.ini>`: reads php.ini with the engine's own parser,
// the way the engine reads it when it starts, and says on standard output what it found. The
// server runs it before it starts the engine and after every write of the file (PhpIniCheck.h
// holds the other end and the format of the answer).
#pragma once

#include <string>

namespace tarvo::web::php {

// Prints the answer and returns the process's exit status (0 when an answer was printed).
int RunIniCheck(const std::string& libraryName, const std::string& iniPath);

}  // namespace tarvo::web::php
