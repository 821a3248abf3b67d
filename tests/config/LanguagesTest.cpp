/*
 * Checks how language files become translated texts, and that the shipped files cover the texts
 * the sources use. The catalogue tests write small .lng files into a temporary directory, build a
 * TLanguages on it, select a language and compare what Translate returns. The encoding tests pin
 * the conversions to display text and to log text. The last part gathers texts from the source
 * tree once, shares that set between tests, and compares it in both directions with each shipped
 * language file.
 */
#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>

#include "SourceTexts.h"
#include "TestSupport.h"
#include "config/Languages.h"
#include "config/TextEncoding.h"
#include "config/TextFile.h"

namespace tarvo::config {
namespace {

using test::TTempDir;
using test::WriteBytes;

struct TCatalogueCase {
  const char* name;
  std::vector<std::pair<std::string, std::string>> files;  // file name, bytes
  std::vector<std::string> languages;                      // as listed
  std::string select;
  // The spelling given to SelectLanguage, not the one in the file: choosing "deutsch" where
  // "DEUTSCH" is listed gives "deutsch". Empty means English, also after an unknown name.
  std::string selected;                                    // Selected() afterwards
  std::vector<std::pair<std::string, std::string>> texts;  // English, shown
};

TEST(LanguagesTest, CatalogueAndTranslation) {
  // The key matching case holds most of the line rules: keys match in any case, but a blank before
  // '=' belongs to the key, so "Settings =X" does not translate "Settings". The first '=' splits,
  // so "About=a=b" gives "a=b"; values lose their outer blanks, an empty value falls back to
  // English, and of two lines with one key the first wins. Literals such as "Fran\xE7" "ais" are
  // split because a hex escape would otherwise swallow the following 'a'. The NUL case passes its
  // length, 29, since the string would otherwise end at the NUL.
  const TCatalogueCase cases[] = {
      {"no files", {}, {}, "Deutsch", "", {{"Exit", "Exit"}}},
      {"empty file offers nothing", {{"a.lng", ""}}, {}, "", "", {}},
      {"blank first line: a language without a name",
       {{"a.lng", " \t\nExit=Beenden\n"}},
       {""},
       "",
       "",
       {{"Exit", "Exit"}}},
      {"other files are not languages",
       {{"a.txt", "Deutsch\n"}, {"b.LNG", "Dansk\nExit=Afslut\n"}},
       {"Dansk"},
       "Dansk",
       "Dansk",
       {{"Exit", "Afslut"}}},
      {"names differing in case: the later file wins",
       {{"a.lng", "Deutsch\nExit=A\n"}, {"b.lng", "DEUTSCH\nExit=B\n"}},
       {"DEUTSCH"},
       "deutsch",
       "deutsch",
       {{"Exit", "B"}}},
      {"unknown name is English",
       {{"a.lng", "Deutsch\nExit=Beenden\n"}},
       {"Deutsch"},
       "Klingon",
       "",
       {{"Exit", "Exit"}}},
      {"key matching and values",
       {{"a.lng",
         "  Deutsch  \r\nEXIT=Beenden\r\nCancel=\nOK=   \nSettings =X\n"
         "Log=  Protokoll \t\nAbout=a=b\nLanguage=Sprache\nLanguage=Zunge\n"
         "no equals sign\n"}},
       {"Deutsch"},
       "Deutsch",
       "Deutsch",
       {{"Exit", "Beenden"},
        {"Cancel", "Cancel"},
        {"OK", "OK"},
        {"Settings", "Settings"},
        {"Log", "Protokoll"},
        {"About", "a=b"},
        {"Language", "Sprache"},
        {"Deutsch", "Deutsch"},
        {"Info", "Info"}}},
      {"CR line ends",
       {{"a.lng", "Deutsch\rExit=Beenden\rOK=Gut"}},
       {"Deutsch"},
       "Deutsch",
       "Deutsch",
       {{"Exit", "Beenden"}, {"OK", "Gut"}}},
      {"a NUL ends the text",
       {{"a.lng", std::string("Deutsch\nExit=Beenden\n\0OK=Gut\n", 29)}},
       {"Deutsch"},
       "Deutsch",
       "Deutsch",
       {{"Exit", "Beenden"}, {"OK", "OK"}}},
      {"byte-order mark stays in the name",
       {{"a.lng",
         "\xEF\xBB\xBF"
         "Deutsch\nExit=Beenden\n"}},
       {"\xEF\xBB\xBF"
        "Deutsch"},
       "Deutsch",
       "",
       {}},
      {"Windows-1252 file",
       {{"a.lng",
         "Fran\xE7"
         "ais\nExit=Quitter \x80\x93\n"}},
       {"Fran\xC3\xA7"
        "ais"},
       "FRAN\xC3\x87"
       "AIS",
       "FRAN\xC3\x87"
       "AIS",
       {{"Exit", "Quitter \xE2\x82\xAC\xE2\x80\x9C"}}},
      {"UTF-8 file",
       {{"a.lng",
         "Fran\xC3\xA7"
         "ais\nExit=Quitter \xE2\x82\xAC\n"}},
       {"Fran\xC3\xA7"
        "ais"},
       "fran\xC3\xA7"
       "ais",
       "fran\xC3\xA7"
       "ais",
       {{"Exit", "Quitter \xE2\x82\xAC"}}},
      {"a file over the size limit is skipped, the scan goes on",
       {{"a.lng", "Deutsch\n"},
        {"b.lng", "Dansk\nExit=Afslut\n" + std::string(2 << 20, '#')},
        {"c.lng", "Svenska\nExit=Avsluta\n"}},
       {"Deutsch", "Svenska"},
       "Svenska",
       "Svenska",
       {{"Exit", "Avsluta"}}},
      {"an unreadable entry ends the scan",
       {{"a.lng", "Deutsch\n"}, {"b.lng/", ""}, {"c.lng", "Dansk\n"}},
       {"Deutsch"},
       "Dansk",
       "",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    // A name that ends in '/' becomes a directory. That is how "b.lng/" yields an entry with the
    // right extension that cannot be read as a file.
    for (const auto& [name, bytes] : c.files) {
      if (name.back() == '/')
        std::filesystem::create_directory(dir.Path() / name);
      else
        WriteBytes(dir.Path() / name, bytes);
    }
    TLanguages languages(dir.Path());
    std::vector<std::string> listed;
    for (int i = 0; i < languages.LanguageCount(); ++i) listed.push_back(languages.LanguageName(i));
    EXPECT_EQ(listed, c.languages);
    // Translate is asked only after this, since its answers depend on the selected language.
    languages.SelectLanguage(c.select);
    EXPECT_EQ(languages.Selected(), c.selected);
    for (const auto& [english, shown] : c.texts) EXPECT_EQ(languages.Translate(english), shown);
  }
}

TEST(LanguagesTest, FileIsReadOncePerSelectionAndLookedForUntilFound) {
  TTempDir dir;
  const auto file = dir.Path() / "de.lng";
  WriteBytes(file, "Deutsch\nExit=Beenden\n");
  TLanguages languages(dir.Path());
  languages.SelectLanguage("Deutsch");
  // Removed after the selection but before the first Translate: had SelectLanguage already read
  // the texts, the next line would still get "Beenden".
  std::filesystem::remove(file);
  EXPECT_EQ(languages.Translate("Exit"), "Exit");  // vanished: English, no error
  WriteBytes(file, "Deutsch\nExit=Ende\n");
  EXPECT_EQ(languages.Translate("Exit"), "Ende");  // looked for again
  // The texts with "Ende" are already held, so this change must stay unseen until a language is
  // selected again.
  WriteBytes(file, "Deutsch\nExit=Schluss\n");
  EXPECT_EQ(languages.Translate("Exit"), "Ende");  // read once per selection
  // Selecting the same name again is no shortcut: it drops the texts held and makes the next
  // Translate read the file.
  languages.SelectLanguage("Deutsch");
  EXPECT_EQ(languages.Translate("Exit"), "Schluss");

  // A file that exists but can't be read (here: far too large): English until the next
  // selection.
  WriteBytes(file, "Deutsch\nExit=Beenden\n" + std::string(2 << 20, '#'));
  languages.SelectLanguage("Deutsch");
  EXPECT_EQ(languages.Translate("Exit"), "Exit");
  // The file is readable again, yet English stays: a failed read uses up the one read of the
  // selection, whereas a missing file does not.
  WriteBytes(file, "Deutsch\nExit=Beenden\n");
  EXPECT_EQ(languages.Translate("Exit"), "Exit");
  languages.SelectLanguage("Deutsch");
  EXPECT_EQ(languages.Translate("Exit"), "Beenden");
}

TEST(LanguagesTest, NoDirectory) {
  // A directory that does not exist gives an empty catalogue instead of an exception, so index 0
  // is already out of range.
  TLanguages languages("/nonexistent/tarvo");
  EXPECT_EQ(languages.LanguageCount(), 0);
  EXPECT_THROW(languages.LanguageName(0), std::out_of_range);
}

// What a script, a peer or a file writes reaches the log as one line that drives no terminal.
TEST(TextEncodingTest, ControlCharactersAreShownEscaped) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"first\nSECOND-LINE-FAKE: Pondrel listening on port 1",
       "first\\x0aSECOND-LINE-FAKE: Pondrel listening on port 1"},
      {"title\x1b]0;owned\x07 and \x1b[2J", "title\\x1b]0;owned\\x07 and \\x1b[2J"},
      {"back\rover", "back\\x0dover"},
      {std::string("cut\0here", 8), "cut\\x00here"},
      {"del\x7f", "del\\x7f"},
      {"csi \xc2\x9b" "31m", "csi \\u009b31m"},
      {"tab\tand \xc3\xa9t\xc3\xa9 stay; App\\Http too", "tab\tand \xc3\xa9t\xc3\xa9 stay; App\\Http too"},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeControlCharacters(c.text), c.shown);
  // With true the backslash is escaped as well, so a backslash in the result can only come from an
  // escape. By default it stays, which keeps names like App\Http readable.
  EXPECT_EQ(EscapeControlCharacters("a\\b", true), "a\\x5cb");
}

TEST(TextEncodingTest, Utf8OrWindows1252) {
  // Valid UTF-8 must come back byte for byte; the other inputs are read as Windows-1252, one
  // character per byte. The cut sequence C3 thus becomes U+00C3, which is C3 83 in UTF-8, and 81,
  // which has no character in Windows-1252, becomes U+0081.
  const struct {
    std::string bytes, shown;
  } cases[] = {
      {"plain", "plain"},
      {"\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xE4", "\xC3\xA4"},  // lone Latin-1 byte
      {"\x80\x8A\x9F\x81", "\xE2\x82\xAC\xC5\xA0\xC5\xB8\xC2\x81"},
      {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                  // overlong '/' is not UTF-8
      {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xE2\x82\xAC"},  // surrogate is not UTF-8
      {"\xC3", "\xC3\x83"},                              // cut sequence
  };
  for (const auto& c : cases) EXPECT_EQ(ToDisplayText(c.bytes), c.shown) << c.bytes;
  // Case is ignored beyond ASCII too: Ä and ä, Œ and œ, and the Cyrillic Ж and ж count as equal.
  EXPECT_TRUE(
      SameTextIgnoringCase("\xC3\x84rger \xC5\x92 \xD0\x96", "\xC3\xA4RGER \xC5\x93 \xD0\xB6"));
  EXPECT_FALSE(SameTextIgnoringCase("Exit", "Exi"));
  EXPECT_FALSE(SameTextIgnoringCase("\xE4", "\xC4"));  // bytes that are not UTF-8 stay themselves
}

// The language files that ship beside the executable.
class ShippedLanguagesTest : public ::testing::TestWithParam<const char*> {};

// Joins the placeholders in the order they appear: "Port %d is used by %s (pid %d)." gives
// "%d%s%d". Comparing two results therefore catches a placeholder that is missing, added, of
// another kind or in another place.
std::string Placeholders(std::string_view text) {
  static const std::regex placeholder("%[ds]");
  std::string found;
  // Iterates over the pointer range because a string_view need not end in a NUL.
  for (std::cregex_iterator it(text.data(), text.data() + text.size(), placeholder), end; it != end;
       ++it)
    found += it->str();
  return found;
}

// The interface texts of the sources as they are now, gathered once per test program.
const test::TSourceTexts& InterfaceTexts() {
  static const test::TSourceTexts texts = test::GatherSourceTexts(TARVO_SOURCE_DIR);
  return texts;
}

TEST(SourceTextsTest, GathersWhatTheTranslatingCallsAreGiven) {
  // The delimiter "source" is needed because the sample itself contains )" in its own raw strings,
  // which would end a plain raw string early.
  const char* source = R"source(
#include "not/a/text.h"
#define LABEL "not a text either"
inline constexpr const char* kLogSent = "Mail to %s sent";  // a log line: always a text
inline constexpr const char* kButton = "Trust" " it";       // a text once a call names it
constexpr const char* kDefaultEntry = "English (Default)";  // never named: no text
void Page() {
  // Translate("commented out")
  /* Tr("commented out") */
  label->setText(text("Version") + " " + kVersion);
  ui.Log(ui.Tr(ok ? "UPnP: set" : "UPnP: \"not\" set"));
  button->setText(Translate(kButton));
  std::string text(size, '\0');
  log_("ACME: %s for %s failed",
       {name, "a value, not a text"});
  Translate(Format("%d", n));
  box(translate("Line one\r\n"
                "line two"));
  ui.Tr("Error connecting to " + host);
  if (ok) return Translate("after return"); else log_("after else", {});
  payload = R"({"json":"not a text"})";
  Translate(R"(raw "text")");
}
)source";
  test::TSourceTexts texts;
  test::GatherTexts(source, "page.cpp", texts);
  // Both branches of the ?: count, adjacent literals are joined and escapes are resolved. Left out
  // are comments, the value in braces after the log text, the literal inside Format, and the
  // constant that no call names.
  EXPECT_EQ(texts.Texts, (std::set<std::string>{"Mail to %s sent", "Trust it", "Version",
                                                "UPnP: set", "UPnP: \"not\" set",
                                                "ACME: %s for %s failed", "Line one\r\nline two",
                                                "raw \"text\"", "after return", "after else"}));
  // A literal joined to a variable is reported with its file name instead of being gathered,
  // because its full text is unknown until run time.
  EXPECT_EQ(texts.BuiltKeys, std::vector<std::string>{"page.cpp: Error connecting to "});
  // Only text("Version") counts; the declaration std::string text(size, '\0') looks like a call
  // but is none.
  EXPECT_EQ(texts.Calls.at("text"), 1);
  // The four are the calls with kButton, with Format, after return and with the raw string. The
  // commented one and the lower-case translate are not among them.
  EXPECT_EQ(texts.Calls.at("Translate"), 4);
  EXPECT_EQ(texts.Calls.at("Tr"), 2);
}

TEST(SourceTextsTest, EveryTranslatedTextIsAKey) {
  const auto& texts = InterfaceTexts();
  // A function that translates and was renamed would silently gather nothing.
  for (const auto call : test::kTranslatingCalls)
    EXPECT_GT(texts.Calls.count(std::string(call)) ? texts.Calls.at(std::string(call)) : 0, 0)
        << "no call of " << call << " in " << TARVO_SOURCE_DIR;
  // A lower bound, not an exact count: it catches a gathering that runs but finds far too little,
  // without needing a change for every new text.
  EXPECT_GT(texts.Texts.size(), 100u);
  // A text put together at run time can have no line in a language file.
  EXPECT_EQ(texts.BuiltKeys, std::vector<std::string>{});
}

// Works in both directions: a line whose key is no longer in the sources fails, and so does a
// source text without a line. Whoever changes an interface text has to change every shipped
// language file with it.
TEST_P(ShippedLanguagesTest, TranslatesEveryInterfaceText) {
  const std::filesystem::path dist = TARVO_DIST_DIR;
  TLanguages languages(dist);
  bool offered = false;
  for (int i = 0; i < languages.LanguageCount(); ++i)
    offered |= languages.LanguageName(i) == GetParam();
  // Stops here because selecting a language that is not offered leaves English, and every later
  // check would then fail for a misleading reason.
  ASSERT_TRUE(offered) << GetParam() << " is not offered in " << dist;

  // Read the lines the way the catalogue does and check them against the list of texts.
  std::filesystem::path file;
  // The file is found by its first line, not by its file name. The comparison is exact, so blanks
  // around the name, which the catalogue would drop, make the search miss it.
  for (const auto& entry : std::filesystem::directory_iterator(dist)) {
    if (entry.path().extension() != ".lng") continue;
    std::error_code ec;
    const auto lines = SplitLines(ToDisplayText(ReadWholeFile(entry.path(), 1 << 20, ec)));
    if (!lines.empty() && lines.front() == GetParam()) file = entry.path();
  }
  std::error_code ec;
  const auto lines = SplitLines(ToDisplayText(ReadWholeFile(file, 1 << 20, ec)));
  std::map<std::string, std::string> translations;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const auto eq = lines[i].find('=');
    // Stricter than the catalogue, which ignores a line without '='; in a shipped file such a
    // line, even a blank one between others, is an error.
    ASSERT_NE(eq, std::string::npos) << lines[i];
    // Splits at the first '=', and emplace keeps the first of two equal keys, both as the
    // catalogue does. Otherwise the comparison with Translate below could fail on a duplicate.
    translations.emplace(lines[i].substr(0, eq), lines[i].substr(eq + 1));
  }
  const std::set<std::string>& known = InterfaceTexts().Texts;
  for (const auto& [key, value] : translations)
    EXPECT_TRUE(known.count(key)) << "not an interface text: " << key;
  languages.SelectLanguage(GetParam());
  // The skip test removes whole placeholders before other non-letters; otherwise the 's' in "%s:
  // %s" would remain as a letter and the text would demand a translation.
  for (const auto& key : known) {
    // A text of placeholders alone (a line passed on as it is) has nothing to translate.
    if (std::regex_replace(key, std::regex("%[sd]|[^A-Za-z]"), "").empty()) continue;
    const auto it = translations.find(key);
    // Has to be an ASSERT, since the lines below dereference the iterator.
    ASSERT_NE(it, translations.end()) << "missing in " << file << ": " << key;
    // A blank value would show the English text without any error, so it counts as a missing
    // translation.
    EXPECT_FALSE(TrimBlanks(it->second).empty()) << key;
    EXPECT_EQ(Placeholders(it->second), Placeholders(key)) << key;
    EXPECT_EQ(languages.Translate(key), TrimBlanks(it->second)) << key;
  }
  // A file that repeated each English text as its own translation would pass all checks above;
  // this one fails it.
  EXPECT_NE(languages.Translate("Exit"), "Exit");
}

// The names are written in UTF-8 because they are compared with lines already converted by
// ToDisplayText.
INSTANTIATE_TEST_SUITE_P(Shipped, ShippedLanguagesTest,
                         ::testing::Values("Deutsch",
                                           "Fran\xC3\xA7"
                                           "ais"));

}  // namespace
}  // namespace tarvo::config
