// The client address filter's three ranges.
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <atomic>
#include <cstring>
#include <random>

#include "TestSupport.h"
#include "web/ClientFilter.h"
#include "web/ConnectionContext.h"
#include "web/HTTPListener.h"

namespace tarvo::web {
namespace {

TEST(ClientFilter, RulesPerRange) {
  const struct {
    int ranges;
    const char* peer;
    const char* local;
    bool admitted;
  } cases[] = {
      {0, "203.0.113.9", "192.168.1.5", true},
      {7, "2001:db8::1", "192.168.1.5", true},  // unknown values admit everyone
      {1, "192.168.1.77", "192.168.1.5", true},
      {1, "192.168.2.77", "192.168.1.5", false},
      {1, "10.0.0.7", "192.168.1.5", false},
      {1, "172.16.9.1", "172.16.8.1", false},  // a /16 network still compares three parts
      {1, "127.0.0.1", "127.0.0.1", true},
      {1, "::ffff:192.168.1.77", "::ffff:192.168.1.5", true},
      {1, "2001:db8::7", "2001:db8::1", false},  // IPv6 peers: refused
      {1, "::1", "::1", true},                   // but loopback passes
      {2, "127.0.0.1", "127.0.0.1", true},
      {2, "127.0.0.2", "127.0.0.1", true},  // the whole of 127.0.0.0/8 is this machine
      {2, "::1", "::1", true},
      {2, "::ffff:127.0.0.1", "::ffff:127.0.0.1", true},
      {2, "192.168.1.5", "192.168.1.5", false},  // the machine's own network address
      {2, "128.0.0.1", "128.0.0.1", false},
      {2, "::2", "::1", false},
      {2, "not an address", "127.0.0.1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ClientAdmitted(c.ranges, c.peer, c.local), c.admitted)
        << c.ranges << " " << c.peer << " " << c.local;
}

// The address texts the filter and the scripts see: IPv4 as dotted decimal, IPv4-mapped IPv6
// addresses as their IPv4 part, other IPv6 addresses in their shortest form.
TEST(ClientFilter, AddressTexts) {
  const auto text = [](int family, const char* address) {
    sockaddr_storage storage{};
    storage.ss_family = static_cast<sa_family_t>(family);
    void* bytes = family == AF_INET
                      ? static_cast<void*>(&reinterpret_cast<sockaddr_in&>(storage).sin_addr)
                      : static_cast<void*>(&reinterpret_cast<sockaddr_in6&>(storage).sin6_addr);
    EXPECT_EQ(inet_pton(family, address, bytes), 1) << address;
    return AddressText(storage);
  };
  const struct {
    int family;
    const char* address;
    const char* text;
  } cases[] = {
      {AF_INET, "0.0.0.0", "0.0.0.0"},
      {AF_INET, "127.0.0.1", "127.0.0.1"},
      {AF_INET, "10.20.100.255", "10.20.100.255"},
      {AF_INET, "255.255.255.255", "255.255.255.255"},
      {AF_INET6, "::ffff:192.168.1.9", "192.168.1.9"},
      {AF_INET6, "::1", "::1"},
      {AF_INET6, "2001:db8:0:0:0:0:0:1", "2001:db8::1"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.family, c.address), c.text) << c.address;

  // Every IPv4 text agrees with the C library's.
  std::mt19937 random(7);
  for (int i = 0; i < 10000; ++i) {
    sockaddr_storage storage{};
    auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
    v4.sin_family = AF_INET;
    const uint32_t value = random();
    std::memcpy(&v4.sin_addr, &value, sizeof value);
    char expected[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &v4.sin_addr, expected, sizeof expected);
    ASSERT_EQ(AddressText(storage), expected);
  }
  sockaddr_storage unknown{};
  unknown.ss_family = AF_UNIX;
  EXPECT_EQ(AddressText(unknown), "");
}

TEST(ClientFilter, RefusingClosesTheConnection) {
  test::TFakeContext context;  // peer 127.0.0.1
  HTTPServerConnect(context, kLocalhostOnly);
  EXPECT_FALSE(context.disconnected);

  struct TRemote : test::TFakeContext {
    std::string PeerIP() const override { return "10.1.2.3"; }
  } remote;
  HTTPServerConnect(remote, kAllClients);
  EXPECT_FALSE(remote.disconnected);
  HTTPServerConnect(remote, kLocalSubnet);
  EXPECT_TRUE(remote.disconnected);
}

// The listener runs the filter on the bare connection, before any TLS handshake, as well as
// in OnConnect afterwards; both read the client ranges afresh.
TEST(ClientFilter, TheListenerChecksAddressesBeforeAnyHandshake) {
  const auto settings =
      std::make_shared<TLiveHTTPSettings>(THTTPServerSettings{{}, kLocalhostOnly});
  const auto ranges = [&settings](int value) { settings->Set({{}, value}); };
  THTTPServerOptions options;
  options.Settings = settings;
  const auto server = BuildHTTPServer(std::move(options));
  ASSERT_TRUE(server->AdmitClient);
  ASSERT_TRUE(server->OnConnect);
  struct TRemote : test::TFakeContext {
    std::string PeerIP() const override { return "10.1.2.3"; }
  } remote;
  const test::TFakeContext local;  // peer 127.0.0.1
  EXPECT_FALSE(server->AdmitClient(remote));
  EXPECT_TRUE(server->AdmitClient(local));
  ranges(kAllClients);
  EXPECT_TRUE(server->AdmitClient(remote));
  ranges(kLocalhostOnly);
  server->OnConnect(remote);
  EXPECT_TRUE(remote.disconnected);
}

}  // namespace
}  // namespace tarvo::web
