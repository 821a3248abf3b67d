// Every English interface text of the program: the keys a language file translates.
#pragma once

#include <array>
#include <string_view>

namespace tarvo::config::test {

// Holds the English texts as compile-time string views; each is the left side of a "key=value"
// line in a language file, so even a corrected spelling makes another key and parts it from its
// translation. Literals that follow each other without a comma are one text, joined with nothing
// between them, so the blank at the end of a part belongs to the key. The size is written out and
// has to change with the list: one text too many does not compile, while one too few leaves an
// empty view at the end without an error. %s and %d mark values filled in later.
inline constexpr std::array<std::string_view, 93> kInterfaceTexts = {
    // Main window and tray menu
    "OK",
    "Cancel",
    "Misc.",
    "General",
    "Language",
    "Start Pondrel when I log in",
    "PHP settings",
    "Max. upload size (MB)",
    "Server",
    "Port settings",
    "Server port",
    "Open Pondrel in Windows Firewall",
    "Enable UPnP",
    "Allowed IP ranges",
    "all (including internet)",
    "local subnet",
    "localhost",
    "Misc. settings",
    "enable ZLib compression",
    "SMTP",
    "If you use Tarvo Pondrel on a dial-up machine most SMTP servers will reject mails from the "
    "Pondrel.",
    "In this case you have to enter a valid SMTP host address with username and password so "
    "Pondrel can act as mail client to sent validation eMails using your mail account.",
    "Activate SMTP server",
    "Server port:",
    "Settings for external SMTP",
    "Send mail only using external SMTP",
    "SMTP host address",
    "Username",
    "Password",
    "About",
    "Version",
    "developed by",
    "visit the official Tarvo homepage",
    "Info",
    "Tarvo Pondrel includes following third party components:",
    "Log",
    "Open in default Browser",
    "Exit",
    "Settings",
    "Check for new version at startup",
    "Check for new version",
    "Pondrel active",
    "Enable TLS",
    "TSL support requires OpenSSL libraries which have to be installed separately.",
    "Download a Win32 Installer for OpenSSL.",
    "Config",
    "Tarvo",
    "prefer update.php over index.php",
    // TLS dialog
    "TLS configuration",
    "Certificate file",
    "Private key file",
    "Private key password",
    "Save password",
    // The TLS dialog's browser trust actions and their report
    "Trust in this user's browsers",
    "Remove from this user's browsers",
    "certutil was not found, so nothing was changed. Install the package libnss3-tools, then try "
    "again.",
    "No browser profile of this user was found, so nothing was changed. Start the browser once, "
    "then try again.",
    "The local authority \"%s\" of this installation is now trusted for localhost by the "
    "browsers using:",
    "The local authority \"%s\" of this installation is no longer trusted by the browsers using:",
    "It was already trusted in:",
    "It was not in:",
    "Could not change %s: %s",
    "Restart the browser for the change to take effect. To undo it, click \"%s\" in the TLS "
    "configuration.",
    "Restart the browser for the change to take effect.",
    // Messages and log lines
    "Pondrel listening on port %d",
    "SMTP server listening on port %d",
    "Pondrel stopped",
    "SMTP server stopped",
    "Pondrel port (%d) already in use by another program. End other program or change server "
    "port.",
    "Pondrel SMTP port (%d) already in use by another program. End other program or change SMTP "
    "port.",
    "Port %d is used by %s (pid %d).",
    "Please enter a valid port number",
    "Settings will be applied next start of Pondrel.",
    "Pondrel opened in firewall",
    "Pondrel already opened in firewall",
    "Pondrel removed from firewall",
    "UPnP ports closed in Windows firewall",
    "UPnP: Mapping successfully set",
    "UPnP: Error setting mapping",
    "UPnP: Mapping successfully removed",
    "UPnP: Error removing mapping",
    "Your version is the most recent.",
    "New version available",
    "A new version of Pondrel was found.",
    "Installed: %s, found: %s.",
    "Download new Version?",
    // The update failure names the server; this is the text for the default one.
    "Updatecheck failed. Error connecting to update.tarvo-pondrel.org",
    // The PHP helper process
    "PHP helper process ended (%s) and was started again",
    "PHP helper process ended (%s) and could not be started again",
    // Log lines about settings.ini and the mail relay's password
    "settings.ini: %s is not a valid port (1-65535), %s is used instead",
    "settings.ini: %s is outside %s, %s is used instead",
    "Mail to %s not sent: SMTP server %s offers no STARTTLS, so the password would travel "
    "unencrypted. To allow it, set %s in settings.ini",
    "Mail to %s not sent: the certificate of SMTP server %s does not verify (%s). For a server "
    "with a certificate authority of its own, set %s in settings.ini",
};

}  // namespace tarvo::config::test
