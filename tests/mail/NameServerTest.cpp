/*
 * Writes up to two resolver configuration files into a temporary folder and checks what is read
 * back from them. GetDNSServers sees the first file alone, while GetNameServer also gets the
 * second to fall back on. Each row of the table holds the expected result of both calls on the
 * same input.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "TestPeers.h"
#include "mail/NameServer.h"

namespace tarvo::mail {
namespace {

using test::TTempDir;

struct TCase {
  const char* Name;
  const char* Primary;   // nullptr: the file is missing
  const char* Fallback;  // nullptr: the file is missing
  // Servers of the primary file joined by commas: empty when it lists none, "..." when the file is
  // missing.
  const char* DNSServers;
  const char* NameServer;
};
// Names the case in test listings instead of dumping its bytes.
void PrintTo(const TCase& c, std::ostream* os) { *os << c.Name; }

class NameServerTest : public ::testing::TestWithParam<TCase> {};

TEST_P(NameServerTest, ReadsResolverConfiguration) {
  const TCase& c = GetParam();
  TTempDir dir;
  const auto primary = (dir.Path() / "resolv.conf").string();
  const auto fallback = (dir.Path() / "upstream.conf").string();
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // calls below read it.
  if (c.Primary) std::ofstream(primary) << c.Primary;
  if (c.Fallback) std::ofstream(fallback) << c.Fallback;
  EXPECT_EQ(GetDNSServers(primary), c.DNSServers);
  EXPECT_EQ(GetNameServer(primary, fallback), c.NameServer);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NameServerTest,
    ::testing::Values(TCase{"TwoServers", "nameserver 192.168.1.1\nnameserver 192.168.1.2\n",
                            nullptr, "192.168.1.1,192.168.1.2", "192.168.1.1"},
                      TCase{"CommentsOptionsAndIPv6",
                            "# nameserver 10.0.0.9\nsearch lan\n; x\n"
                            "nameserver ::1\noptions edns0\n  nameserver\t10.0.0.1  # home\n",
                            "nameserver 9.9.9.9\n", "10.0.0.1", "10.0.0.1"},
                      // A readable file without servers: no name server, and no fallback either.
                      TCase{"NoServer", "search lan\n", "nameserver 9.9.9.9\n", "", ""},
                      TCase{"MissingUsesFallback", nullptr,
                            "nameserver 9.9.9.9\nnameserver 1.1.1.1\n", "...", "9.9.9.9"},
                      TCase{"BothMissing", nullptr, nullptr, "...", ""}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
}  // namespace tarvo::mail
