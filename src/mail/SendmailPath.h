// The value of php.ini's sendmail_path that makes PHP's mail() hand its messages to our
// sendmail-compatible command, which submits them to the receiver on smtpPort.
#pragma once

#include <chrono>
#include <string>

namespace tarvo::mail {

inline constexpr const char* kSendmailCommand = "tarvo-sendmail";

// appDir: the directory of the executable, with or without a trailing "/". Returns the
// value in double quotes, ready for TPHPIni::SetValue("sendmail_path", ...), e.g.
//   "/opt/pondrel/tarvo-sendmail -t -i -S 2525"
// PHP runs the value through the shell (popen), so a path with characters the shell
// treats specially is put in single quotes. Throws std::invalid_argument for a path
// holding a quote, a backslash, a "$" or a control character, which php.ini cannot carry.
std::string SendmailPath(const std::string& appDir, int smtpPort);

// How long tarvo-sendmail waits for the reply to the end of its message: the receiver relays
// before it answers, so longer than the slowest relay (both routes with their time limits),
// lest a script hear "failed" of a message that is then delivered.
std::chrono::milliseconds SendmailFinalReplyWait();

}  // namespace tarvo::mail
