// DokuWiki from Debian's package (dokuwiki, listed in scripts/packages.txt) served by this
// server with clean URLs: the package's own .htaccess with its rewrite lines taken in and
// $conf['userewrite'] = 1. A page is opened for editing and saved at its clean URL the way
// a browser does it (the edit form's hidden fields sent back with the text), and read back
// through the clean export URL; an image of the package's media comes through /_media/.
//
// The wiki is a copy of the package in a folder of the test's own: the program files of
// /usr/share/dokuwiki (without Debian's inc/preload.php, which points at /etc/dokuwiki), the
// configuration of /etc/dokuwiki in conf/ beside them, where DokuWiki looks by default, and a
// copy of /var/lib/dokuwiki/data (readable by root only) to write to; no access control.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LoopbackClient.h"
#include "ReferenceHarness.h"
#include "ServerProcess.h"
#include "TempDir.h"
#include "TestSupport.h"

namespace tarvo::web::test {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProgram = "/usr/share/dokuwiki";
constexpr const char* kConfiguration = "/etc/dokuwiki";
constexpr const char* kData = "/var/lib/dokuwiki/data";
// An image the package ships among the wiki's media: its id and its file below data/media.
constexpr const char* kImageId = "wiki:dokuwiki-128.png";
constexpr const char* kImageFile = "wiki/dokuwiki-128.png";

constexpr const char* kStartText = "====== Start ======\nThe start page, left alone.\n";
constexpr const char* kPageText = "====== My page ======\n\nWritten through its clean address.";

// The package's .htaccess.dist with the rules it ships commented out for clean URLs taken in,
// up to its RewriteBase, which a wiki at the root of the server does not need.
std::string CleanUrlRules(const std::string& shipped) {
  std::istringstream lines(shipped);
  std::string rules;
  bool inRules = false;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("#RewriteEngine", 0) == 0) inRules = true;
    if (line.find("RewriteBase") != std::string::npos) inRules = false;
    if (inRules && line.rfind("#Rewrite", 0) == 0) line.erase(0, 1);
    rules += line + "\n";
  }
  return rules;
}

std::string HtmlDecoded(std::string text) {
  static const std::pair<const char*, const char*> kEntities[] = {
      {"&quot;", "\""}, {"&#039;", "'"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&amp;", "&"}};
  for (const auto& [entity, character] : kEntities)
    for (auto at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1))
      text.replace(at, std::string(entity).size(), character);
  return text;
}

// The value of attribute `name` in the tag `tag` ("" when it has none).
std::string AttributeOf(const std::string& tag, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const auto at = tag.find(key);
  if (at == std::string::npos) return {};
  const auto end = tag.find('"', at + key.size());
  return HtmlDecoded(tag.substr(at + key.size(), end - at - key.size()));
}

// The form with the id `id` in `html`: its action, and its hidden fields in page order.
struct TForm {
  std::string Action;
  std::vector<std::pair<std::string, std::string>> Hidden;
};

TForm FormOf(const std::string& html, const std::string& id) {
  TForm form;
  const auto start = html.find("<form id=\"" + id + "\"");
  if (start == std::string::npos) return form;
  const auto end = html.find("</form>", start);
  form.Action = AttributeOf(html.substr(start, html.find('>', start) - start), "action");
  for (auto at = html.find("<input", start); at < end; at = html.find("<input", at + 1)) {
    const std::string tag = html.substr(at, html.find('>', at) - at);
    if (AttributeOf(tag, "type") == "hidden")
      form.Hidden.emplace_back(AttributeOf(tag, "name"), AttributeOf(tag, "value"));
  }
  return form;
}

std::string WithoutTrailingBlanks(std::string text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

class DokuWiki : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      if (!fs::exists(fs::path(kProgram) / "doku.php"))
        throw std::runtime_error(std::string("DokuWiki is not installed: ") + kProgram +
                                 "/doku.php is missing (Debian's dokuwiki, listed in "
                                 "scripts/packages.txt)");
      temp_ = std::make_unique<TTempDir>("tarvo-dokuwiki");
      MakeWiki(Wiki());
      port_ = StartTarvoServe(server_, Wiki(), temp_->Path() / "serve.log");
    } catch (const std::exception& e) {
      setupError_ = e.what();
    }
  }

  static void TearDownTestSuite() {
    if (!server_.Stop()) ADD_FAILURE() << "tarvo-serve left processes running";
    temp_.reset();
  }

  void SetUp() override { ASSERT_TRUE(setupError_.empty()) << setupError_; }

  static fs::path Wiki() { return temp_->Path() / "wiki"; }

  static void MakeWiki(const fs::path& wiki) {
    // Directories are copied with what their links point at (lib/tpl, lib/plugins).
    fs::copy(kProgram, wiki, fs::copy_options::recursive);
    fs::remove(wiki / "inc" / "preload.php");
    fs::copy(kConfiguration, wiki / "conf", fs::copy_options::recursive);
    try {
      fs::copy(kData, wiki / "data", fs::copy_options::recursive);
    } catch (const fs::filesystem_error& e) {
      throw std::runtime_error(std::string("cannot copy DokuWiki's data (") + kData +
                               " is readable by root only): " + e.what());
    }
    WriteFile(wiki / "conf" / "local.php",
              "<?php\n"
              "$conf['title'] = 'Clean URL test wiki';\n"
              "$conf['savedir'] = '" +
                  (wiki / "data").string() +
                  "';\n"
                  "$conf['useacl'] = 0;\n"
                  "$conf['superuser'] = '';\n"
                  "$conf['userewrite'] = 1;\n");
    fs::remove(wiki / ".htaccess");
    WriteFile(wiki / ".htaccess", CleanUrlRules(ReadFile(fs::path(kProgram) / ".htaccess.dist")));
    WriteFile(wiki / "data" / "pages" / "start.txt", kStartText);
  }

  // GET (or, with `form`, POST) of `target`, with the test's cookies.
  TCurlAnswer Ask(const std::string& target,
                  const std::vector<std::pair<std::string, std::string>>& form = {}) {
    const fs::path jar = temp_->Path() / "cookies";
    std::string args = "-b '" + jar.string() + "' -c '" + jar.string() + "'";
    for (const auto& [name, value] : form) {
      EXPECT_EQ((name + value).find('\''), std::string::npos) << "a quote in a form field";
      args += " --data-urlencode '" + name + "=" + value + "'";
    }
    return Curl(temp_->Path(), "http://127.0.0.1:" + std::to_string(port_) + target, args);
  }

  static inline std::unique_ptr<TTempDir> temp_;
  static inline TServerProcess server_;
  static inline uint16_t port_ = 0;
  static inline std::string setupError_;
};

TEST_F(DokuWiki, PageSavedAtItsCleanUrlComesBackThroughTheExport) {
  const fs::path pages = Wiki() / "data" / "pages";

  const TCurlAnswer edit = Ask("/mypage?do=edit");
  ASSERT_EQ(edit.Status, 200) << edit.StatusLine << "\n" << edit.Body.substr(0, 2000);
  const TForm form = FormOf(edit.Body, "dw__editform");
  ASSERT_FALSE(form.Action.empty()) << "no edit form in:\n" << edit.Body.substr(0, 2000);
  std::vector<std::pair<std::string, std::string>> fields = form.Hidden;
  bool sectok = false, id = false;
  for (const auto& [name, value] : fields) {
    sectok = sectok || name == "sectok";
    id = id || (name == "id" && value == "mypage");
  }
  ASSERT_TRUE(sectok && id) << "the edit form lacks its security token or the page's id";
  fields.emplace_back("wikitext", kPageText);
  fields.emplace_back("summary", "written by the test");
  fields.emplace_back("do[save]", "1");

  const TCurlAnswer saved = Ask(form.Action, fields);
  ASSERT_TRUE(saved.Status == 302 || saved.Status == 303) << saved.StatusLine << "\n"
                                                          << saved.Body.substr(0, 2000);
  const std::string self = "http://127.0.0.1:" + std::to_string(port_);
  std::string location = saved.Value("Location");
  if (location.rfind(self, 0) == 0) location.erase(0, self.size());
  EXPECT_EQ(location, "/mypage");

  ASSERT_TRUE(fs::exists(pages / "mypage.txt")) << "the page was not saved as mypage.txt";
  EXPECT_EQ(WithoutTrailingBlanks(ReadFile(pages / "mypage.txt")), kPageText);
  EXPECT_EQ(ReadFile(pages / "start.txt"), kStartText);

  const TCurlAnswer shown = Ask("/mypage");
  EXPECT_EQ(shown.Status, 200);
  EXPECT_NE(shown.Body.find("Written through its clean address."), std::string::npos) << shown.Body;
  const TCurlAnswer start = Ask("/");
  EXPECT_EQ(start.Status, 200);
  EXPECT_NE(start.Body.find("The start page, left alone."), std::string::npos) << start.Body;

  const TCurlAnswer raw = Ask("/_export/raw/mypage");
  EXPECT_EQ(raw.Status, 200);
  EXPECT_EQ(raw.Value("Content-Type").substr(0, 10), "text/plain");
  EXPECT_EQ(WithoutTrailingBlanks(raw.Body), kPageText);
}

TEST_F(DokuWiki, MediaComeThroughTheCleanUrl) {
  const TCurlAnswer image = Ask(std::string("/_media/") + kImageId);
  EXPECT_EQ(image.Status, 200) << image.StatusLine;
  EXPECT_EQ(image.Value("Content-Type"), "image/png");
  EXPECT_TRUE(image.Body == ReadFile(Wiki() / "data" / "media" / kImageFile))
      << "the answer is not the image (" << image.Body.size() << " bytes)";
}

}  // namespace
}  // namespace tarvo::web::test
