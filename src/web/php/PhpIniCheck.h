// Checking php.ini with PHP's own parser, in a short run of the helper executable
// (`tarvo-php-host --check-ini <library> <php.ini>`, see host/IniCheck.h): a php.ini with a
// syntax error is dropped whole by the engine at start-up, so the server checks the file before
// it starts the engine and after every write, and can say which entry is at fault.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

namespace tarvo::web::php {

// The helper's answer: one line on its standard output, fields separated by tabs.
inline constexpr const char* kIniCheckGood = "ok";
inline constexpr const char* kIniCheckUnreadable = "unreadable";  // \t the system's reason
inline constexpr const char* kIniCheckSyntax = "syntax";          // \t line \t PHP's message
inline constexpr const char* kIniCheckFailed = "failed";          // \t why no check ran

struct TPhpIniCheck {
  enum class TKind {
    Good,         // the engine reads the file
    Unreadable,   // the file can't be read (missing, a folder, no permission)
    SyntaxError,  // the engine drops the whole file and runs on its built-in defaults
    NotChecked,   // the helper could not run or load the engine; Message says why
  };
  TKind Kind = TKind::Good;
  // PHP's own message for a syntax error (naming the file and the line where the parser gave
  // up), the system's reason for an unreadable file, or why no check ran.
  std::string Message;
  int Line = 0;  // SyntaxError: the line of the faulty entry (1-based)
};

// Runs the check and waits for it at most `wait` (the helper is killed then). Never throws.
TPhpIniCheck CheckPhpIni(const std::filesystem::path& hostExecutable, const std::string& library,
                         const std::string& iniPath,
                         std::chrono::milliseconds wait = std::chrono::seconds(10)) noexcept;

// Reads the helper's answer line; NotChecked for anything else.
TPhpIniCheck ParseIniCheckAnswer(const std::string& answer);

}  // namespace tarvo::web::php
