// Port mapping against a gateway on a small network of the test's own: two network
// namespaces joined by a veth pair, the gateway (igd_responder.py) in one, this test's
// calls made from a thread that enters the other. Needs root and iproute2; skipped
// without them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "TestProcess.h"
#include "UiRecorder.h"
#include "net/UPnPControl.h"
#include "net/Upnp.h"

#ifndef TARVO_NET_TEST_DIR
#error "TARVO_NET_TEST_DIR must name the directory of igd_responder.py"
#endif

namespace tarvo::net::test {
namespace {

namespace fs = std::filesystem;

bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Two namespaces, "gw" (10.77.0.1) and "lan" (10.77.0.2, default route via the gateway).
// Names carry the process id so that parallel runs don't meet.
class TTestNetwork {
 public:
  TTestNetwork() {
    const std::string id = std::to_string(getpid());
    gw_ = "tarvo-gw-" + id;
    lan_ = "tarvo-lan-" + id;
    const std::string a = "tgw" + id, b = "tlan" + id;
    ok_ = Run("ip netns add " + gw_) && Run("ip netns add " + lan_) &&
          Run("ip link add " + a + " netns " + gw_ + " type veth peer name " + b + " netns " +
              lan_) &&
          Run("ip -n " + gw_ + " addr add 10.77.0.1/24 dev " + a) &&
          Run("ip -n " + lan_ + " addr add 10.77.0.2/24 dev " + b) &&
          Run("ip -n " + gw_ + " link set lo up") && Run("ip -n " + lan_ + " link set lo up") &&
          Run("ip -n " + gw_ + " link set " + a + " up") &&
          Run("ip -n " + lan_ + " link set " + b + " up") &&
          Run("ip -n " + lan_ + " route add default via 10.77.0.1");
  }
  ~TTestNetwork() {
    Run("ip netns del " + lan_);  // takes the veth pair with it
    Run("ip netns del " + gw_);
  }
  TTestNetwork(const TTestNetwork&) = delete;
  TTestNetwork& operator=(const TTestNetwork&) = delete;

  bool Ok() const { return ok_; }
  const std::string& Gateway() const { return gw_; }

  // Runs fn on a thread that has entered the "lan" namespace.
  void OnLan(const std::function<void()>& fn) const {
    std::string failure;
    std::thread thread([&] {
      const int fd = open(("/var/run/netns/" + lan_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
        failure = "cannot enter " + lan_;
      } else {
        fn();
      }
      if (fd >= 0) close(fd);
    });
    thread.join();
    ASSERT_EQ(failure, "");
  }

 private:
  std::string gw_, lan_;
  bool ok_ = false;
};

class UpnpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    network_ = std::make_unique<TTestNetwork>();
    if (!network_->Ok()) GTEST_SKIP() << "network namespaces can't be made here";
    state_ = fs::temp_directory_path() / ("tarvo-igd-" + std::to_string(getpid()) + ".json");
  }
  void TearDown() override {
    gateway_.reset();
    network_.reset();
    fs::remove(state_);
  }

  void StartGateway() {
    gateway_ = std::make_unique<TTestProcess>(
        std::vector<std::string>{"ip", "netns", "exec", network_->Gateway(), "python3", "-u",
                                 std::string(TARVO_NET_TEST_DIR) + "/igd_responder.py", "--lan",
                                 "10.77.0.1", "--state", state_.string()});
    ASSERT_EQ(gateway_->ReadLine().rfind("ready ", 0), 0u) << "the gateway did not start";
  }

  // The gateway's mapping table as its JSON text, without blanks.
  std::string Mappings() const {
    std::ifstream in(state_);
    std::stringstream text;
    text << in.rdbuf();
    std::string s = text.str();
    std::erase(s, ' ');
    return s;
  }

  std::unique_ptr<TTestNetwork> network_;
  std::unique_ptr<TTestProcess> gateway_;
  fs::path state_;
  TUiRecorder ui;
};

TEST_F(UpnpTest, MapsTheServerPortToThisMachineAndRemovesIt) {
  StartGateway();
  TUPnPControl control;
  network_->OnLan([&] {
    EXPECT_EQ(upnp::GetLocalIPAddress(), "10.77.0.2");
    control.ApplyUPnP(true, 18080, nullptr, ui.Port());
  });
  EXPECT_TRUE(control.UPnPMapped());
  EXPECT_EQ(Mappings(),
            "[{\"external_port\":18080,\"protocol\":\"TCP\",\"internal_port\":18080,"
            "\"internal_client\":\"10.77.0.2\",\"enabled\":\"1\",\"description\":\"Tarvo"
            "Pondrel\",\"lease\":\"0\"}]");

  network_->OnLan([&] { control.ApplyUPnP(false, 18080, nullptr, ui.Port()); });
  EXPECT_FALSE(control.UPnPMapped());
  EXPECT_EQ(Mappings(), "[]");

  // The gateway refuses to delete what it doesn't hold; a disabled mapping is sent as such.
  network_->OnLan([&] {
    EXPECT_FALSE(upnp::RemovePortMapping(18080, "TCP"));
    EXPECT_TRUE(upnp::AddPortMapping(18081, "UDP", 18082, false, "off"));
  });
  EXPECT_NE(Mappings().find("\"protocol\":\"UDP\",\"internal_port\":18082"), std::string::npos);
  EXPECT_NE(Mappings().find("\"enabled\":\"0\""), std::string::npos);

  EXPECT_EQ(ui.events, (std::vector<std::string>{"log: UPnP: Mapping successfully set",
                                                 "log: UPnP: Mapping successfully removed"}));
}

TEST_F(UpnpTest, NetworkWithoutGateway) {
  TUPnPControl control;
  network_->OnLan([&] {
    // No gateway answers: discovery gives up after its bounded wait.
    EXPECT_EQ(upnp::GetLocalIPAddress(), "10.77.0.2");
    control.ApplyUPnP(true, 18080, nullptr, ui.Port());
  });
  EXPECT_FALSE(control.UPnPMapped());
  EXPECT_EQ(ui.events, std::vector<std::string>{"log: UPnP: Error setting mapping"});
}

}  // namespace
}  // namespace tarvo::net::test
