// The build of PHP's engine that the host's binding (EngineBinding.cpp) is written for, and the
// comparison with the library actually loaded. Free of the engine's headers, so the server side
// and the tests can use it too.
#pragma once

#include <string>

namespace tarvo::web::php {

// PHP 8.2: every 8.2.x release has module API 20220829 (the engine bumps the number with each
// minor release, never within one). Debian's libphp8.2 is the non-thread-safe release build.
inline constexpr long kEngineMajor = 8;
inline constexpr long kEngineMinor = 2;
inline constexpr long kEngineModuleApi = 20220829;

// What a started engine says of itself: PHP_VERSION_ID, PHP_ZTS and PHP_DEBUG.
struct TEngineBuild {
  long VersionId = 0;  // 80236 for 8.2.36
  bool ThreadSafe = false;
  bool Debug = false;
};

// "" when `loaded` is a build the binding fits: any 8.2.x, non-thread-safe, not a debug build.
// Otherwise the message, for example "libphp.so is PHP 8.3.4, thread-safe; tarvo-php-host
// needs PHP 8.2 (module API 20220829), non-thread-safe, release build".
inline std::string EngineBuildMismatch(const std::string& library, const TEngineBuild& loaded) {
  const long major = loaded.VersionId / 10000;
  const long minor = loaded.VersionId / 100 % 100;
  if (major == kEngineMajor && minor == kEngineMinor && !loaded.ThreadSafe && !loaded.Debug)
    return "";
  std::string text = library + " is PHP " + std::to_string(major) + "." + std::to_string(minor) +
                     "." + std::to_string(loaded.VersionId % 100);
  if (loaded.ThreadSafe) text += ", thread-safe";
  if (loaded.Debug) text += ", debug build";
  return text + "; tarvo-php-host needs PHP " + std::to_string(kEngineMajor) + "." +
         std::to_string(kEngineMinor) + " (module API " + std::to_string(kEngineModuleApi) +
         "), non-thread-safe, release build";
}

}  // namespace tarvo::web::php
