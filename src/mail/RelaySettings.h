// The relay's settings taken from the one settings object, as one copy per message.
// Header-only so that the mail library does not depend on the settings library; the
// program, which links both, calls it.
#pragma once

#include "config/Settings.h"
#include "mail/MailRelay.h"

namespace tarvo::mail {

inline TRelayConfig RelayConfigFromSettings() {
  auto& s = tarvo::config::Settings();
  TRelayConfig c;
  c.NeverDirect = s.NeverDirect.load();
  c.SMTPHost = s.SMTPHost.get();
  c.SMTPUsername = s.SMTPUsername.get();
  c.SMTPPassword = s.SMTPPassword.get();
  return c;
}

}  // namespace tarvo::mail
