#include "net/WindowsFirewall.h"

#include <stdexcept>

namespace tarvo::net {

namespace {

// Linux has no Windows Firewall; distribution firewalls (nftables, firewalld) are the
// administrator's business and are left alone.
class TNoFirewallBackend : public TFirewallBackend {
 public:
  void OpenProfile() override { throw std::runtime_error("get_CurrentProfile failed"); }
  bool FirewallEnabled() override { return false; }
  std::optional<bool> ApplicationEnabled(const std::string&) override { return std::nullopt; }
  void AddApplication(const std::string&, const std::string&, TFirewallScope) override {}
  bool RemoveApplication(const std::string&) override { return false; }
  std::optional<bool> PortEnabled(int32_t, int32_t) override { return std::nullopt; }
};

// The code the platform's string allocator reports for an empty or failed string
// (E_OUTOFMEMORY); the firewall refuses an entry without a name with it.
constexpr const char* kEmptyNameFailure = "SysAllocString failed: 0x8007000E";

}  // namespace

std::unique_ptr<TFirewallBackend> MakePlatformFirewallBackend() {
  return std::make_unique<TNoFirewallBackend>();
}

TWindowsFirewall::TWindowsFirewall() : TWindowsFirewall(MakePlatformFirewallBackend()) {}

TWindowsFirewall::TWindowsFirewall(std::unique_ptr<TFirewallBackend> backend) {
  if (!backend) return;
  try {
    backend->OpenProfile();
    profile_ = std::move(backend);
  } catch (...) {
    // Unreachable firewall: stay inert for the whole run; the profile is never fetched again.
  }
}

TWindowsFirewall::~TWindowsFirewall() {
  if (!RemoveOnDestroy) return;
  for (const auto& item : Items) {
    try {
      RemoveItem(*item);
    } catch (...) {
      // Nothing can be reported at this point of the shutdown; withdraw the others.
    }
  }
}

bool TWindowsFirewall::IsFirewallEnabled() { return profile_ && profile_->FirewallEnabled(); }

bool TWindowsFirewall::IsApplicationEnabled(const std::string& ImageFileName) {
  if (!profile_) return false;
  return profile_->ApplicationEnabled(ImageFileName).value_or(false);
}

void TWindowsFirewall::AddApplication(const std::string& ImageFileName, const std::string& Name,
                                      TFirewallScope Scope) {
  if (!profile_) return;
  if (IsApplicationEnabled(ImageFileName)) return;
  if (Name.empty()) throw std::runtime_error(kEmptyNameFailure);
  profile_->AddApplication(ImageFileName, Name, Scope);
  if (!FindApplication(ImageFileName)) {
    Items.push_back(std::make_unique<TApplication>(ImageFileName, Name));
  }
}

void TWindowsFirewall::RemoveApplication(const std::string& ImageFileName) {
  if (!profile_ || !IsApplicationEnabled(ImageFileName)) return;
  // A refused removal is ignored: the entry then simply stays in the firewall.
  (void)profile_->RemoveApplication(ImageFileName);
}

bool TWindowsFirewall::IsPortEnabled(int32_t Port, int32_t Protocol) {
  if (!profile_) return false;
  return profile_->PortEnabled(Port, Protocol).value_or(false);
}

TWindowsFirewall::TApplication* TWindowsFirewall::FindApplication(
    const std::string& ImageFileName) {
  if (!profile_) return nullptr;
  for (const auto& item : Items) {
    auto* app = dynamic_cast<TApplication*>(item.get());
    if (app && app->ImageFileName == ImageFileName) return app;
  }
  return nullptr;
}

void TWindowsFirewall::RemoveItem(const TItem& Item) {
  if (!profile_) return;
  const auto* app = dynamic_cast<const TApplication*>(&Item);
  if (!app) throw std::runtime_error("Cannot remove unknown item");
  RemoveApplication(app->ImageFileName);
}

void TWindowsFirewall::RemoveAll() {
  for (const auto& item : Items) RemoveItem(*item);
  Items.clear();
}

}  // namespace tarvo::net
