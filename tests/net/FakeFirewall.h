// A scripted firewall: the state a test sets up and inspects, and the backend that the
// firewall object drives. The state outlives the object, so withdrawals at its
// destruction can be checked.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "net/WindowsFirewall.h"

namespace tarvo::net::test {

struct TFirewallState {
  bool reachable = true;  // false: the profile can't be opened
  bool enabled = true;
  std::map<std::string, bool> apps;                                     // path -> enabled
  std::map<std::string, std::pair<std::string, TFirewallScope>> added;  // path -> name, scope
  std::map<std::pair<int32_t, int32_t>, bool> ports;  // (port, protocol) -> enabled
  bool appsListFails = false;
  bool portsListMissing = false;
  bool addRefused = false;
  bool removeRefused = false;
  std::vector<std::string> calls;
};

class TFakeFirewallBackend : public TFirewallBackend {
 public:
  explicit TFakeFirewallBackend(std::shared_ptr<TFirewallState> state) : s_(std::move(state)) {}

  void OpenProfile() override {
    s_->calls.push_back("OpenProfile");
    if (!s_->reachable) throw std::runtime_error("get_CurrentProfile failed");
  }
  bool FirewallEnabled() override {
    s_->calls.push_back("FirewallEnabled");
    return s_->enabled;
  }
  std::optional<bool> ApplicationEnabled(const std::string& path) override {
    s_->calls.push_back("ApplicationEnabled " + path);
    if (s_->appsListFails) throw std::runtime_error("get_AuthorizedApplications failed: 0x0");
    const auto it = s_->apps.find(path);
    if (it == s_->apps.end()) return std::nullopt;
    return it->second;
  }
  void AddApplication(const std::string& path, const std::string& name,
                      TFirewallScope scope) override {
    s_->calls.push_back("AddApplication " + path);
    if (s_->addRefused) throw std::runtime_error("Access is denied");
    s_->apps[path] = true;  // a new entry is enabled by default
    s_->added[path] = {name, scope};
  }
  bool RemoveApplication(const std::string& path) override {
    s_->calls.push_back("RemoveApplication " + path);
    if (s_->appsListFails) throw std::runtime_error("get_AuthorizedApplications failed: 0x0");
    if (s_->removeRefused) return false;
    return s_->apps.erase(path) == 1;
  }
  std::optional<bool> PortEnabled(int32_t port, int32_t protocol) override {
    s_->calls.push_back("PortEnabled " + std::to_string(port) + "/" + std::to_string(protocol));
    if (s_->portsListMissing) throw std::runtime_error("get_GloballyOpenPorts failed");
    const auto it = s_->ports.find({port, protocol});
    if (it == s_->ports.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::shared_ptr<TFirewallState> s_;
};

inline std::unique_ptr<TWindowsFirewall> MakeFirewall(const std::shared_ptr<TFirewallState>& s) {
  return std::make_unique<TWindowsFirewall>(std::make_unique<TFakeFirewallBackend>(s));
}

}  // namespace tarvo::net::test
