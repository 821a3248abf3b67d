/*
 * Keeps the certificate of one domain current on a background thread. Start loads a stored pair,
 * then Run waits until its renewal time or, without one, goes straight to Obtain, which takes
 * TAcmeClient through a whole order, stores the result and hands it to certificates_. A failed
 * attempt is logged with its step and repeated after a growing delay. mutex_ guards stopping_,
 * which Stop sets to end waits and requests before it joins the thread. current_ needs no lock, as
 * Start fills it before the thread exists and the thread alone uses it afterwards.
 */
#include "tls/AcmeKeeper.h"

#include <ctime>

#include "config/TextFile.h"
#include "tls/AcmeJws.h"

namespace tarvo::tls::acme {

namespace {

constexpr std::size_t kMaxPem = 1 << 20;

// Keeps a domain from forming a path: slashes become underscores, and so does a leading dot.
// "*.example.com" gives "_.example.com", whose dot stays because the name is no longer empty.
std::string SafeFileName(const std::string& domain) {
  std::string name;
  for (const char c : domain) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || (c == '.' && !name.empty());
    name += plain ? c : '_';
  }
  return name;
}

// The text has 23 characters, as in "2030-01-02 03:04:05 UTC", within the buffer of 32.
std::string Utc(std::chrono::system_clock::time_point time) {
  const std::time_t t = std::chrono::system_clock::to_time_t(time);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// The error code is dropped, so LoadKept learns of a failed read only through the text it gets.
std::string ReadText(const std::filesystem::path& path) {
  std::error_code ec;
  return config::ReadWholeFile(path, kMaxPem, ec);
}

void WriteText(const std::filesystem::path& path, const std::string& text, mode_t mode) {
  std::error_code ec;
  // Sets the mode of a file that exists already. On the first write there is none, so the error is
  // ignored.
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode), ec);
  // A result that tests true means the write failed.
  if (config::WriteFileAtomic(path, text, mode))
    throw std::runtime_error("Could not write " + path.string() + ".");
}

// The share counts from the start of validity, not from now: a 90-day certificate with a share of
// two thirds is due on day 60.
std::chrono::system_clock::time_point RenewalTime(const X509* cert, double share) {
  const auto from = NotBefore(cert);
  const auto lifetime = NotAfter(cert) - from;
  return from + std::chrono::duration_cast<std::chrono::system_clock::duration>(lifetime * share);
}

}  // namespace

TAcmeKeeper::TAcmeKeeper(TAcmeKeeperOptions options,
                         std::shared_ptr<TNameCertificates> certificates, TAcmeLog log)
    : options_(std::move(options)), certificates_(std::move(certificates)), log_(std::move(log)) {
  // Both callbacks capture this object, so it must stay in place while a client uses them.
  // Callbacks already set in the given limits are replaced.
  options_.Limits.Pause = [this](std::chrono::milliseconds time) { return Pause(time); };
  options_.Limits.Stopping = [this] {
    // Clients call this during requests, so the thread must not hold mutex_ while it works with
    // one.
    std::lock_guard lock(mutex_);
    return stopping_;
  };
}

TAcmeKeeper::~TAcmeKeeper() { Stop(); }

std::filesystem::path TAcmeKeeper::CertificatePath(const std::filesystem::path& dir,
                                                   const std::string& domain) {
  return dir / ("acme-" + SafeFileName(domain) + ".crt");
}

std::filesystem::path TAcmeKeeper::KeyPath(const std::filesystem::path& dir,
                                           const std::string& domain) {
  return dir / ("acme-" + SafeFileName(domain) + ".key");
}

// To be called once: assigning to a std::thread that is still joinable ends the program.
void TAcmeKeeper::Start() {
  LoadKept();
  thread_ = std::thread([this] { Run(); });
}

void TAcmeKeeper::Stop() {
  {
    // Set under the mutex so that Pause cannot check the flag, miss the notification and then
    // sleep its full time.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The check lets the destructor call Stop again after an explicit one, or without a Start.
  if (thread_.joinable()) thread_.join();
}

bool TAcmeKeeper::Pause(std::chrono::milliseconds time) {
  std::unique_lock lock(mutex_);
  // True after the full time, false when stopping. The predicate also covers a stop set before the
  // wait and wakeups without cause.
  return !wake_.wait_for(lock, time, [this] { return stopping_; });
}

bool TAcmeKeeper::LoadKept() {
  const std::string& domain = options_.Domain;
  TCertifiedKeyPtr kept = ReadCertifiedKey(ReadText(CertificatePath(options_.Dir, domain)),
                                           ReadText(KeyPath(options_.Dir, domain)));
  // Without a usable pair current_ stays empty, and Run orders a new certificate at once.
  if (!kept) return false;
  current_ = kept;
  certificates_->SetCertificate(domain, kept);
  log_("ACME: certificate for %s loaded, valid until %s",
       {domain, Utc(NotAfter(kept->Certificate.get()))});
  return true;
}

TPKeyPtr TAcmeKeeper::AccountKey() {
  const std::filesystem::path path = options_.Dir / "acme-account.key";
  if (std::filesystem::exists(path)) {
    TPKeyPtr key = ReadPrivateKeyFile(path, "");
    // An unreadable key is an error and is not replaced, since a new key would mean a different
    // account.
    if (!key) throw std::runtime_error("Could not read " + path.string() + ".");
    return key;
  }
  TPKeyPtr key = MakeP256Key();
  // Stored before it is used, so that an account is not registered with a key that a restart would
  // lose.
  WriteText(path, PrivateKeyPem(key.get(), ""), 0600);
  return key;
}

// step is set before each stage and belongs to the caller, so Run can still name the stage after
// an exception.
void TAcmeKeeper::Obtain(std::string& step) {
  const std::string& domain = options_.Domain;
  step = "account key";
  // Declared before the client, which holds the bare pointer, so that the key is destroyed after
  // it.
  TPKeyPtr accountKey = AccountKey();
  TAcmeClient client(options_.Directory, accountKey.get(), options_.TrustedCaFile, options_.Limits);

  step = "directory";
  client.LoadDirectory();
  log_("ACME: directory %s reached", {options_.Directory});
  step = "account";
  log_("ACME: account %s ready", {client.Register(options_.Email)});
  step = "order";
  TAcmeOrder order = client.NewOrder(domain);
  log_("ACME: order for %s placed", {domain});

  const char* type = ChallengeTypeName(options_.Challenge);
  step = std::string(type) + " challenge";
  TChallengeAnswer answer;
  if (options_.Challenge == TChallengeType::TlsAlpn01) {
    answer.Publish = [this](const std::string& name, const std::string&,
                            const std::string& keyAuthorization) {
      auto challenge = std::make_shared<TCertifiedKey>();
      // The challenge certificate gets a key of its own; the account key enters through the
      // thumbprint in keyAuthorization.
      challenge->Key = MakeP256Key();
      challenge->Certificate =
          AlpnChallengeCertificate(challenge->Key.get(), name, keyAuthorization);
      certificates_->SetAlpnChallenge(name, challenge);
    };
    answer.Withdraw = [this] { certificates_->SetAlpnChallenge(options_.Domain, nullptr); };
  } else {
    // Withdraw receives no arguments, so the token is shared between the two callbacks, which
    // Publish fills and Withdraw reads.
    auto token = std::make_shared<std::string>();
    answer.Publish = [this, token](const std::string&, const std::string& t,
                                   const std::string& keyAuthorization) {
      *token = t;
      certificates_->SetHttpChallenge(t, keyAuthorization);
    };
    answer.Withdraw = [this, token] { certificates_->SetHttpChallenge(*token, ""); };
  }
  for (const std::string& authorization : order.Authorizations) {
    if (client.Authorize(authorization, options_.Challenge, answer))
      log_("ACME: %s challenge for %s passed", {type, domain});
    else
      log_("ACME: authorization for %s still valid", {domain});
  }

  step = "finalization";
  // Each certificate gets a new key, held in memory until the chain has passed the checks below. A
  // failure before then leaves the stored pair untouched.
  TPKeyPtr key = MakeP256Key();
  client.Finalize(order, CertificateRequestDer(key.get(), domain));
  step = "download";
  const std::string chain = client.Download(order);
  const std::string keyPem = PrivateKeyPem(key.get(), "");
  TCertifiedKeyPtr issued = ReadCertifiedKey(chain, keyPem);
  if (!issued) throw EAcmeError("The certificate does not match its key.");
  // Kept, it would be renewed at once, and again, as fast as the server answers.
  if (RenewalTime(issued->Certificate.get(), options_.RenewAfter) <=
      std::chrono::system_clock::now())
    throw EAcmeError("The certificate issued is already due for renewal.");

  // Files come before the switch: if a write throws, the certificate in use stays in place and Run
  // tries again.
  step = "storing";
  WriteText(KeyPath(options_.Dir, domain), keyPem, 0600);
  WriteText(CertificatePath(options_.Dir, domain), chain, 0644);
  current_ = issued;
  certificates_->SetCertificate(domain, issued);
  log_("ACME: certificate for %s issued, valid until %s",
       {domain, Utc(NotAfter(issued->Certificate.get()))});
}

void TAcmeKeeper::Run() {
  auto retry = options_.FirstRetry;
  for (;;) {
    // A certificate that is past its renewal time falls through to Obtain, also after a failed
    // attempt.
    if (current_) {
      const auto due = RenewalTime(current_->Certificate.get(), options_.RenewAfter);
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(
          due - std::chrono::system_clock::now());
      // Long waits are taken in steps, so that a changed clock is noticed within a day.
      if (wait.count() > 0) {
        if (!Pause(std::min<std::chrono::milliseconds>(wait, std::chrono::hours(24)))) return;
        continue;
      }
    }
    std::string step;
    try {
      Obtain(step);
      retry = options_.FirstRetry;
      continue;
    } catch (const std::exception& error) {
      {
        // Stopping surfaces as an ordinary error, so the flag decides whether this is a failure to
        // log or the end of the thread.
        std::lock_guard lock(mutex_);
        if (stopping_) return;
      }
      log_("ACME: %s for %s failed: %s; next try in %s s",
           {step, options_.Domain, error.what(),
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(retry).count())});
    }
    if (!Pause(retry)) return;
    // Doubled after the wait, so the logged delay is the one waited. From 60 seconds it would go
    // 120, 240 and on up to LongestRetry; a success resets it.
    retry = std::min(retry * 2, options_.LongestRetry);
  }
}

}  // namespace tarvo::tls::acme
