/*
 * Checks comparing, prefix matching and converting text where A to Z and a to z count as the same
 * letters and other bytes are left alone. The comparison runs from a table, and the prefix and
 * conversion checks repeat the rule for bytes above 0x7F.
 */
#include <gtest/gtest.h>

#include "config/AsciiCase.h"

namespace tarvo::config {
namespace {

// Only the 26 letters fold: their neighbours in the table ('@' '[' '`' '{') and every byte
// from 0x80 on (Latin-1 letters, UTF-8 sequences) stay themselves, whatever the locale.
TEST(AsciiCaseTest, OnlyAsciiLettersFold) {
  const struct {
    const char* name;
    // Views carry their own length, so the row with a NUL inside compares 6 bytes with 4 instead
    // of stopping at the NUL.
    std::string_view a, b;
    bool equal;
  } cases[] = {
      {"method", "get", "GET", true},
      {"header name", "Content-Type", "cONTENT-tYPE", true},
      {"every letter", "abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"empty", "", "", true},
      {"length differs", "MAIL", "MAI", false},
      {"'@' is not '`'", "@", "`", false},
      {"'[' is not '{'", "[", "{", false},
      {"Latin-1 A umlaut is not a umlaut", "\xC4", "\xE4", false},
      {"UTF-8 A umlaut is not a umlaut", "\xC3\x84", "\xC3\xA4", false},
      {"a byte above 0x7F equals itself", "x\xFF", "X\xFF", true},
      {"embedded NUL counts", std::string_view("MAIL\0X", 6), "MAIL", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualsIgnoringCase(c.a, c.b), c.equal) << c.name;
    // The swapped order must agree, or the answer would depend on which side is folded.
    EXPECT_EQ(EqualsIgnoringCase(c.b, c.a), c.equal) << c.name;
  }
}

TEST(AsciiCaseTest, PrefixesAndConversions) {
  EXPECT_TRUE(StartsWithIgnoringCase("Basic dXNlcg==", "basic "));
  EXPECT_TRUE(StartsWithIgnoringCase("HTTPS://host/", "https://"));
  EXPECT_FALSE(StartsWithIgnoringCase("Basi", "basic "));
  // 0xC4 and 0xE4 differ by 0x20, just as 'A' and 'a' do, so folding by that bit alone would
  // wrongly match here.
  EXPECT_FALSE(StartsWithIgnoringCase("\xC4X-Header", "\xE4x"));
  EXPECT_EQ(AsciiLowerCase("INDEX.PHP \xC4\xD6"), "index.php \xC4\xD6");
  EXPECT_EQ(AsciiUpperCase("get \xE4\xF6 @`[{"), "GET \xE4\xF6 @`[{");
}

}  // namespace
}  // namespace tarvo::config
