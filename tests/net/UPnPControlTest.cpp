// The UPnP step of the main window: the firewall block test, the mapped flag and the log
// lines, against a scripted firewall and a scripted gateway.
#include <gtest/gtest.h>

#include "FakeFirewall.h"
#include "UiRecorder.h"
#include "net/UPnPControl.h"

namespace tarvo::net::test {
namespace {

// Runs TUPnPControl against a scripted firewall, which decides whether a call is blocked, and a
// scripted gateway, which notes each call as text and returns a preset result. The parameterised
// test walks through the firewall conditions for adding a mapping. The fixture tests take one
// control through several calls, since its mapped flag carries over and decides what a later
// removal does. Port() hands out callbacks that point back to the gateway, so the gateway must
// outlive the control and must not move.
struct TScriptedGateway {
  bool addSucceeds = true;
  bool removeSucceeds = true;
  std::vector<std::string> calls;

  TUPnPGateway Port() {
    return {[this](int32_t ext, const std::string& proto, int32_t in, bool enabled,
                   const std::string& desc) {
              calls.push_back("add " + std::to_string(ext) + " " + proto + " " +
                              std::to_string(in) + " " + (enabled ? "on" : "off") + " " + desc);
              return addSucceeds;
            },
            [this](int32_t ext, const std::string& proto) {
              calls.push_back("remove " + std::to_string(ext) + " " + proto);
              return removeSucceeds;
            }};
  }
};

// None passes a null pointer, Unreachable an object whose profile can't be opened, and Off a
// reachable firewall that is switched off.
enum class TFirewallKind { None, Unreachable, Off, On };

struct TBlockCase {
  const char* name;
  TFirewallKind firewall;
  bool tcp2869;
  bool udp1900;
  bool blocked;
  // The port questions expected, in order, as "port/protocol number": 6 is TCP and 17 is UDP.
  std::vector<std::string> portQueries;
};

// Found by GoogleTest through argument-dependent lookup, so a failure prints the case's name
// instead of its raw bytes.
void PrintTo(const TBlockCase& c, std::ostream* os) { *os << c.name; }

class UPnPBlockTest : public ::testing::TestWithParam<TBlockCase> {};

TEST_P(UPnPBlockTest, AddAndRemove) {
  const auto& c = GetParam();
  auto state = std::make_shared<TFirewallState>();
  state->reachable = c.firewall != TFirewallKind::Unreachable;
  state->enabled = c.firewall == TFirewallKind::On;
  state->ports[{2869, kProtocolTCP}] = c.tcp2869;
  state->ports[{1900, kProtocolUDP}] = c.udp1900;
  auto firewall = c.firewall == TFirewallKind::None ? nullptr : MakeFirewall(state);

  TScriptedGateway gateway;
  TUiRecorder ui;
  TUPnPControl control(gateway.Port());
  control.ApplyUPnP(true, 8080, firewall.get(), ui.Port());

  std::vector<std::string> queries;
  // The state notes other calls too, such as opening the profile. Only the port questions are
  // compared.
  for (const auto& call : state->calls) {
    if (call.starts_with("PortEnabled")) queries.push_back(call);
  }
  // Order and number both count: TCP 2869 is asked first, and UDP 1900 only if that one is open.
  EXPECT_EQ(queries, c.portQueries);
  if (c.blocked) {
    EXPECT_TRUE(gateway.calls.empty());
    EXPECT_FALSE(control.UPnPMapped());
    EXPECT_EQ(ui.events, std::vector<std::string>{"log: UPnP ports closed in Windows firewall"});
  } else {
    // The one port given to ApplyUPnP serves as both the external and the internal port.
    EXPECT_EQ(gateway.calls, std::vector<std::string>{"add 8080 TCP 8080 on Tarvo Pondrel"});
    EXPECT_TRUE(control.UPnPMapped());
    EXPECT_EQ(ui.events, std::vector<std::string>{"log: UPnP: Mapping successfully set"});
  }
}

// The first three cases have both ports closed and still expect a mapping: closed ports block only
// when a reachable firewall is switched on. The lambda at the end turns each case's name into the
// test's name.
INSTANTIATE_TEST_SUITE_P(
    Firewall, UPnPBlockTest,
    ::testing::Values(
        TBlockCase{"NoFirewallObject", TFirewallKind::None, false, false, false, {}},
        TBlockCase{"FirewallUnreachable", TFirewallKind::Unreachable, false, false, false, {}},
        TBlockCase{"FirewallOff", TFirewallKind::Off, false, false, false, {}},
        TBlockCase{"BothPortsOpen",
                   TFirewallKind::On,
                   true,
                   true,
                   false,
                   {"PortEnabled 2869/6", "PortEnabled 1900/17"}},
        TBlockCase{"UdpClosed",
                   TFirewallKind::On,
                   true,
                   false,
                   true,
                   {"PortEnabled 2869/6", "PortEnabled 1900/17"}},
        TBlockCase{
            "TcpClosedUdpNotAsked", TFirewallKind::On, false, true, true, {"PortEnabled 2869/6"}}),
    [](const auto& info) { return std::string(info.param.name); });

class UPnPControlTest : public ::testing::Test {
 protected:
  // Members are built in this order, and later ones need earlier ones: the firewall takes the
  // state, and the control takes callbacks into the gateway.
  std::shared_ptr<TFirewallState> state = std::make_shared<TFirewallState>();
  std::unique_ptr<TWindowsFirewall> firewall = MakeFirewall(state);
  TScriptedGateway gateway;
  TUiRecorder ui;
  TUPnPControl control{gateway.Port()};

  void Apply(bool enable, int32_t port = 8080) {
    control.ApplyUPnP(enable, port, firewall.get(), ui.Port());
  }
  void SetPortsOpen(bool open) {
    state->ports[{2869, kProtocolTCP}] = open;
    state->ports[{1900, kProtocolUDP}] = open;
  }
};

TEST_F(UPnPControlTest, RemovingWithoutMappingDoesNothingEvenWhenBlocked) {
  SetPortsOpen(false);
  // With no mapping recorded the call ends before the firewall is asked, so not even the "ports
  // closed" line appears.
  Apply(false);
  EXPECT_TRUE(gateway.calls.empty());
  EXPECT_TRUE(ui.events.empty());
  EXPECT_TRUE(state->calls.size() == 1);  // only the profile was opened
}

TEST_F(UPnPControlTest, FailedAddsAndRemovalsClearTheFlag) {
  // With the firewall off the port check can't interfere, and only the gateway's results count.
  state->enabled = false;
  Apply(true);
  gateway.addSucceeds = false;
  Apply(true);  // the first mapping may still be on the gateway, but is forgotten
  EXPECT_FALSE(control.UPnPMapped());
  Apply(false);
  // Both calls are adds. The removal in between never reached the gateway, because the failed add
  // had cleared the flag.
  EXPECT_EQ(gateway.calls.size(), 2u);

  gateway.addSucceeds = true;
  gateway.removeSucceeds = false;
  Apply(true);
  Apply(false);
  Apply(false);  // not retried
  EXPECT_FALSE(control.UPnPMapped());
  EXPECT_EQ(gateway.calls.back(), "remove 8080 TCP");
  // Six calls, four lines: the removals made while the flag was clear leave no trace.
  EXPECT_EQ(ui.events,
            (std::vector<std::string>{
                "log: UPnP: Mapping successfully set", "log: UPnP: Error setting mapping",
                "log: UPnP: Mapping successfully set", "log: UPnP: Error removing mapping"}));
}

TEST_F(UPnPControlTest, BlockedRemovalKeepsTheMappingForLater) {
  SetPortsOpen(true);
  Apply(true);
  SetPortsOpen(false);
  // Blocked, so the gateway isn't asked and the flag stays set. That is what lets the removal
  // below succeed once the ports are open.
  Apply(false);
  EXPECT_TRUE(control.UPnPMapped());
  SetPortsOpen(true);
  // The removal names the port passed now, 8443, although 8080 was mapped.
  Apply(false, 8443);  // the port the settings hold at the time of the call
  EXPECT_FALSE(control.UPnPMapped());
  EXPECT_EQ(gateway.calls.back(), "remove 8443 TCP");
  // Translate reads the language at each call, so only the line logged after this carries the
  // mark.
  ui.language = "de";
  Apply(true);
  EXPECT_EQ(ui.events, (std::vector<std::string>{"log: UPnP: Mapping successfully set",
                                                 "log: UPnP ports closed in Windows firewall",
                                                 "log: UPnP: Mapping successfully removed",
                                                 "log: [de] UPnP: Mapping successfully set"}));
}

TEST_F(UPnPControlTest, FirewallQueryFailurePropagatesAndKeepsTheFlag) {
  SetPortsOpen(true);
  Apply(true);
  state->portsListMissing = true;
  try {
    // The error leaves ApplyUPnP unhandled, unlike the firewall step, which swallows its failures.
    // The flag remains set, so the removal can be tried again.
    Apply(false);
    ADD_FAILURE() << "the failure was swallowed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "get_GloballyOpenPorts failed");
  }
  EXPECT_TRUE(control.UPnPMapped());
}

}  // namespace
}  // namespace tarvo::net::test
