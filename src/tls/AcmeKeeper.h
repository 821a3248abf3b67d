// Keeps a certificate for one public name from an ACME server: obtains it when there is none,
// renews it once two thirds of its lifetime have passed, keeps it beside the executable
// (acme-<name>.crt with its chain, acme-<name>.key readable by the owner only, and the
// account's key acme-account.key) and hands it to the listener for connections that ask for
// that name. Each step's outcome is one log line. A failure never stops anything: the current
// certificate stays in use and the next try follows after a pause that doubles each time. A
// certificate that is already due for renewal when it arrives counts as a failure.
//
// Threads: the work runs on a thread of its own, started by Start and joined by Stop (or the
// destructor); `log` is called on that thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tls/AcmeClient.h"
#include "tls/NameCertificates.h"

namespace tarvo::tls::acme {

struct TAcmeKeeperOptions {
  std::string Domain;
  std::string Email;      // contact of the account; may be empty
  std::string Directory;  // the ACME server's directory address (https)
  std::filesystem::path Dir;  // where the files are kept
  std::string TrustedCaFile;  // trusted for the ACME server besides the system's; may be empty
  TChallengeType Challenge = TChallengeType::TlsAlpn01;
  double RenewAfter = 2.0 / 3.0;  // share of the lifetime after which it is renewed
  std::chrono::milliseconds FirstRetry{std::chrono::minutes(1)};
  std::chrono::milliseconds LongestRetry{std::chrono::hours(6)};
  TAcmeLimits Limits;  // Limits.Pause and Limits.Stopping are set by the keeper
};

// A fixed text (translated by the receiver) and the values of its %s placeholders.
using TAcmeLog = std::function<void(std::string text, std::vector<std::string> args)>;

class TAcmeKeeper {
 public:
  TAcmeKeeper(TAcmeKeeperOptions options, std::shared_ptr<TNameCertificates> certificates,
              TAcmeLog log);
  ~TAcmeKeeper();
  TAcmeKeeper(const TAcmeKeeper&) = delete;
  TAcmeKeeper& operator=(const TAcmeKeeper&) = delete;

  // Serves the kept certificate, if any, at once, then starts the thread.
  void Start();
  // Ends the thread; an exchange under way is abandoned within a fraction of a second.
  void Stop();

  static std::filesystem::path CertificatePath(const std::filesystem::path& dir,
                                               const std::string& domain);
  static std::filesystem::path KeyPath(const std::filesystem::path& dir,
                                       const std::string& domain);

 private:
  void Run();
  // Waits for `time` or Stop; false when stopped.
  bool Pause(std::chrono::milliseconds time);
  bool LoadKept();
  void Obtain(std::string& step);
  TPKeyPtr AccountKey();

  TAcmeKeeperOptions options_;
  std::shared_ptr<TNameCertificates> certificates_;
  TAcmeLog log_;
  TCertifiedKeyPtr current_;  // the keeper thread's only, after Start
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tarvo::tls::acme
