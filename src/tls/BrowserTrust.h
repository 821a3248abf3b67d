// Entering the installation's local authority into this user's browser trust stores, and
// taking it out again: the NSS databases that Chromium-family browsers share (~/.pki/nssdb)
// and each Firefox profile's own, changed with NSS's certutil (Debian: libnss3-tools).
// Nothing outside the user's home is touched: a store reached through a symbolic link that
// leads out of the home is left out, and without an absolute home folder no store is found. Knows
// nothing of windows: the TLS dialog calls it and shows the outcome.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::tls {

struct TBrowserTrustOutcome {
  enum class TResult {
    Done,        // every store found was looked at; see the lists
    NoCertutil,  // certutil is not installed: nothing was changed
    NoStore,     // no browser trust store of this user was found: nothing was changed
  };
  TResult Result = TResult::Done;
  std::string AuthorityName;                   // the name it is entered under
  std::vector<std::filesystem::path> Changed;  // stores it was added to (removed from)
  std::vector<std::filesystem::path> AlreadySo;  // stores that held it (did not hold it) already
  // Stores certutil failed on, with the first line of what certutil said.
  std::vector<std::pair<std::filesystem::path, std::string>> Failed;
};

class TBrowserTrust {
 public:
  struct TOptions {
    std::filesystem::path Home;          // the user's home folder; must be absolute
    std::string Certutil = "certutil";   // a path, or a name looked up in PATH
    std::chrono::milliseconds Timeout{std::chrono::seconds(20)};  // per certutil run
  };

  // `authorityCertFile`: the authority's certificate (localca.crt).
  TBrowserTrust(std::filesystem::path authorityCertFile, TOptions options);

  // The NSS database folders of this user's browsers that exist now, Chromium's first.
  std::vector<std::filesystem::path> FindStores() const;

  // Adds the authority, trusted to identify web sites, to every store found; when a
  // Chromium-family browser has been used but ~/.pki/nssdb holds no database yet, makes that
  // database first (empty password, as the browser would). Throws
  // std::runtime_error naming the file when the authority's certificate cannot be read.
  TBrowserTrustOutcome Trust() const;
  // Removes the authority from every store found that holds it.
  TBrowserTrustOutcome Remove() const;

 private:
  TBrowserTrustOutcome Change(bool add) const;
  std::filesystem::path ChromiumStore() const;
  bool HomeUsable() const;
  bool ChromiumWithoutStore() const;

  std::filesystem::path authorityCertFile_;
  TOptions options_;
};

}  // namespace tarvo::tls
