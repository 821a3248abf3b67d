// Port fields and placeholders.
#include <gtest/gtest.h>

#include "app/TextFormat.h"

namespace tarvo::app {
namespace {

// Each refusal gives -1: zero in either sign, 65536 as one past the last port, trailing letters, a
// leading blank, or a prefix without digits. Hexadecimal passes, so "0x1F90" is 4096 + 15*256 +
// 9*16 = 8080.
TEST(TextFormatTest, PortFieldsFollowTheIntegerRules) {
  const struct {
    const char* text;
    int port;
  } cases[] = {{"0", -1},        {"1", 1},    {"65535", 65535},
               {"8080", 8080},   {"+80", 80}, {"0x1F90", 8080},
               {"0X1f90", 8080}, {"-0", -1},  {"65536", -1},
               {"-1", -1},       {"80a", -1}, {"", -1},
               {" 80", -1},      {"0x", -1},  {"99999999999999999999", -1},
               {"-", -1}};
  for (const auto& c : cases) EXPECT_EQ(ParsePort(c.text), c.port) << '"' << c.text << '"';
}

TEST(TextFormatTest, PlaceholdersAreFilledAfterTranslation) {
  EXPECT_EQ(FormatInt("Port (%d) belegt", 8080), "Port (8080) belegt");
  // The inner call fills just the first %s and leaves the second for the outer call.
  EXPECT_EQ(FormatStr(FormatStr("Installed: %s, found: %s.", "0.6.2"), "0.7"),
            "Installed: 0.6.2, found: 0.7.");
  // A filled-in value is not searched again: the %s inside "a%s.example" stays, and the second
  // value goes to the text's own second %s.
  EXPECT_EQ(FormatStrs("Mail to %s sent through SMTP server %s", {"a%s.example", "smtp.example"}),
            "Mail to a%s.example sent through SMTP server smtp.example");
  EXPECT_EQ(FormatStrs("%s and %s", {"one"}), "one and %s");
  EXPECT_EQ(FormatStrs("Mail an %s nach %d Versuchen aufgegeben: %s", {"a%d.test", "54", "421"}),
            "Mail an a%d.test nach 54 Versuchen aufgegeben: 421");
  EXPECT_EQ(WithFullStop("Could not bind socket"), "Could not bind socket.");
  EXPECT_EQ(WithFullStop("Done."), "Done.");
}

}  // namespace
}  // namespace tarvo::app
