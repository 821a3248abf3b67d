#include "config/Settings.h"

#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "config/IniFile.h"
#include "config/Platform.h"
#include "config/Secrets.h"
#include "config/TextEncoding.h"
#include "config/TextFile.h"

namespace tarvo::config {
namespace {

// settings.ini is a few hundred bytes; anything far larger is not ours to rewrite.
constexpr std::size_t kMaxSettingsBytes = 1 << 20;

// A port value, or fallback with a note when the file holds anything but 1-65535 (a larger
// number would otherwise be cut to 16 bits by the listener).
int ReadPort(const TIniFile& ini, const char* section, const char* key, int fallback,
             std::vector<TSettingsNote>& notes) {
  const auto text = ini.Find(section, key);
  if (!text) return fallback;
  const auto port = ParseIniInteger(*text);
  if (port && *port >= 1 && *port <= 65535) return *port;
  notes.push_back({kLogInvalidPort,
                   {"[" + std::string(section) + "] " + key + "=" + *text, std::to_string(fallback)}});
  return fallback;
}

// A number of lowest-highest, or fallback with a note when the file holds anything else: a
// value past the bound would be used as it stands (a memory limit of petabytes, a client
// filter that admits everyone).
int ReadInRange(const TIniFile& ini, const char* section, const char* key, int fallback, int lowest,
                int highest, std::vector<TSettingsNote>& notes) {
  const auto text = ini.Find(section, key);
  if (!text) return fallback;
  const auto value = ParseIniInteger(*text);
  if (value && *value >= lowest && *value <= highest) return *value;
  notes.push_back(
      {kLogValueOutOfRange,
       {"[" + std::string(section) + "] " + key + "=" + *text,
        std::to_string(lowest) + "-" + std::to_string(highest), std::to_string(fallback)}});
  return fallback;
}

std::runtime_error UnableToWrite(const std::filesystem::path& path) {
  return std::runtime_error("Unable to write to " + path.string());
}

}  // namespace

int TSettings::DefaultPHPMaxWorkers() {
  const long pages = ::sysconf(_SC_PHYS_PAGES);
  const long pageSize = ::sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || pageSize <= 0) return 32;
  const auto perWorker = static_cast<unsigned long long>(128) << 20;
  const auto workers = static_cast<unsigned long long>(pages) *
                       static_cast<unsigned long long>(pageSize) / perWorker;
  return static_cast<int>(std::clamp<unsigned long long>(workers, 4, 32));
}

TSettings::TSettings(const std::filesystem::path& exePath)
    : exePath_(std::filesystem::absolute(exePath).lexically_normal()) {
  AppDir = exePath_.parent_path().string();
  if (AppDir.empty() || AppDir.back() != '/') AppDir += '/';
  DocRoot = AppDir + "tarvo";
  OnRemovableDrive = IsOnRemovableDevice(exePath_);
  OpenSSLAvailable = TLSLibrariesLoadable();
  Load();
}

void TSettings::Load() {
  // A missing or unreadable file reads as an empty one: every key takes its default. An
  // unreadable one is remembered, so that it is reported and never written over.
  std::error_code ec;
  const TIniFile ini(ReadWholeFile(IniPath(), kMaxSettingsBytes, ec));
  LoadError = ec && ec != std::errc::no_such_file_or_directory ? ec.message() : std::string();
  const TSecretBox secrets(TSecretBox::DefaultKeyFile());
  LoadNotes.clear();

  // Language names are shown as UTF-8; a file of an older version holds the name in the
  // Windows code page, as its language file does.
  Language = ToDisplayText(ini.ReadString("misc", "language", ""));
  CheckForUpdates = ini.ReadBool("misc", "updates", true);
  UseUPnP = ini.ReadBool("server", "upnp", false);
  ServerPort = ReadPort(ini, "server", "port", 8080, LoadNotes);
  UseWinFirewall = ini.ReadBool("server", "winfirewall", false);
  IPRanges = ReadInRange(ini, "server", "ipranges", 0, kIPRangesRange.first, kIPRangesRange.second,
                         LoadNotes);
  UseZLib = ini.ReadBool("server", "zlib", false);
  UseTLS = ini.ReadBool("server", "tls", false) && OpenSSLAvailable;
  KeepAlive = ini.ReadBool("server", "keepalive", false);
  MenuEntry = ini.ReadBool("misc", "menuentry", false);
  FrontController = ini.ReadString("server", "frontcontroller", "");
  DenyPatterns = ini.ReadString("server", "deny", "");

  SavePassword = ini.ReadBool("tls", "savepwd", true);
  if (SavePassword) {
    const auto stored = ini.Find("tls", "keypwd");
    KeyPassword = stored ? secrets.Unprotect(*stored) : std::string(kDefaultKeyPassword);
  } else {
    KeyPassword = std::string();
  }
  KeyFile = ini.ReadString("tls", "keyfile", AppDir + "default.key");
  CertFile = ini.ReadString("tls", "certfile", AppDir + "default.crt");
  AcmeDomain = ini.ReadString("tls", "acmedomain", "");
  AcmeEmail = ini.ReadString("tls", "acmeemail", "");
  AcmeDirectory = ini.ReadString("tls", "acmedirectory", "");

  SMTPHost = ini.ReadString("smtp", "host", "");
  SMTPUsername = ini.ReadString("smtp", "username", "");
  SMTPPassword = secrets.Unprotect(ini.ReadString("smtp", "password", ""));
  NeverDirect = ini.ReadBool("smtp", "neverdirect", true);
  SMTPActive = ini.ReadBool("smtp", "active", false);
  SMTPPort = ReadPort(ini, "smtp", "internalport", 25, LoadNotes);
  SMTPPlainAuth = ini.ReadBool("smtp", "plainauth", false);
  SMTPTLSVerify = ini.ReadBool("smtp", "tlsverify", true);
  SMTPRetryDays = ReadInRange(ini, "smtp", "retrydays", 2, kRetryDaysRange.first,
                              kRetryDaysRange.second, LoadNotes);
  OutboxMB = ReadInRange(ini, "smtp", "outboxmb", 100, kOutboxMBRange.first, kOutboxMBRange.second,
                         LoadNotes);
  MaxUploadMB = ReadInRange(ini, "php", "maxupload", 10, kMaxUploadMBRange.first,
                            kMaxUploadMBRange.second, LoadNotes);
  PHPMaxWorkers = ReadInRange(ini, "php", "maxworkers", DefaultPHPMaxWorkers(),
                              kMaxWorkersRange.first, kMaxWorkersRange.second, LoadNotes);
  PHPRequestTimeout = ReadInRange(ini, "php", "requesttimeout", 0, kRequestTimeoutRange.first,
                                  kRequestTimeoutRange.second, LoadNotes);
  PreferUpdate = ini.ReadBool("tarvo", "preferupdate", true);
  UpdateServer = ini.ReadString("misc", "updateserver", kDefaultUpdateServer);

  // A copy on a removable drive never starts itself: the drive may be gone at the next log-on.
  // Without an autostart folder the wish keeps its value, as when a Run key does not open.
  // Only an entry that starts this copy counts: its own, or one under the name all copies
  // shared before that happens to start it.
  const auto entry = AutostartEntryPath(exePath_);
  if (OnRemovableDrive) {
    AutoStart = false;
  } else if (std::filesystem::is_directory(entry.parent_path(), ec)) {
    AutoStart = AutostartEntryStarts(entry, exePath_) ||
                AutostartEntryStarts(SharedAutostartEntryPath(), exePath_);
  }
}

void TSettings::Save() {
  const auto path = IniPath();
  if (!LoadError.empty())
    throw std::runtime_error("Unable to write to " + path.string() +
                             ": it could not be read at start (" + LoadError + ")");
  // Rewrite the file as it is now, so that lines written by others stay.
  std::error_code ec;
  TIniFile ini(ReadWholeFile(path, kMaxSettingsBytes, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) throw UnableToWrite(path);
  const TSecretBox secrets(TSecretBox::DefaultKeyFile());

  ini.WriteString("misc", "language", Language.get());
  ini.WriteBool("misc", "updates", CheckForUpdates);
  ini.WriteBool("server", "upnp", UseUPnP);
  ini.WriteInteger("server", "port", ServerPort);
  ini.WriteString("smtp", "host", SMTPHost.get());
  ini.WriteString("smtp", "username", SMTPUsername.get());
  ini.WriteString("smtp", "password", secrets.Protect(SMTPPassword.get()));
  ini.WriteBool("smtp", "neverdirect", NeverDirect);
  ini.WriteBool("smtp", "active", SMTPActive);
  ini.WriteBool("server", "winfirewall", UseWinFirewall);
  ini.WriteInteger("smtp", "internalport", SMTPPort);
  ini.WriteInteger("php", "maxupload", MaxUploadMB);
  ini.WriteInteger("server", "ipranges", IPRanges);
  ini.WriteBool("server", "zlib", UseZLib);
  ini.WriteBool("server", "tls", UseTLS);
  // Off unless set, like the ACME keys below, so a file made from nothing holds only the keys
  // every installation uses.
  if (KeepAlive)
    ini.WriteBool("server", "keepalive", true);
  else
    ini.DeleteKey("server", "keepalive");
  if (FrontController.empty())
    ini.DeleteKey("server", "frontcontroller");
  else
    ini.WriteString("server", "frontcontroller", FrontController.get());
  ini.WriteBool("tls", "savepwd", SavePassword);
  if (SavePassword)
    ini.WriteString("tls", "keypwd", secrets.Protect(KeyPassword.get()));
  else
    ini.DeleteKey("tls", "keypwd");
  ini.WriteString("tls", "keyfile", KeyFile.get());
  ini.WriteString("tls", "certfile", CertFile.get());
  // Off unless set, so a file made from nothing holds only the keys every installation uses.
  for (const auto& [key, value] : {std::pair{"acmedomain", AcmeDomain.get()},
                                   std::pair{"acmeemail", AcmeEmail.get()},
                                   std::pair{"acmedirectory", AcmeDirectory.get()}}) {
    if (value.empty())
      ini.DeleteKey("tls", key);
    else
      ini.WriteString("tls", key, value);
  }
  ini.WriteBool("tarvo", "preferupdate", PreferUpdate);
  ini.WriteString("misc", "updateserver", UpdateServer.get());

  if (WriteFileAtomic(path, ini.Text(), 0644)) throw UnableToWrite(path);
  SaveAutoStart();
  SaveMenuEntry();
}

std::string TSettings::LocalAuthorityPassword(bool& made) const {
  const auto path = IniPath();
  std::error_code ec;
  TIniFile ini(ReadWholeFile(path, kMaxSettingsBytes, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) throw UnableToWrite(path);
  const TSecretBox secrets(TSecretBox::DefaultKeyFile());
  std::string password = secrets.Unprotect(ini.ReadString("tls", "capwd", ""));
  // A value without the sealed prefix was not made here: never taken as the secret.
  made = password.empty() || ini.ReadString("tls", "capwd", "").rfind(TSecretBox::kPrefix, 0) != 0;
  if (!made) return password;
  password = RandomSecret();
  ini.WriteString("tls", "capwd", secrets.Protect(password));
  if (WriteFileAtomic(path, ini.Text(), 0644)) throw UnableToWrite(path);
  return password;
}

void TSettings::SaveAutoStart() {
  if (OnRemovableDrive) return;
  const auto entry = AutostartEntryPath(exePath_);
  auto remove = [](const std::filesystem::path& file) {
    std::error_code ec;
    if (!std::filesystem::remove(file, ec) && ec && ec != std::errc::no_such_file_or_directory)
      throw UnableToWrite(file);
  };
  if (AutoStart) {
    // An autostart folder that can't be made is like a Run key that does not open: silent.
    std::error_code ec;
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return;
    if (WriteFileAtomic(entry, AutostartEntry(exePath_), 0644)) throw UnableToWrite(entry);
    InstallDesktopIcon(AppDir);  // without it the entry shows a generic icon: no error
  } else {
    remove(entry);
  }
  // An entry of the shared name that starts this copy has been replaced by the copy's own (or
  // is no longer wanted); one that starts another copy is that copy's and stays.
  if (AutostartEntryStarts(SharedAutostartEntryPath(), exePath_))
    remove(SharedAutostartEntryPath());
}

void TSettings::SaveMenuEntry() {
  const auto entry = MenuEntryPath();
  const std::string text = MenuDesktopEntry(exePath_);
  std::error_code ec;
  if (MenuEntry) {
    std::filesystem::create_directories(entry.parent_path(), ec);
    if (ec) return;  // no data folder: like an autostart folder that can't be made
    if (WriteFileAtomic(entry, text, 0644)) throw UnableToWrite(entry);
    InstallDesktopIcon(AppDir);
    return;
  }
  // Only an entry this copy wrote goes: one that starts something else stays.
  const std::string existing = ReadWholeFile(entry, 1 << 16, ec);
  if (!ec && existing == text && !std::filesystem::remove(entry, ec) && ec &&
      ec != std::errc::no_such_file_or_directory)
    throw UnableToWrite(entry);
}

TSettings& Settings() {
  static TSettings instance(std::filesystem::read_symlink("/proc/self/exe"));
  return instance;
}

}  // namespace tarvo::config
