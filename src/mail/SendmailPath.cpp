#include "mail/SendmailPath.h"

#include <cctype>
#include <stdexcept>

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
  if (!plain) path = "'" + path + "'";
  return "\"" + path + " -t -i -S " + std::to_string(smtpPort) + "\"";
}

}  // namespace tarvo::mail
