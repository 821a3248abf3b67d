// The one settings object of the run: every value of settings.ini, the autostart
// wish, and the values worked out at start. Reached through Settings().
//
// Threads: fields are written on the main thread only. Connection threads read the
// integer and boolean fields (atomics, so each read is whole) and the text fields
// through TSharedText, which copies under a lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::config {

// The key password setting's default ([tls] keypwd), which the keys made at build time and at
// the first TLS start are encrypted with; a setting like any other.
inline constexpr const char* kDefaultKeyPassword = "plankwhistlefogs";

// A text field that one thread may replace while others read it.
class TSharedText {
 public:
  TSharedText() = default;
  TSharedText(std::string value) : value_(std::move(value)) {}  // NOLINT: reads like a string
  TSharedText(const TSharedText& other) : value_(other.get()) {}
  TSharedText& operator=(const TSharedText& other) { return *this = other.get(); }
  TSharedText& operator=(std::string value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    return *this;
  }
  std::string get() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  operator std::string() const { return get(); }  // NOLINT: reads like a string
  bool empty() const { return get().empty(); }

 private:
  mutable std::mutex mutex_;
  std::string value_;
};

// A line for the log about a value of settings.ini that Load could not use: an English text
// (a language-file key) with %s placeholders, and the values that fill them in order.
struct TSettingsNote {
  std::string Text;
  std::vector<std::string> Args;
};

// The note for a port outside 1-65535: the key with its value as written, and the port used.
inline constexpr const char* kLogInvalidPort =
    "settings.ini: %s is not a valid port (1-65535), %s is used instead";

// The note for another number outside its range: the key with its value as written, the
// range ("0-2") and the value used.
inline constexpr const char* kLogValueOutOfRange =
    "settings.ini: %s is outside %s, %s is used instead";

class TSettings {
 public:
  // The values Load accepts for the numeric keys besides the ports (lowest, highest): the
  // upload size the settings window offers, the three client ranges, and bounds no sensible
  // machine reaches for the keys only a hand-edited file holds.
  static constexpr std::pair<int, int> kMaxUploadMBRange{1, 100};
  static constexpr std::pair<int, int> kIPRangesRange{0, 2};
  static constexpr std::pair<int, int> kMaxWorkersRange{1, 256};
  static constexpr std::pair<int, int> kRequestTimeoutRange{0, 86400};  // seconds, 0: none
  static constexpr std::pair<int, int> kRetryDaysRange{1, 365};
  static constexpr std::pair<int, int> kOutboxMBRange{1, 1 << 20};

  // The default of PHPMaxWorkers: one worker per 128 MiB of this machine's memory, between
  // 4 and 32.
  static int DefaultPHPMaxWorkers();

  // Works out AppDir (the directory of exePath with a trailing '/'), DocRoot,
  // OnRemovableDrive and OpenSSLAvailable, then calls Load().
  explicit TSettings(const std::filesystem::path& exePath);

  TSettings(const TSettings&) = delete;
  TSettings& operator=(const TSettings&) = delete;

  // Reads settings.ini (beside the executable) and the autostart entry.
  // A missing file yields the defaults. A port outside 1-65535, and another number outside its
  // range (k...Range), yields its default and a note. A file that exists but can't be read
  // yields the defaults too, and LoadError says why.
  void Load();
  // Writes every stored field and sets or removes the autostart entry.
  // Throws std::runtime_error("Unable to write to <path>") when settings.ini can't be written,
  // and "Unable to write to <path>: it could not be read at start (<reason>)" after a Load that
  // could not read it: the defaults of this run never replace what the user's file holds.
  void Save();

  // The secret of this installation that opens the local authority's key: [tls] capwd, sealed
  // like the passwords. When there is none (the first start of a copy) or it can't be opened
  // (sealed by another user), a new one is made and written at once; `made` tells which.
  // Throws std::runtime_error("Unable to write to <path>") when it can't be stored.
  std::string LocalAuthorityPassword(bool& made) const;

  std::filesystem::path IniPath() const { return AppDir + "settings.ini"; }
  const std::filesystem::path& ExePath() const { return exePath_; }

  std::atomic<int> ServerPort{8080};
  std::atomic<bool> UseUPnP{false};
  TSharedText SMTPPassword;
  TSharedText SMTPHost;
  std::atomic<bool> SMTPActive{false};
  TSharedText SMTPUsername;
  std::atomic<bool> UseWinFirewall{false};
  std::atomic<bool> NeverDirect{true};
  std::string AppDir;   // never changes after construction
  std::string DocRoot;  // never changes after construction
  std::atomic<int> SMTPPort{25};
  std::atomic<int> MaxUploadMB{10};
  std::atomic<int> IPRanges{0};
  std::atomic<bool> UseZLib{false};
  std::atomic<bool> AutoStart{false};
  TSharedText Language;
  bool OnRemovableDrive = false;  // never changes after construction
  std::atomic<bool> CheckForUpdates{true};
  std::atomic<bool> UseTLS{false};
  bool OpenSSLAvailable = false;  // never changes after construction
  TSharedText KeyPassword;
  TSharedText KeyFile;
  std::atomic<bool> SavePassword{true};
  TSharedText CertFile;
  // A certificate for this public name from an ACME server ([tls] acmedomain, acmeemail,
  // acmedirectory); empty domain or directory: none. Written only when set.
  TSharedText AcmeDomain;
  TSharedText AcmeEmail;
  TSharedText AcmeDirectory;
  std::atomic<bool> PreferUpdate{true};
  // PHP workers at most ([php] maxworkers) and a wall-clock bound of one script in seconds,
  // 0 for none ([php] requesttimeout). Read only: a key the user wrote stays as written.
  std::atomic<int> PHPMaxWorkers{DefaultPHPMaxWorkers()};
  std::atomic<int> PHPRequestTimeout{0};
  // Host (optionally host:port) of the update server; [misc] updateserver, written last.
  TSharedText UpdateServer{std::string(kDefaultUpdateServer)};

  static constexpr const char* kDefaultUpdateServer = "update.tarvo-pondrel.org";

  // Switches for a hand-edited settings.ini, read by Load and never written by Save (their
  // lines stay as the user wrote them): [smtp] plainauth lets the relay send the password
  // unencrypted to a server without STARTTLS; [smtp] tlsverify=0 accepts an external server
  // whose certificate does not verify (a certificate authority of its own).
  std::atomic<bool> SMTPPlainAuth{false};
  std::atomic<bool> SMTPTLSVerify{true};
  // [server] keepalive=1 keeps HTTP/1.1 connections open for further requests; off, every
  // answer closes its connection. Counts from the next start of the HTTP server.
  std::atomic<bool> KeepAlive{false};
  // [misc] menuentry=1 puts the program into the desktop's program menu (a desktop entry and
  // the icon in the user's data folder); off, an entry of this copy is taken out again.
  std::atomic<bool> MenuEntry{false};
  // [server] frontcontroller: the script that answers paths naming no file or folder, unless an
  // .htaccess names one. A bare name ("index.php") is looked for from the path's folder up to
  // the document root; a name with a '/' is one script below the root. Empty: 404.
  TSharedText FrontController;
  // [server] deny: comma-separated patterns of paths never served ("*.sql, *~, vendor/"),
  // for folders that ship no .htaccess. Read only.
  TSharedText DenyPatterns;
  // [smtp] retrydays: days a message waits in the outbox for another try before it is
  // given up; [smtp] outboxmb: the outbox's size bound in MB. Read only.
  std::atomic<int> SMTPRetryDays{2};
  std::atomic<int> OutboxMB{100};

  // What the last Load could not use, for the log; main thread only.
  std::vector<TSettingsNote> LoadNotes;
  // Why settings.ini, which exists, could not be read by the last Load (the system's reason);
  // empty when it was read or is missing. The run then uses the defaults, and Save leaves the
  // file as it is.
  std::string LoadError;

 private:
  // Writes or removes the autostart entry after settings.ini has been written.
  void SaveAutoStart();
  // Writes or removes the program menu's entry.
  void SaveMenuEntry();

  std::filesystem::path exePath_;
};

// The one instance; made (and loaded) on the first call, from the running executable's path.
TSettings& Settings();

}  // namespace tarvo::config
