// The program's access to the desktop firewall: whether it is on, whether an
// application is authorized or a port open, and the authorizations this run entered
// itself (Items), so that exactly those are withdrawn again.
//
// The firewall's own calls go through TFirewallBackend. Without a reachable firewall
// (no backend, or one whose profile can't be opened) the object is inert: queries
// answer false or none and changes do nothing. This platform has no Windows Firewall,
// so the platform backend never opens and the object made by the default constructor
// is inert.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::net {

// IP protocol numbers, as the firewall numbers them.
inline constexpr int32_t kProtocolTCP = 6;
inline constexpr int32_t kProtocolUDP = 17;

// Reach of an added authorization (the firewall's scope values).
enum class TFirewallScope { All = 0, LocalSubnet = 1, Localhost = 2 };

// The firewall's own calls. Each throws std::runtime_error with the platform's failure
// text when the platform reports an error.
class TFirewallBackend {
 public:
  virtual ~TFirewallBackend() = default;
  // Reaches the current firewall profile; throws when there is none. Called once.
  virtual void OpenProfile() = 0;
  virtual bool FirewallEnabled() = 0;
  // The enabled flag of the authorized-application entry for exactly this path, or
  // nullopt when there is none. Throws when the list of entries can't be read.
  virtual std::optional<bool> ApplicationEnabled(const std::string& imageFileName) = 0;
  // Enters a new authorization with the platform's default enabled flag and IP version;
  // Localhost also limits the remote addresses to "127.0.0.1/32".
  virtual void AddApplication(const std::string& imageFileName, const std::string& name,
                              TFirewallScope scope) = 0;
  // Removes the entry for this path: false when the removal itself failed. Throws when
  // the list of entries can't be read.
  virtual bool RemoveApplication(const std::string& imageFileName) = 0;
  // The enabled flag of the globally open port entry, or nullopt when there is none.
  // Throws "get_GloballyOpenPorts failed" when the list can't be obtained.
  virtual std::optional<bool> PortEnabled(int32_t port, int32_t protocol) = 0;
};

// The backend of this platform. It has no firewall to open.
std::unique_ptr<TFirewallBackend> MakePlatformFirewallBackend();

class TWindowsFirewall {
 public:
  class TItem {
   public:
    explicit TItem(std::string name) : Name(std::move(name)) {}
    virtual ~TItem() = default;
    std::string Name;  // the name under which the entry was added
  };
  class TApplication : public TItem {
   public:
    TApplication(std::string imageFileName, std::string name)
        : TItem(std::move(name)), ImageFileName(std::move(imageFileName)) {}
    std::string ImageFileName;  // full path of the authorized executable
  };

  // With the platform backend. Never fails: an unreachable firewall leaves it inert.
  TWindowsFirewall();
  // With the given backend (none: inert). Never fails.
  explicit TWindowsFirewall(std::unique_ptr<TFirewallBackend> backend);
  // Withdraws the entries still in Items when RemoveOnDestroy is true.
  ~TWindowsFirewall();
  TWindowsFirewall(const TWindowsFirewall&) = delete;
  TWindowsFirewall& operator=(const TWindowsFirewall&) = delete;

  // Failures of the backend propagate from every operation but FindApplication.
  bool IsFirewallEnabled();
  bool IsApplicationEnabled(const std::string& ImageFileName);
  // Leaves an entry that is already there and enabled alone (not recorded); otherwise
  // enters it and records it in Items once. An empty Name fails before the firewall
  // is asked to add anything.
  void AddApplication(const std::string& ImageFileName, const std::string& Name,
                      TFirewallScope Scope);
  // Removes the entry only when it is there and enabled; a failed removal is ignored.
  void RemoveApplication(const std::string& ImageFileName);
  bool IsPortEnabled(int32_t Port, int32_t Protocol);
  // The recorded application with exactly this path (case counts), or nullptr.
  TApplication* FindApplication(const std::string& ImageFileName);
  // Withdraws one item; fails with "Cannot remove unknown item" for a kind it can't withdraw.
  void RemoveItem(const TItem& Item);
  // Withdraws every item in order, then empties Items. A failure leaves Items as it was.
  void RemoveAll();

  bool Inert() const { return !profile_; }

  const bool RemoveOnDestroy = true;
  // What this object entered, in the order of adding.
  std::vector<std::unique_ptr<TItem>> Items;

 private:
  std::unique_ptr<TFirewallBackend> profile_;  // none: inert
};

}  // namespace tarvo::net
