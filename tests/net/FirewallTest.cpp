// The firewall object's bookkeeping and the firewall step of the main window, against
// a scripted firewall.
#include <gtest/gtest.h>

#include "FakeFirewall.h"
#include "UiRecorder.h"
#include "net/FirewallControl.h"

namespace tarvo::net::test {
namespace {

// Checks the firewall step through a fake built by MakeFirewall over a shared TFirewallState,
// whose switches a test sets before or between calls. Apply passes ApplyFirewall the object, the
// wanted state and a recording interface, and the tests then compare three things: the object's
// Items, the entries in the state, and the log lines. Items holds what this run added and still
// has to withdraw. Destroying the object withdraws too, so several tests reset it before looking
// at the state.
const std::string kExe = "/opt/tarvo/tarvo-pondrel";

class FirewallTest : public ::testing::Test {
 protected:
  // Held by the fixture as well as handed to the fake, so the entries can still be read after the
  // firewall object is destroyed.
  std::shared_ptr<TFirewallState> state = std::make_shared<TFirewallState>();
  TUiRecorder ui;

  void Apply(TWindowsFirewall* firewall, bool open, bool useWinFirewall = true) {
    ApplyFirewall(firewall, open, useWinFirewall, kExe, ui.Port());
  }
};

TEST_F(FirewallTest, WithoutReachableFirewallEverythingIsInert) {
  TWindowsFirewall platform;  // this platform has no Windows Firewall
  state->reachable = false;
  auto scripted = MakeFirewall(state);
  for (TWindowsFirewall* firewall : {&platform, scripted.get()}) {
    EXPECT_TRUE(firewall->Inert());
    EXPECT_FALSE(firewall->IsFirewallEnabled());
    EXPECT_FALSE(firewall->IsPortEnabled(2869, kProtocolTCP));
    EXPECT_FALSE(firewall->IsApplicationEnabled(kExe));
    firewall->AddApplication(kExe, "Tarvo Pondrel", TFirewallScope::All);
    EXPECT_TRUE(firewall->Items.empty());
    EXPECT_EQ(firewall->FindApplication(kExe), nullptr);
    Apply(firewall, true);
    Apply(firewall, false);
  }
  EXPECT_TRUE(ui.events.empty());
  // The queries, AddApplication and both Apply calls got no further than the first attempt to open
  // the profile. The platform object has no link to this state and adds nothing here.
  EXPECT_EQ(state->calls, std::vector<std::string>{"OpenProfile"});
}

TEST_F(FirewallTest, FirewallOffOrSettingOffChangesNothing) {
  auto firewall = MakeFirewall(state);
  Apply(firewall.get(), true, /*useWinFirewall=*/false);
  state->enabled = false;
  Apply(firewall.get(), true);
  Apply(firewall.get(), false);
  // Destroying the object before the checks covers its final withdrawal as well.
  firewall.reset();
  EXPECT_TRUE(ui.events.empty());
  EXPECT_TRUE(state->apps.empty());
}

TEST_F(FirewallTest, OpensWithScopeAllAndWithdrawsOnlyWhatThisRunAdded) {
  auto firewall = MakeFirewall(state);
  // The second round shows that a withdrawal leaves nothing behind: opening logs "opened" again,
  // not "already opened".
  for (int round = 0; round < 2; ++round) {
    Apply(firewall.get(), true);
    ASSERT_EQ(firewall->Items.size(), 1u);
    EXPECT_EQ(state->added[kExe],
              std::make_pair(std::string("Tarvo Pondrel"), TFirewallScope::All));
    EXPECT_TRUE(state->apps.at(kExe));
    Apply(firewall.get(), false);
    EXPECT_TRUE(firewall->Items.empty());
    EXPECT_FALSE(state->apps.contains(kExe));
  }
  Apply(firewall.get(), true);
  firewall.reset();  // the end of the run withdraws what is left
  EXPECT_FALSE(state->apps.contains(kExe));
  // Two rounds give four lines and the last opening a fifth. The withdrawal made by the destructor
  // writes no line.
  EXPECT_EQ(ui.events, (std::vector<std::string>{
                           "log: Pondrel opened in firewall", "log: Pondrel removed from firewall",
                           "log: Pondrel opened in firewall", "log: Pondrel removed from firewall",
                           "log: Pondrel opened in firewall"}));
}

TEST_F(FirewallTest, AlreadyOpenedEntryIsLeftAlone) {
  // The entry exists and is enabled before the object is made, so it isn't this run's to withdraw.
  state->apps[kExe] = true;
  auto firewall = MakeFirewall(state);
  Apply(firewall.get(), true);
  EXPECT_TRUE(firewall->Items.empty());
  Apply(firewall.get(), false);
  firewall.reset();
  EXPECT_TRUE(state->apps.at(kExe));
  EXPECT_FALSE(state->added.contains(kExe));
  // The "removed" line appears although the entry stays: it tells that the closing step went
  // through, not that an entry was deleted.
  EXPECT_EQ(ui.events, (std::vector<std::string>{"log: Pondrel already opened in firewall",
                                                 "log: Pondrel removed from firewall"}));
}

TEST_F(FirewallTest, DisabledEntryCountsAsNotOpened) {
  // The value is the entry's enabled flag. With false, opening adds and records the entry as its
  // own, so the end of the run removes it even though the path was listed before.
  state->apps[kExe] = false;
  auto firewall = MakeFirewall(state);
  Apply(firewall.get(), true);
  EXPECT_EQ(firewall->Items.size(), 1u);
  firewall.reset();
  EXPECT_FALSE(state->apps.contains(kExe));
  EXPECT_EQ(ui.events, std::vector<std::string>{"log: Pondrel opened in firewall"});
}

TEST_F(FirewallTest, EntryDisabledByTheUserStaysButIsForgotten) {
  auto firewall = MakeFirewall(state);
  Apply(firewall.get(), true);
  // Stands for the entry being switched off after this run added it. Closing then leaves it in the
  // list but drops it from Items, so no later withdrawal touches it.
  state->apps[kExe] = false;
  Apply(firewall.get(), false);
  EXPECT_TRUE(firewall->Items.empty());
  EXPECT_TRUE(state->apps.contains(kExe));
}

TEST_F(FirewallTest, RefusalsAreSwallowedAndUnwithdrawnEntriesKept) {
  auto firewall = MakeFirewall(state);
  state->addRefused = true;
  Apply(firewall.get(), true);
  EXPECT_TRUE(firewall->Items.empty());
  EXPECT_TRUE(ui.events.empty());

  state->addRefused = false;
  Apply(firewall.get(), true);
  // Drops the "opened" line, so the next check sees only what the withdrawal writes.
  ui.events.clear();
  state->appsListFails = true;  // withdrawal fails: no line, the entry stays recorded
  Apply(firewall.get(), false);
  EXPECT_TRUE(ui.events.empty());
  EXPECT_EQ(firewall->Items.size(), 1u);

  state->appsListFails = false;
  state->removeRefused = true;  // the removal call itself failing is ignored
  // Unlike a list that can't be read, a refused removal counts as done: the item is dropped and
  // the line is logged.
  Apply(firewall.get(), false);
  EXPECT_TRUE(firewall->Items.empty());
  EXPECT_EQ(ui.events, std::vector<std::string>{"log: Pondrel removed from firewall"});
}

TEST_F(FirewallTest, ObjectRules) {
  auto firewall = MakeFirewall(state);
  // Called directly, AddApplication lets its error out, whereas a refusal met through Apply above
  // was swallowed.
  try {
    firewall->AddApplication(kExe, "", TFirewallScope::Localhost);
    ADD_FAILURE() << "an empty name was accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "SysAllocString failed: 0x8007000E");
  }
  EXPECT_FALSE(state->apps.contains(kExe));

  firewall->AddApplication(kExe, "Tarvo Pondrel", TFirewallScope::Localhost);
  EXPECT_EQ(state->added[kExe].second, TFirewallScope::Localhost);
  EXPECT_NE(firewall->FindApplication(kExe), nullptr);
  // The lookup compares paths case-sensitively.
  EXPECT_EQ(firewall->FindApplication("/OPT/TARVO/TARVO-PONDREL"), nullptr);

  // An item of a kind the object can't withdraw stops RemoveAll and keeps Items.
  firewall->Items.push_back(std::make_unique<TWindowsFirewall::TItem>("port"));
  try {
    firewall->RemoveAll();
    ADD_FAILURE() << "an unknown item was removed";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Cannot remove unknown item");
  }
  // The application added above and the "port" item: the failed RemoveAll shortened nothing.
  EXPECT_EQ(firewall->Items.size(), 2u);
  ui.events.clear();
  // Closing meets the same unknown item, but here the error doesn't escape and no "removed" line
  // is written.
  Apply(firewall.get(), false);
  EXPECT_TRUE(ui.events.empty());

  // A missing port list raises an error instead of reading as "port closed", so callers of
  // IsPortEnabled must expect an exception.
  state->portsListMissing = true;
  EXPECT_THROW(firewall->IsPortEnabled(2869, kProtocolTCP), std::runtime_error);
}

}  // namespace
}  // namespace tarvo::net::test
