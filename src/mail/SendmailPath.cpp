/*
 * Builds the quoted command line for PHP and derives the command's reply wait from the relay's own
 * limits.
 */
#include "mail/SendmailPath.h"

#include <cctype>
#include <stdexcept>

#include "mail/MailRelay.h"

namespace tarvo::mail {

std::string SendmailPath(const std::string& appDir, int smtpPort) {
  std::string path = appDir;
  if (!path.empty() && path.back() != '/') path += '/';
  path += kSendmailCommand;
  bool plain = true;
  for (unsigned char c : path) {
    if (c < ' ' || c == '"' || c == '\'' || c == '\\' || c == '$' || c == 0x7f)
      throw std::invalid_argument("unusable path for sendmail_path: " + path);
    if (!(std::isalnum(c) || c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c >= 0x80))
      plain = false;
  }
  // The single quotes are for the shell, the outer double quotes for php.ini: "/opt/my app" with
  // port 2525 gives "'/opt/my app/tarvo-sendmail' -t -i -S 2525".
  if (!plain) path = "'" + path + "'";
  return "\"" + path + " -t -i -S " + std::to_string(smtpPort) + "\"";
}

std::chrono::milliseconds SendmailFinalReplyWait() {
  // The receiver relays with the default options; a minute more for its own work.
  return TMailRelay::LongestRelay(TSmtpClientOptions{}) + std::chrono::minutes(1);
}

}  // namespace tarvo::mail
