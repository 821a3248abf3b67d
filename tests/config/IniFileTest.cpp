/*
 * Checks reading and changing INI text held in memory. Lookups ignore the case of section and key
 * names, and the number readers fall back to the caller's default when a value is missing or not a
 * whole number that fits. Writers touch only the lines they need, so their tests compare the
 * complete text afterwards. Each case starts from a fresh object, so no change carries over to the
 * next.
 */
#include <gtest/gtest.h>

#include <functional>

#include "config/IniFile.h"

namespace tarvo::config {
namespace {

struct TReadCase {
  const char* name;
  const char* text;
  const char* section;
  const char* key;
  // nullopt means the section has no such key; an empty string means the key is there with nothing
  // after the equals sign.
  std::optional<std::string> value;
};

TEST(IniFileTest, FindsValues) {
  const std::string longValue(3000, 'x');
  // The table keeps only the pointer from c_str(), so this string has to be a named local that
  // outlives the table.
  const std::string longLine = "[a]\nk=" + longValue + "\n";
  const TReadCase cases[] = {
      {"plain", "[misc]\nlanguage=Deutsch\n", "misc", "language", "Deutsch"},
      {"names without case", "[MISC]\nLanguage=Deutsch\n", "misc", "LANGUAGE", "Deutsch"},
      {"blanks around name and value", " [ misc ] \n  language = Deutsch \n", "misc", "language",
       "Deutsch"},
      {"empty value", "[misc]\nlanguage=\n", "misc", "language", ""},
      {"missing key", "[misc]\nupdates=1\n", "misc", "language", std::nullopt},
      {"key of another section", "[server]\nlanguage=x\n[misc]\n", "misc", "language",
       std::nullopt},
      {"comment line", "[misc]\n;language=x\n", "misc", "language", std::nullopt},
      {"first of two", "[misc]\nlanguage=a\nlanguage=b\n", "misc", "language", "a"},
      {"CR LF and CR line ends", "[misc]\r\nupdates=0\rlanguage=x\r\n", "misc", "language", "x"},
      {"8-bit bytes kept",
       "[misc]\nlanguage=Fran\xE7"
       "ais\n",
       "misc", "language",
       "Fran\xE7"
       "ais"},
      {"value cut at 2047", longLine.c_str(), "a", "k", longValue.substr(0, 2047)},
      {"key before any section", "language=x\n[misc]\n", "misc", "language", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TIniFile(c.text).Find(c.section, c.key), c.value) << c.name;
  }
}

TEST(IniFileTest, ReadsNumbers) {
  const struct {
    const char* value;
    int expected;
  } cases[] = {
      {"8080", 8080},
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"-12", -12},
      {"+7", 7},
      {"abc", 99},
      {"", 99},
      {"12abc", 99},
      {"0x", 99},
      {"99999999999", 99},
      {"2147483647", 2147483647},
      {"-2147483648", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    const TIniFile ini(std::string("[s]\nk=") + c.value + "\n");
    // The default 99 is no row's real value, so getting it back shows that the text was refused:
    // "12abc" is not read as 12, and 99999999999 is neither wrapped nor cut to the largest int.
    EXPECT_EQ(ini.ReadInteger("s", "k", 99), c.expected) << c.value;
  }
  EXPECT_EQ(TIniFile("").ReadInteger("s", "k", 99), 99);
  // Here and in the next line the default is the opposite of the expected result, so the answer
  // must come from the file. Numbers other than 1 count as true as well.
  EXPECT_TRUE(TIniFile("[s]\nk=2\n").ReadBool("s", "k", false));
  EXPECT_FALSE(TIniFile("[s]\nk=0\n").ReadBool("s", "k", true));
  EXPECT_TRUE(TIniFile("[s]\nk=yes\n").ReadBool("s", "k", true));
}

struct TWriteCase {
  const char* name;
  const char* before;
  // Gets the object built from the row's starting text and makes one change to it.
  std::function<void(TIniFile&)> change;
  const char* after;
};

// A replaced line is written anew with the caller's spelling of the key: "Language = old ; note"
// becomes "language=new", losing its blanks and the note. Added lines take the line end the file
// already uses, and a last line without one gets it first, so that a new section header does not
// run into it.
TEST(IniFileTest, WritesInPlace) {
  const TWriteCase cases[] = {
      {"new file", "", [](TIniFile& f) { f.WriteString("misc", "language", "x"); },
       "[misc]\nlanguage=x\n"},
      {"replace keeps the line's place and the other lines",
       "; mine\n[misc]\nfoo=1\nLanguage = old ; note\nbar=2\n",
       [](TIniFile& f) { f.WriteString("misc", "language", "new"); },
       "; mine\n[misc]\nfoo=1\nlanguage=new\nbar=2\n"},
      {"new key after the section's last line, before blank lines",
       "[misc]\nupdates=1\n\n[server]\nport=1\n",
       [](TIniFile& f) { f.WriteString("misc", "language", "x"); },
       "[misc]\nupdates=1\nlanguage=x\n\n[server]\nport=1\n"},
      {"new section at the end, after a last line without line end", "[misc]\nupdates=1",
       [](TIniFile& f) { f.WriteBool("tarvo", "preferupdate", true); },
       "[misc]\nupdates=1\n[tarvo]\npreferupdate=1\n"},
      {"CR LF file gets CR LF lines", "[misc]\r\nupdates=1\r\n",
       [](TIniFile& f) { f.WriteInteger("misc", "port", 8080); },
       "[misc]\r\nupdates=1\r\nport=8080\r\n"},
      {"delete removes the line", "[tls]\nsavepwd=0\nkeypwd=secret\nkeyfile=k\n",
       [](TIniFile& f) { f.DeleteKey("tls", "KEYPWD"); }, "[tls]\nsavepwd=0\nkeyfile=k\n"},
      {"delete of a missing key", "[tls]\n", [](TIniFile& f) { f.DeleteKey("tls", "keypwd"); },
       "[tls]\n"},
      {"empty section header gets its key", "[misc]\n[server]\n",
       [](TIniFile& f) { f.WriteString("misc", "language", ""); }, "[misc]\nlanguage=\n[server]\n"},
  };
  for (const auto& c : cases) {
    TIniFile ini(c.before);
    c.change(ini);
    EXPECT_EQ(ini.Text(), c.after) << c.name;
  }
}

}  // namespace
}  // namespace tarvo::config
