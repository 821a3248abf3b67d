#include "tls/BrowserTrust.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "config/ChildProcess.h"
#include "tls/DefaultCertificate.h"

namespace tarvo::tls {

namespace {

struct TRunResult {
  bool started = false;
  int exitCode = -1;   // -1: killed or ended by a signal
  std::string output;  // standard output and error together
};

// Runs `argv` with no input and collects its output. A program that outlives `timeout` is
// killed; it must not wait on a terminal prompt (a database password) for ever.
TRunResult Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  TRunResult result;
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return result;
  config::TChildStart child;
  child.Argv = argv;
  child.SearchPath = true;
  child.NullInput = true;
  child.Descriptors = {{pipeFds[1], 1}, {pipeFds[1], 2}};
  const pid_t pid = config::StartChild(child);
  ::close(pipeFds[1]);
  if (pid < 0) {
    ::close(pipeFds[0]);
    return result;
  }
  result.started = true;

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd fd{pipeFds[0], POLLIN, 0};
    const int ready = left.count() > 0 ? ::poll(&fd, 1, static_cast<int>(left.count())) : 0;
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      ::kill(pid, SIGKILL);
      break;
    }
    const ssize_t n = ::read(pipeFds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (result.output.size() < 65536) result.output.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

bool IsExecutable(const std::filesystem::path& path) {
  return std::filesystem::is_regular_file(path) && ::access(path.c_str(), X_OK) == 0;
}

// Whether `program` (a path, or a name to look up in PATH) can be started.
bool ProgramExists(const std::string& program) {
  if (program.find('/') != std::string::npos) return IsExecutable(program);
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');)
    if (!dir.empty() && IsExecutable(std::filesystem::path(dir) / program)) return true;
  return false;
}

// certutil's name for the database in `dir`: "sql:" for the current format (cert9.db),
// "dbm:" for the old one; empty when the folder holds no database.
std::string DatabaseSpec(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::exists(dir / "cert9.db", ec)) return "sql:" + dir.string();
  if (std::filesystem::exists(dir / "cert8.db", ec)) return "dbm:" + dir.string();
  return {};
}

// The files of an NSS database, in either format.
constexpr const char* kDatabaseFiles[] = {"cert9.db", "key4.db", "pkcs11.txt",
                                          "cert8.db", "key3.db", "secmod.db"};

// Whether `path`, with every symbolic link on the way followed, lies inside `home` (itself
// resolved). A missing end is resolved as far as it exists.
bool InsideHome(const std::filesystem::path& home, const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path realHome = std::filesystem::canonical(home, ec);
  if (ec) return false;
  const std::filesystem::path real = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  const auto [end, rest] =
      std::mismatch(realHome.begin(), realHome.end(), real.begin(), real.end());
  return end == realHome.end() && rest != real.end();
}

// A database folder whose folder and files all lie inside `home`: a profile linked to a
// database elsewhere (another user's, the system's) is not this user's to change.
bool DatabaseInsideHome(const std::filesystem::path& home, const std::filesystem::path& dir) {
  if (!InsideHome(home, dir)) return false;
  std::error_code ec;
  for (const char* file : kDatabaseFiles)
    if (std::filesystem::symlink_status(dir / file, ec).type() !=
            std::filesystem::file_type::not_found &&
        !InsideHome(home, dir / file))
      return false;
  return true;
}

// Their settings folders under ~/.config. Such a browser reads ~/.pki/nssdb, but does not
// always make it (not when it ran headless, for one).
constexpr const char* kChromiumFamily[] = {"chromium",      "google-chrome",  "google-chrome-beta",
                                           "BraveSoftware", "microsoft-edge", "vivaldi",
                                           "opera"};

std::string FirstLine(const std::string& text) {
  const std::string line = text.substr(0, text.find('\n'));
  return line.empty() ? "certutil failed" : line;
}

}  // namespace

TBrowserTrust::TBrowserTrust(std::filesystem::path authorityCertFile, TOptions options)
    : authorityCertFile_(std::move(authorityCertFile)), options_(std::move(options)) {}

std::vector<std::filesystem::path> TBrowserTrust::FindStores() const {
  std::vector<std::filesystem::path> stores;
  const std::filesystem::path& home = options_.Home;
  if (!HomeUsable()) return stores;
  const auto usable = [&home](const std::filesystem::path& dir) {
    return !DatabaseSpec(dir).empty() && DatabaseInsideHome(home, dir);
  };
  // Chromium, Chrome, Edge, Brave, Vivaldi and Opera share this one; a snap's has its own.
  for (const auto& dir : {ChromiumStore(), home / "snap/chromium/current/.pki/nssdb"})
    if (usable(dir)) stores.push_back(dir);
  // Firefox: one database per profile, as a deb, a snap or a flatpak.
  for (const auto& profiles :
       {home / ".mozilla/firefox", home / "snap/firefox/common/.mozilla/firefox",
        home / ".var/app/org.mozilla.firefox/.mozilla/firefox"}) {
    std::error_code ec;
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(profiles, ec))
      if (entry.is_directory(ec) && usable(entry.path())) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    stores.insert(stores.end(), found.begin(), found.end());
  }
  return stores;
}

std::filesystem::path TBrowserTrust::ChromiumStore() const { return options_.Home / ".pki/nssdb"; }

bool TBrowserTrust::HomeUsable() const {
  // Without a home (HOME unset or relative) every path here would name the current folder.
  return options_.Home.is_absolute() && std::filesystem::is_directory(options_.Home);
}

bool TBrowserTrust::ChromiumWithoutStore() const {
  // A database there that is not inside the home counts as one: it is left alone.
  if (!HomeUsable() || !DatabaseSpec(ChromiumStore()).empty()) return false;
  // Made only where it stays inside the home (~/.pki not a link to elsewhere).
  if (!InsideHome(options_.Home, ChromiumStore())) return false;
  std::error_code ec;
  for (const char* browser : kChromiumFamily)
    if (std::filesystem::is_directory(options_.Home / ".config" / browser, ec)) return true;
  return false;
}

TBrowserTrustOutcome TBrowserTrust::Trust() const { return Change(true); }

TBrowserTrustOutcome TBrowserTrust::Remove() const { return Change(false); }

TBrowserTrustOutcome TBrowserTrust::Change(bool add) const {
  TBrowserTrustOutcome outcome;
  outcome.AuthorityName = LocalAuthorityName(authorityCertFile_);
  if (!ProgramExists(options_.Certutil)) {
    outcome.Result = TBrowserTrustOutcome::TResult::NoCertutil;
    return outcome;
  }
  const std::string& certutil = options_.Certutil;
  std::vector<std::filesystem::path> stores = FindStores();
  // An installed Chromium-family browser without its database gets one made the way the
  // browser makes it (no password), so that it finds the authority at its next start.
  if (add && ChromiumWithoutStore()) {
    const std::filesystem::path dir = ChromiumStore();
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    const TRunResult made =
        Run({certutil, "-N", "-d", "sql:" + dir.string(), "--empty-password"}, options_.Timeout);
    if (made.exitCode == 0)
      stores.insert(stores.begin(), dir);
    else
      outcome.Failed.emplace_back(dir, FirstLine(made.output));
  }
  if (stores.empty() && outcome.Failed.empty()) {
    outcome.Result = TBrowserTrustOutcome::TResult::NoStore;
    return outcome;
  }
  const std::string& name = outcome.AuthorityName;
  for (const auto& store : stores) {
    const std::string db = DatabaseSpec(store);
    const bool holds = Run({certutil, "-L", "-d", db, "-n", name}, options_.Timeout).exitCode == 0;
    if (holds == add) {
      outcome.AlreadySo.push_back(store);
      continue;
    }
    // "C,,": a trusted authority for server certificates, not for mail or code signing.
    const TRunResult run =
        add ? Run({certutil, "-A", "-d", db, "-t", "C,,", "-n", name, "-i",
                   authorityCertFile_.string()},
                  options_.Timeout)
            : Run({certutil, "-D", "-d", db, "-n", name}, options_.Timeout);
    if (run.exitCode == 0)
      outcome.Changed.push_back(store);
    else
      outcome.Failed.emplace_back(store, FirstLine(run.output));
  }
  return outcome;
}

}  // namespace tarvo::tls
