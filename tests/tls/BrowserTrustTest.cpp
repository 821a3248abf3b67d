// Entering the local authority into a user's browser databases with the real certutil.
#include <gtest/gtest.h>

#include "LoopbackClient.h"
#include "TestSupport.h"
#include "tls/BrowserTrust.h"
#include "tls/DefaultCertificate.h"

namespace tarvo::tls {
namespace {

using web::test::RunCommand;
using web::test::TTempDir;
using TResult = TBrowserTrustOutcome::TResult;

bool HaveCertutil() { return RunCommand("command -v certutil").status == 0; }

class BrowserTrustTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveCertutil()) GTEST_SKIP() << "certutil (libnss3-tools) is not installed";
    ASSERT_TRUE(EnsureDefaultCertificate(install_.Path(), "pw"));
  }
  TBrowserTrust Trust(const std::string& certutil = "certutil") const {
    return TBrowserTrust(install_.Path() / kLocalAuthorityCertFileName,
                         {home_.Path(), certutil, std::chrono::seconds(20)});
  }
  // A database as the browser makes it.
  std::filesystem::path MakeDatabase(const std::string& relative) const {
    const auto dir = home_.Path() / relative;
    std::filesystem::create_directories(dir);
    auto r = RunCommand("certutil -N --empty-password -d sql:" + dir.string());
    EXPECT_EQ(r.status, 0) << r.output;
    return dir;
  }
  // The trust flags the database holds for the authority, or "" when it does not hold it.
  std::string TrustFlags(const std::filesystem::path& dir) const {
    const std::string name = LocalAuthorityName(install_.Path() / kLocalAuthorityCertFileName);
    auto r = RunCommand("certutil -L -d sql:" + dir.string() + " | grep -F '" + name + "'");
    if (r.status != 0) return "";
    std::string line = r.output.substr(0, r.output.find_last_not_of(" \n") + 1);
    return line.substr(line.find_last_of(' ') + 1);
  }

  TTempDir install_, home_;
};

TEST_F(BrowserTrustTest, AddsToChromiumsAndEachFirefoxProfilesDatabaseAndRemovesAgain) {
  const auto chromium = MakeDatabase(".pki/nssdb");
  const auto firefox = MakeDatabase(".mozilla/firefox/abc.default-release");
  std::filesystem::create_directories(home_.Path() / ".mozilla/firefox/Crash Reports");
  using TPaths = std::vector<std::filesystem::path>;
  EXPECT_EQ(Trust().FindStores(), (TPaths{chromium, firefox}));

  TBrowserTrustOutcome added = Trust().Trust();
  EXPECT_EQ(added.Result, TResult::Done);
  EXPECT_EQ(added.Changed, (TPaths{chromium, firefox}));
  EXPECT_TRUE(added.Failed.empty());
  EXPECT_EQ(TrustFlags(chromium), "C,,");
  EXPECT_EQ(TrustFlags(firefox), "C,,");
  // A second click changes nothing.
  TBrowserTrustOutcome again = Trust().Trust();
  EXPECT_TRUE(again.Changed.empty());
  EXPECT_EQ(again.AlreadySo, (TPaths{chromium, firefox}));

  TBrowserTrustOutcome removed = Trust().Remove();
  EXPECT_EQ(removed.Changed, (TPaths{chromium, firefox}));
  EXPECT_EQ(TrustFlags(chromium), "");
  EXPECT_EQ(TrustFlags(firefox), "");
  EXPECT_EQ(Trust().Remove().AlreadySo, (TPaths{chromium, firefox}));
}

TEST_F(BrowserTrustTest, SaysWhatItCouldNotDoAndChangesNothingElse) {
  // No browser has run for this user: nothing to add to, and nothing made.
  EXPECT_EQ(Trust().Trust().Result, TResult::NoStore);
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / ".pki"));

  // No certutil: reported before anything is looked at.
  MakeDatabase(".pki/nssdb");
  EXPECT_EQ(Trust((home_.Path() / "no/certutil").string()).Trust().Result, TResult::NoCertutil);
  EXPECT_EQ(TrustFlags(home_.Path() / ".pki/nssdb"), "");

  // A damaged profile database fails on its own; the others are still changed.
  const auto broken = home_.Path() / ".mozilla/firefox/broken.default";
  std::filesystem::create_directories(broken);
  web::test::WriteFile(broken / "cert9.db", "not a database");
  TBrowserTrustOutcome outcome = Trust().Trust();
  EXPECT_EQ(outcome.Changed, std::vector<std::filesystem::path>{home_.Path() / ".pki/nssdb"});
  ASSERT_EQ(outcome.Failed.size(), 1u);
  EXPECT_EQ(outcome.Failed[0].first, broken);
  EXPECT_FALSE(outcome.Failed[0].second.empty());
}

TEST_F(BrowserTrustTest, AChromiumThatRanWithoutMakingItsDatabaseGetsOne) {
  std::filesystem::create_directories(home_.Path() / ".config/chromium");
  EXPECT_TRUE(Trust().FindStores().empty());
  TBrowserTrustOutcome outcome = Trust().Trust();
  EXPECT_EQ(outcome.Changed, std::vector<std::filesystem::path>{home_.Path() / ".pki/nssdb"});
  EXPECT_EQ(TrustFlags(home_.Path() / ".pki/nssdb"), "C,,");
  // Removing never makes a database.
  std::filesystem::remove_all(home_.Path() / ".pki");
  EXPECT_EQ(Trust().Remove().Result, TResult::NoStore);
  EXPECT_FALSE(std::filesystem::exists(home_.Path() / ".pki"));
}

TEST_F(BrowserTrustTest, WithoutAHomeNothingIsMadeInTheCurrentFolder) {
  // A folder that looks like a home a Chromium ran in, as the current folder.
  TTempDir here;
  std::filesystem::create_directories(here.Path() / ".config/chromium");
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(here.Path());
  for (const char* home : {"", "relative/home"}) {
    SCOPED_TRACE(home);
    const TBrowserTrust trust(install_.Path() / kLocalAuthorityCertFileName,
                              {home, "certutil", std::chrono::seconds(20)});
    EXPECT_EQ(trust.Trust().Result, TResult::NoStore);
  }
  std::filesystem::current_path(before);
  EXPECT_FALSE(std::filesystem::exists(here.Path() / ".pki"));
  EXPECT_FALSE(std::filesystem::exists(here.Path() / "relative"));
}

TEST_F(BrowserTrustTest, ADatabaseLinkedFromOutsideTheHomeIsLeftAlone) {
  // Databases of someone else, reached through links in this home: a whole profile folder,
  // and the files of Chromium's database.
  TTempDir elsewhere;
  const auto profile = elsewhere.Path() / "profile";
  const auto shared = elsewhere.Path() / "shared";
  for (const auto& dir : {profile, shared}) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(RunCommand("certutil -N --empty-password -d sql:" + dir.string()).status, 0);
  }
  std::filesystem::create_directories(home_.Path() / ".mozilla/firefox");
  std::filesystem::create_directory_symlink(profile,
                                            home_.Path() / ".mozilla/firefox/linked.default");
  std::filesystem::create_directories(home_.Path() / ".pki/nssdb");
  for (const char* file : {"cert9.db", "key4.db", "pkcs11.txt"})
    std::filesystem::create_symlink(shared / file, home_.Path() / ".pki/nssdb" / file);
  EXPECT_TRUE(Trust().FindStores().empty());
  EXPECT_EQ(Trust().Trust().Result, TResult::NoStore);
  EXPECT_EQ(TrustFlags(profile), "");
  EXPECT_EQ(TrustFlags(shared), "");

  // Nor is a new Chromium database made through a ~/.pki that leads elsewhere.
  std::filesystem::remove_all(home_.Path() / ".pki");
  std::filesystem::create_directory_symlink(elsewhere.Path(), home_.Path() / ".pki");
  std::filesystem::create_directories(home_.Path() / ".config/chromium");
  EXPECT_EQ(Trust().Trust().Result, TResult::NoStore);
  EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() / "nssdb"));
}

}  // namespace
}  // namespace tarvo::tls
