// Reverse name look-ups: 127.0.0.1 only (the system's hosts file names it, so no query leaves the
// machine), and texts that are not numeric addresses, for which no look-up is made at all.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "config/ReverseNames.h"

namespace tarvo::config {
namespace {

TEST(ReverseNames, LoopbackAddressesHaveNamesAndOtherTextsNone) {
  const struct {
    const char* text;
    bool named;
  } cases[] = {
      {"127.0.0.1", true},    {"", false},      {"localhost", false},
      {"127.0.0.1.5", false}, {"::1::", false}, {"127.0.0.1 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<std::string> name = ReverseName(c.text);
    EXPECT_EQ(name.has_value(), c.named);
    if (name) {
      EXPECT_FALSE(name->empty());
      EXPECT_NE(*name, c.text);  // a name, not the address again
    }
  }
}

// The remembered look-up answers the address itself where there is no name, and the same name as
// a look-up of its own where there is one.
TEST(ReverseNames, RememberedLookUpsFallBackToTheAddress) {
  TReverseNames names;
  for (const char* text : {"not an address", "", "::1::"}) EXPECT_EQ(names.Lookup(text), text);
  const std::string loopback = names.Lookup("127.0.0.1");
  EXPECT_EQ(loopback, ReverseName("127.0.0.1").value_or("127.0.0.1"));
  EXPECT_NE(loopback, "127.0.0.1");
  EXPECT_EQ(names.Lookup("127.0.0.1"), loopback);
}

}  // namespace
}  // namespace tarvo::config
