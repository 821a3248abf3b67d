/*
 * These tests drive TSettings from end to end: they write a settings.ini beside a made-up
 * executable path, construct the object, which loads the file, change or check its fields, call
 * Save, and compare the bytes on disk. The fixture points XDG_CONFIG_HOME and XDG_DATA_HOME into a
 * temporary folder, so the key file, autostart entries, menu entry and icons land there too. Many
 * tests construct a second TSettings on the same path to prove that a value survives the round
 * trip through the file. The last two tests stand outside the fixture and feed fixed inputs to
 * Exec quoting and to the look-up of a file's device.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <sstream>

#include "TestSupport.h"
#include "config/Platform.h"
#include "config/Secrets.h"
#include "config/Settings.h"

namespace tarvo::config {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

// GoogleTest builds a new fixture object for each test, so each one starts with its own folder and
// no settings.ini. The environment variables belong to the whole process and outlive the test,
// which is why SetUp sets both of them again each time.
class SettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UseConfigDir("config");
    setenv("XDG_DATA_HOME", (dir_.Path() / "data").c_str(), 1);
  }
  // Only the variable changes; the folder itself is not created. A TSettings that already exists
  // is affected as well, because Save looks up the key file's place when it needs it.
  // FailureToMakeTheKeyNamesNoSecret relies on this.
  void UseConfigDir(const std::string& name) {
    setenv("XDG_CONFIG_HOME", (dir_.Path() / name).c_str(), 1);
  }
  // No test creates this file. Only its path matters: the parent folder becomes AppDir and holds
  // settings.ini, and the path itself goes into the Exec line of the desktop entries.
  std::filesystem::path Exe() const { return dir_.Path() / "tarvo-pondrel"; }
  std::filesystem::path Ini() const { return dir_.Path() / "settings.ini"; }
  // The copy's own autostart entry, and the name every copy shared before.
  std::filesystem::path Entry() const { return AutostartEntryPath(Exe()); }
  std::filesystem::path SharedEntry() const {
    return dir_.Path() / "config" / "autostart" / "tarvo-pondrel.desktop";
  }

  TTempDir dir_;
};

TEST_F(SettingsTest, DefaultsWithoutFile) {
  const TSettings s(Exe());
  const std::string appDir = dir_.Path().string() + "/";
  EXPECT_EQ(s.AppDir, appDir);
  EXPECT_EQ(s.DocRoot, appDir + "tarvo");
  EXPECT_EQ(s.ServerPort, 8080);
  EXPECT_EQ(s.SMTPPort, 25);
  EXPECT_EQ(s.MaxUploadMB, 10);
  EXPECT_EQ(s.IPRanges, 0);
  EXPECT_TRUE(s.CheckForUpdates && s.NeverDirect && s.SavePassword && s.PreferUpdate);
  EXPECT_FALSE(s.UseUPnP || s.SMTPActive || s.UseWinFirewall || s.UseZLib || s.AutoStart ||
               s.UseTLS);
  // The four strings are joined so that one comparison covers them: the sum is empty only if each
  // part is empty.
  EXPECT_EQ(s.SMTPHost.get() + s.SMTPUsername.get() + s.SMTPPassword.get() + s.Language.get(), "");
  EXPECT_EQ(s.KeyPassword.get(), "plankwhistlefogs");
  EXPECT_EQ(s.KeyFile.get(), appDir + "default.key");
  EXPECT_EQ(s.CertFile.get(), appDir + "default.crt");
  EXPECT_EQ(s.UpdateServer.get(), TSettings::kDefaultUpdateServer);
  // One worker per 128 MiB of this machine's memory, at least 4 and at most 32.
  const auto memory = static_cast<unsigned long long>(::sysconf(_SC_PHYS_PAGES)) *
                      static_cast<unsigned long long>(::sysconf(_SC_PAGE_SIZE));
  // Shifting right by 27 divides by 2^27 bytes, which is 128 MiB. A machine with 2 GiB gets 16
  // workers; 256 MiB gives 2, raised to 4; 8 GiB gives 64, cut to 32.
  EXPECT_EQ(s.PHPMaxWorkers, static_cast<int>(std::clamp(memory >> 27, 4ull, 32ull)));
  EXPECT_EQ(s.PHPRequestTimeout, 0);
  EXPECT_FALSE(s.SMTPPlainAuth);
  EXPECT_TRUE(s.SMTPTLSVerify);
  EXPECT_FALSE(s.KeepAlive);
}

// The whole text is compared, so a new key, a changed default or another order of sections fails
// here. Keys such as maxworkers, requesttimeout, keepalive or tlsverify are not in the expected
// text: at their defaults they stay out of a file that never had them.
TEST_F(SettingsTest, SaveOfNothingWritesTheKeysInOrder) {
  TSettings s(Exe());
  s.Save();
  std::string text = ReadBytes(Ini());
  // The sealed key password differs at every save.
  const auto sealed = text.find("keypwd=sodium:");
  ASSERT_NE(sealed, std::string::npos) << text;
  // 14 is the length of "keypwd=sodium:", so the replacement starts right behind the prefix and
  // runs up to the line break, leaving "keypwd=sodium:*".
  text.replace(sealed + 14, text.find('\n', sealed) - sealed - 14, "*");
  const std::string appDir = dir_.Path().string() + "/";
  EXPECT_EQ(text,
            "[misc]\nlanguage=\nupdates=1\nupdateserver=update.tarvo-pondrel.org\n"
            "[server]\nupnp=0\nport=8080\nwinfirewall=0\nipranges=0\nzlib=0\ntls=0\n"
            "[smtp]\nhost=\nusername=\npassword=\nneverdirect=1\nactive=0\ninternalport=25\n"
            "[php]\nmaxupload=10\n"
            "[tls]\nsavepwd=1\nkeypwd=sodium:*\nkeyfile=" +
                appDir + "default.key\ncertfile=" + appDir +
                "default.crt\n"
                "[tarvo]\npreferupdate=1\n");
  // Masking the sealed text hid whether it can be opened. A new object has to unseal it with the
  // key file that the Save above made.
  EXPECT_EQ(TSettings(Exe()).KeyPassword.get(), "plankwhistlefogs");
}

// One row of the table below. The strings in savedHas and savedLacks are plain substrings looked
// for anywhere in the saved file, so a short one such as "acme" rules out several keys at once; an
// empty list checks nothing.
struct TEdgeCase {
  const char* name;
  const char* file;
  // The constructor has already loaded the file when this runs. It can change a condition that
  // Load depends on, such as OpenSSLAvailable, before the file is read again.
  std::function<void(TSettings&)> before;  // runs before a second Load
  std::function<void(const TSettings&)> check;
  std::vector<std::string> savedHas, savedLacks;
};

TEST_F(SettingsTest, EdgeCasesOfLoadAndSave) {
  // Each row goes through load, change, load again, check and save. Invalid values split into two
  // kinds: port, updates and maxupload are written back in corrected form, while hand-edited keys
  // such as maxworkers keep the user's text in the file even when the program runs with the
  // default.
  const TEdgeCase cases[] = {
      {"tls set while the TLS libraries are missing",
       "[server]\ntls=1\n",
       [](TSettings& s) { s.OpenSSLAvailable = false; },
       [](const TSettings& s) { EXPECT_FALSE(s.UseTLS); },
       {"tls=0"},
       {"tls=1"}},
      {"tls set with the TLS libraries",
       "[server]\ntls=1\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_TRUE(s.UseTLS); },
       {"tls=1"},
       {}},
      {"savepwd 0 drops keypwd",
       "[tls]\nsavepwd=0\nkeypwd=old\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_EQ(s.KeyPassword.get(), ""); },
       {"savepwd=0"},
       {"keypwd"}},
      {"empty keypwd stays empty",
       "[tls]\nkeypwd=\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_EQ(s.KeyPassword.get(), ""); },
       {},
       {}},
      {"hexadecimal port",
       "[server]\nport=0x1F90\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_EQ(s.ServerPort, 8080); },
       {"port=8080"},
       {}},
      {"port of letters",
       "[server]\nport=abc\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_EQ(s.ServerPort, 8080); },
       {"port=8080"},
       {"abc"}},
      {"updates 2",
       "[misc]\nupdates=2\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_TRUE(s.CheckForUpdates); },
       {"updates=1"},
       {"updates=2"}},
      {"a limit out of range takes the default",
       "[php]\nmaxupload=-1\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_EQ(s.MaxUploadMB, 10); },
       {"maxupload=10"},
       {"maxupload=-1"}},
      {"unknown sections, keys and lines stay",
       "; my notes\n[misc]\nmine=1\n[extra]\nx=y\n",
       [](TSettings&) {},
       [](const TSettings&) {},
       {"; my notes\n[misc]\n", "mine=1\n", "[extra]\nx=y\n"},
       {}},
      {"language name in the Windows code page",
       "[misc]\nlanguage=Fran\xE7"
       "ais\n",
       [](TSettings&) {},
       [](const TSettings& s) {
         // The lone byte E7 is not valid UTF-8, so it is read as the Windows code page's character
         // and becomes the two bytes C3 A7. The literals are split before "ais" because a
         // hexadecimal escape takes in every hex digit that follows, and "a" is one.
         EXPECT_EQ(s.Language.get(),
                   "Fran\xC3\xA7"
                   "ais");
       },
       {"language=Fran\xC3\xA7"
        "ais\n"},
       {}},
      {"PHP pool keys, kept as the user wrote them",
       "[php]\nmaxworkers=0x10\nrequesttimeout=90\n",
       [](TSettings&) {},
       [](const TSettings& s) {
         // 0x10 is read as 16, yet the file keeps the spelling 0x10. The port above is treated
         // differently: 0x1F90 comes back as the decimal 8080.
         EXPECT_EQ(s.PHPMaxWorkers, 16);
         EXPECT_EQ(s.PHPRequestTimeout, 90);
       },
       {"maxworkers=0x10\n", "requesttimeout=90\n"},
       {}},
      {"PHP pool keys that are not numbers",
       "[php]\nmaxworkers=many\nrequesttimeout=never\n",
       [](TSettings&) {},
       [](const TSettings& s) {
         // "many" counts as the default in memory but stays in the file, so saving doesn't wipe
         // out what the user typed. The default depends on the machine's memory and is therefore
         // asked for instead of written as a number.
         EXPECT_EQ(s.PHPMaxWorkers, TSettings::DefaultPHPMaxWorkers());
         EXPECT_EQ(s.PHPRequestTimeout, 0);
       },
       {"maxworkers=many\n"},
       {}},
      {"hand-edited mail switches are read and kept as written",
       "[smtp]\nplainauth=1\ntlsverify=0\n",
       [](TSettings&) {},
       [](const TSettings& s) {
         // Both values are the opposite of their defaults, so the checks can't pass unless the
         // lines were really read.
         EXPECT_TRUE(s.SMTPPlainAuth);
         EXPECT_FALSE(s.SMTPTLSVerify);
       },
       {"plainauth=1\n", "tlsverify=0\n"},
       {}},
      {"keep-alive switch is read and written",
       "[server]\nkeepalive=1\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_TRUE(s.KeepAlive); },
       {"keepalive=1\n"},
       {}},
      {"front controller, deny patterns, outbox bounds",
       "[server]\nfrontcontroller=index.php\ndeny=*.sql, "
       "vendor/\n[smtp]\nretrydays=5\noutboxmb=20\n",
       [](TSettings&) {},
       [](const TSettings& s) {
         EXPECT_EQ(s.FrontController.get(), "index.php");
         EXPECT_EQ(s.DenyPatterns.get(), "*.sql, vendor/");
         EXPECT_EQ(s.SMTPRetryDays, 5);
         EXPECT_EQ(s.OutboxMB, 20);
       },
       {"frontcontroller=index.php\n", "deny=*.sql, vendor/\n", "retrydays=5\n", "outboxmb=20\n"},
       {}},
      {"no front controller and no keep-alive: the keys leave the file",
       "[server]\nfrontcontroller=\nkeepalive=0\n",
       [](TSettings&) {},
       [](const TSettings& s) {
         // For these keys an empty value or 0 means the same as no key at all, so Save removes the
         // line instead of writing an empty one.
         EXPECT_TRUE(s.FrontController.empty());
         EXPECT_FALSE(s.KeepAlive);
       },
       {},
       {"frontcontroller", "keepalive"}},
      {"update server",
       "[misc]\nupdateserver=127.0.0.1:8000\n",
       [](TSettings&) {},
       [](const TSettings& s) { EXPECT_EQ(s.UpdateServer.get(), "127.0.0.1:8000"); },
       {"updateserver=127.0.0.1:8000"},
       {}},
      {"ACME name, contact and directory",
       "[tls]\nacmedomain=www.example.org\nacmeemail=me@example.org\n"
       "acmedirectory=https://acme.example.org/dir\n",
       [](TSettings&) {},
       [](const TSettings& s) {
         EXPECT_EQ(s.AcmeDomain.get(), "www.example.org");
         EXPECT_EQ(s.AcmeEmail.get(), "me@example.org");
         EXPECT_EQ(s.AcmeDirectory.get(), "https://acme.example.org/dir");
       },
       {"acmedomain=www.example.org\n", "acmeemail=me@example.org\n",
        "acmedirectory=https://acme.example.org/dir\n"},
       {}},
      {"ACME off: empty values leave the file",
       "[tls]\nacmedomain=\nacmeemail=\nacmedirectory=\n",
       [](TSettings&) {},
       [](const TSettings&) {},
       {},
       {"acme"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This overwrites what the row before saved, so rows don't depend on each other and can be
    // reordered.
    WriteBytes(Ini(), c.file);
    TSettings s(Exe());
    c.before(s);
    // This second Load must give the same result as the first when nothing changed. In the first
    // row it must also turn off UseTLS, which the constructor may already have set.
    s.Load();
    c.check(s);
    s.Save();
    const std::string saved = ReadBytes(Ini());
    for (const auto& part : c.savedHas) EXPECT_NE(saved.find(part), std::string::npos) << saved;
    for (const auto& part : c.savedLacks) EXPECT_EQ(saved.find(part), std::string::npos) << saved;
  }
}

// Covers the life of a secret: plain text is accepted on load, sealed on the next save, opened
// again with the same user's key, and lost to a user with another key.
TEST_F(SettingsTest, SecretsAreSealedForTheUser) {
  WriteBytes(Ini(), "[smtp]\npassword=hunter2\n[tls]\nkeypwd=tlspass\n");
  TSettings s(Exe());
  EXPECT_EQ(s.SMTPPassword.get(), "hunter2");  // plain text of an older file
  EXPECT_EQ(s.KeyPassword.get(), "tlspass");
  s.Save();

  const std::string saved = ReadBytes(Ini());
  EXPECT_EQ(saved.find("hunter2"), std::string::npos);
  EXPECT_EQ(saved.find("tlspass"), std::string::npos);
  EXPECT_NE(saved.find("password=sodium:"), std::string::npos);
  // The key file lies in the user's configuration folder, not beside settings.ini, so copying the
  // program's folder does not carry the key along.
  const auto key = TSecretBox::DefaultKeyFile();
  EXPECT_EQ(key, dir_.Path() / "config" / "tarvo-pondrel" / "secret.key");
  struct stat st {};
  ASSERT_EQ(stat(key.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and leaves the permissions: read and
  // write for the owner alone, with nothing for group and others. The folder, checked next, also
  // needs the owner's execute bit to be entered.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(key.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const TSettings again(Exe());
  EXPECT_EQ(again.SMTPPassword.get(), "hunter2");
  EXPECT_EQ(again.KeyPassword.get(), "tlspass");

  // Another user has another key: the sealed values read as empty, not as the sealed text.
  UseConfigDir("other-user");
  // The same settings.ini is read again, but under the new configuration folder the key that
  // sealed it can't be found. Loading must still succeed.
  const TSettings other(Exe());
  EXPECT_EQ(other.SMTPPassword.get(), "");
  EXPECT_EQ(other.KeyPassword.get(), "");
}

// LocalAuthorityPassword works on the file directly: it can be called on a const object, stores a
// new secret without a call of Save, and tells through its argument whether it had to make one.
TEST_F(SettingsTest, TheLocalAuthoritysSecretIsMadeOnceAndSealed) {
  WriteBytes(Ini(), "[server]\nport=8081\n");
  const TSettings s(Exe());
  bool made = false;
  const std::string secret = s.LocalAuthorityPassword(made);
  EXPECT_TRUE(made);
  EXPECT_GE(secret.size(), 40u);
  const std::string saved = ReadBytes(Ini());
  EXPECT_NE(saved.find("capwd=sodium:"), std::string::npos) << saved;
  EXPECT_EQ(saved.find(secret), std::string::npos) << saved;
  // Storing the secret rewrites settings.ini, so the lines that were there before must come
  // through unharmed.
  EXPECT_NE(saved.find("port=8081"), std::string::npos) << saved;
  // The second call finds the sealed value and sets the flag back to false, so callers need not
  // reset it themselves.
  EXPECT_EQ(s.LocalAuthorityPassword(made), secret);
  EXPECT_FALSE(made);

  // Another copy has its own.
  TTempDir copy;
  // This copy's settings.ini lies in another folder and holds no capwd yet, though both copies use
  // the same user's key file.
  const TSettings other(copy.Path() / "tarvo-pondrel");
  EXPECT_NE(other.LocalAuthorityPassword(made), secret);
  EXPECT_TRUE(made);

  // A value this program did not seal (such as the default key password) is never taken.
  WriteBytes(Ini(), "[tls]\ncapwd=plankwhistlefogs\n");
  // The object was built long before this file was written, and it already handed out a secret.
  // That a new one is made shows that the call reads the file each time instead of remembering its
  // earlier answer.
  EXPECT_NE(s.LocalAuthorityPassword(made), "plankwhistlefogs");
  EXPECT_TRUE(made);
}

TEST_F(SettingsTest, DamagedSealedValuesReadEmpty) {
  TSecretBox box(TSecretBox::DefaultKeyFile());
  std::string sealed = box.Protect("secret");
  EXPECT_EQ(box.Unprotect(sealed), "secret");
  // Because of this, two sealed texts can't be compared to tell whether the secrets in them are
  // equal; they have to be opened first.
  EXPECT_NE(box.Protect("secret"), sealed);  // a fresh nonce each time
  // Choosing between A and B makes sure the character really changes, whatever the random sealed
  // text holds at that place.
  sealed[sealed.size() - 3] = sealed[sealed.size() - 3] == 'A' ? 'B' : 'A';
  // The four inputs are a sealed value with one character changed, the prefix with nothing behind
  // it, one with characters that can't be decoded, and one long enough to look real that was never
  // sealed with this key. Each gives an empty string, not an exception.
  for (const std::string& stored : {sealed, std::string("sodium:"), std::string("sodium:!!"),
                                    std::string("sodium:") + std::string(100, 'A')})
    EXPECT_EQ(box.Unprotect(stored), "") << stored;
}

TEST_F(SettingsTest, FailureToMakeTheKeyNamesNoSecret) {
  WriteBytes(Ini(), "[misc]\nlanguage=Deutsch\n");
  TSettings s(Exe());
  // XDG_CONFIG_HOME names a file, so the key's folder can't be made.
  WriteBytes(dir_.Path() / "not-a-dir", "");
  // The switch comes after the constructor, so loading is undisturbed and only Save meets the
  // folder it can't create.
  UseConfigDir("not-a-dir");
  s.SMTPPassword = std::string("hunter2");
  try {
    s.Save();
    FAIL() << "Save succeeded";
  } catch (const std::runtime_error& e) {
    const std::string message = e.what();
    EXPECT_EQ(message.find("hunter2"), std::string::npos);
    // The exact text is compared, not just the lack of the password: the message names the key
    // file, since that is what could not be written, and not settings.ini.
    EXPECT_EQ(message, "Unable to write to " +
                           (dir_.Path() / "not-a-dir" / "tarvo-pondrel" / "secret.key").string());
  }
  // Sealing fails before anything reaches settings.ini, so the user keeps the old file whole, not
  // one without the password.
  EXPECT_EQ(ReadBytes(Ini()), "[misc]\nlanguage=Deutsch\n");
}

TEST_F(SettingsTest, FailedWriteLeavesTheOldFile) {
  const std::string old = "[misc]\nlanguage=Deutsch\n";
  // Each way makes the write fail at another point: no new file can be created in the folder, the
  // data can't be written in full, or the target itself is write-protected. The outcome must be
  // the same for all three.
  for (const auto how : {test::TRefusal::ReadOnlyDirectory, test::TRefusal::FileSizeLimit,
                         test::TRefusal::ReadOnlyFile}) {
    WriteBytes(Ini(), old);
    TSettings s(Exe());
    s.KeyPassword = std::string();  // no secret: the key file plays no part here
    // The new language makes the text to be saved differ from the old one, so a partly or wholly
    // replaced file would show up in the comparison below.
    s.Language = std::string("Français");
    const std::string message =
        test::MessageOfRefusedWrite(dir_.Path(), how, [&] { s.Save(); }, Ini());
    EXPECT_EQ(message, "Unable to write to " + Ini().string());
    EXPECT_EQ(ReadBytes(Ini()), old);
    EXPECT_EQ(test::EntriesOf(dir_.Path()), "settings.ini ");  // no temporary file left
  }
}

// A hand-edited port outside 1-65535 would be cut to 16 bits by the listener and logged as
// written; it counts as invalid instead.
TEST_F(SettingsTest, PortsOutsideTheRangeAreInvalid) {
  // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, and 65536 would become 0. Port can
  // use 0 as its mark for "invalid" because 0 is itself outside the accepted range.
  const struct {
    const char* Value;
    int Port;  // 0: the default, with a note
  } cases[] = {
      {"1", 1},        {"65535", 65535}, {"0xFFFF", 65535}, {"70000", 0}, {"65536", 0},
      {"0x10000", 0},  {"0", 0},         {"-25", 0},        {"abc", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Value);
    // The same value goes into both ports, so one file tests both keys, each with its own default.
    WriteBytes(Ini(), std::string("[server]\nport=") + c.Value + "\n[smtp]\ninternalport=" +
                          c.Value + "\n");
    TSettings s(Exe());
    EXPECT_EQ(s.ServerPort, c.Port ? c.Port : 8080);
    EXPECT_EQ(s.SMTPPort, c.Port ? c.Port : 25);
    if (c.Port) {
      EXPECT_TRUE(s.LoadNotes.empty());
      continue;
    }
    // One note for each port, in the order server, then smtp. The arguments hold the line as the
    // user wrote it and the default used instead, for example "[server] port=70000" and "8080".
    ASSERT_EQ(s.LoadNotes.size(), 2u);
    EXPECT_EQ(s.LoadNotes[0].Text, kLogInvalidPort);
    EXPECT_EQ(s.LoadNotes[0].Args,
              (std::vector<std::string>{std::string("[server] port=") + c.Value, "8080"}));
    EXPECT_EQ(s.LoadNotes[1].Args,
              (std::vector<std::string>{std::string("[smtp] internalport=") + c.Value, "25"}));
  }
}

// A hand-edited number past its bound would be used as it stands (a PHP memory limit of
// petabytes, a client filter that admits everyone); it falls back to the default instead.
TEST_F(SettingsTest, NumbersOutsideTheirRangeFallBackToTheDefaultWithANote) {
  // Read fetches the field a row is about, so one loop can serve different members. Most keys
  // appear with a value on the wrong side of a bound, and some also with one that is accepted,
  // such as 100 for maxupload, which shows that the upper bound is included.
  const struct {
    const char* Section;
    const char* Key;
    const char* Value;
    std::function<int(const TSettings&)> Read;
    int Expected;
    const char* Range;  // nullptr: accepted without a note
  } cases[] = {
      {"php", "maxupload", "2147483647", [](auto& s) { return s.MaxUploadMB.load(); }, 10, "1-100"},
      {"php", "maxupload", "0", [](auto& s) { return s.MaxUploadMB.load(); }, 10, "1-100"},
      {"php", "maxupload", "100", [](auto& s) { return s.MaxUploadMB.load(); }, 100, nullptr},
      {"server", "ipranges", "3", [](auto& s) { return s.IPRanges.load(); }, 0, "0-2"},
      {"server", "ipranges", "-1", [](auto& s) { return s.IPRanges.load(); }, 0, "0-2"},
      {"server", "ipranges", "2", [](auto& s) { return s.IPRanges.load(); }, 2, nullptr},
      {"php", "maxworkers", "0", [](auto& s) { return s.PHPMaxWorkers.load(); },
       TSettings::DefaultPHPMaxWorkers(), "1-256"},
      {"php", "maxworkers", "100000", [](auto& s) { return s.PHPMaxWorkers.load(); },
       TSettings::DefaultPHPMaxWorkers(), "1-256"},
      {"php", "requesttimeout", "-5", [](auto& s) { return s.PHPRequestTimeout.load(); }, 0,
       "0-86400"},
      {"php", "requesttimeout", "30", [](auto& s) { return s.PHPRequestTimeout.load(); }, 30,
       nullptr},
      {"smtp", "retrydays", "0", [](auto& s) { return s.SMTPRetryDays.load(); }, 2, "1-365"},
      {"smtp", "outboxmb", "-100", [](auto& s) { return s.OutboxMB.load(); }, 100, "1-1048576"},
      {"smtp", "outboxmb", "x", [](auto& s) { return s.OutboxMB.load(); }, 100, "1-1048576"},
  };
  for (const auto& c : cases) {
    // Built once because it is also the first argument expected in the note: section, key and
    // value in the form "[php] maxupload=0".
    const std::string line = std::string("[") + c.Section + "] " + c.Key + "=" + c.Value;
    SCOPED_TRACE(line);
    WriteBytes(Ini(), std::string("[") + c.Section + "]\n" + c.Key + "=" + c.Value + "\n");
    const TSettings s(Exe());
    EXPECT_EQ(c.Read(s), c.Expected);
    if (!c.Range) {
      EXPECT_TRUE(s.LoadNotes.empty());
      continue;
    }
    ASSERT_EQ(s.LoadNotes.size(), 1u);
    // The same note is used for text that is no number at all, as in outboxmb=x, whereas the ports
    // have a message of their own.
    EXPECT_EQ(s.LoadNotes[0].Text, kLogValueOutOfRange);
    EXPECT_EQ(s.LoadNotes[0].Args,
              (std::vector<std::string>{line, c.Range, std::to_string(c.Expected)}));
  }
}

// Users may keep settings.ini elsewhere and link to it. Save has to change the file at the end of
// the chain and leave the links as they are.
TEST_F(SettingsTest, SaveWritesThroughSymbolicLinks) {
  namespace fs = std::filesystem;
  fs::create_directories(dir_.Path() / "real" / "deeper");
  const struct {
    const char* Name;
    fs::path Link;    // what settings.ini points to
    fs::path Target;  // the file written
  } cases[] = {
      {"relative", "real/settings.ini", dir_.Path() / "real" / "settings.ini"},
      {"absolute", dir_.Path() / "real" / "abs.ini", dir_.Path() / "real" / "abs.ini"},
      {"link to a link", "real/hop.ini", dir_.Path() / "real" / "deeper" / "end.ini"},
  };
  // A relative link is resolved from the folder that holds it. This one lies in "real", so it
  // leads to real/deeper/end.ini, not to a "deeper" folder beside settings.ini.
  fs::create_symlink("deeper/end.ini", dir_.Path() / "real" / "hop.ini");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // This removes the link from the round before, not the file it points to; create_symlink would
    // fail if the name were still taken.
    fs::remove(Ini());
    fs::create_symlink(c.Link, Ini());
    WriteBytes(c.Target, "[misc]\nmine=1\n");
    TSettings s(Exe());
    s.Save();
    // Moving a finished file over settings.ini would turn the link into a plain file and leave the
    // target stale. The two checks after this one show that the target was read (mine=1 is kept)
    // and written (the port is new).
    EXPECT_TRUE(fs::is_symlink(Ini()));
    const std::string saved = ReadBytes(c.Target);
    EXPECT_NE(saved.find("mine=1\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("port=8080\n"), std::string::npos) << saved;
  }
}

// The tick box has no key in settings.ini. The desktop entry is its only store: Load looks for an
// entry that starts this executable, and Save creates or deletes it.
TEST_F(SettingsTest, AutostartEntry) {
  TSettings s(Exe());
  EXPECT_FALSE(s.AutoStart);
  s.AutoStart = true;
  s.Save();
  // Named after the copy's folder, in the user's autostart folder.
  EXPECT_EQ(Entry().parent_path(), dir_.Path() / "config" / "autostart");
  EXPECT_TRUE(std::regex_match(Entry().filename().string(),
                               std::regex("tarvo-pondrel-[0-9a-f]{8}\\.desktop")))
      << Entry();
  const std::string entry = ReadBytes(Entry());
  EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
  // The line breaks on both sides tie the match to a whole line, so neither a longer key ending in
  // "Exec" nor extra arguments would pass.
  EXPECT_NE(entry.find("\nExec=\"" + Exe().string() + "\"\n"), std::string::npos) << entry;
  EXPECT_NE(entry.find("\nComment=Starts Tarvo Pondrel from " + dir_.Path().string() + "\n"),
            std::string::npos)
      << entry;
  EXPECT_TRUE(TSettings(Exe()).AutoStart);

  // An entry of this name that starts something else is not this copy's: unticked, and
  // replaced by ours when the box is ticked.
  WriteBytes(Entry(), "[Desktop Entry]\nExec=/elsewhere\n");
  EXPECT_FALSE(TSettings(Exe()).AutoStart);
  // The object still holds AutoStart = true from above, so this is the save of a ticked box over a
  // foreign entry.
  s.Save();
  EXPECT_EQ(ReadBytes(Entry()), entry);

  s.AutoStart = false;
  s.Save();
  EXPECT_FALSE(std::filesystem::exists(Entry()));
  s.Save();  // a missing entry is no error
  EXPECT_FALSE(TSettings(Exe()).AutoStart);
}

// The desktop entries carry the program's icon, which is installed into the user's icon theme
// from the files beside the executable whenever an entry is written.
TEST_F(SettingsTest, DesktopEntriesAndIcon) {
  const auto data = dir_.Path() / "data";
  const auto menu = data / "applications" / "tarvo-pondrel.desktop";
  const auto shipped = dir_.Path() / "icons" / "hicolor";
  // The content names the size, so an icon installed into the wrong size's folder is noticed.
  for (const char* size : {"16x16", "256x256"}) {
    std::filesystem::create_directories(shipped / size / "apps");
    WriteBytes(shipped / size / "apps" / "tarvo-pondrel.png", std::string("png ") + size);
  }
  // A missing file gives "(none)", which lets one comparison tell apart an icon that is absent,
  // wrong or right.
  const auto installed = [&data](const char* size) {
    const auto file = data / "icons" / "hicolor" / size / "apps" / "tarvo-pondrel.png";
    return std::filesystem::exists(file) ? ReadBytes(file) : std::string("(none)");
  };
  const std::string exec = "\nExec=\"" + Exe().string() + "\"\n";
  const struct {
    const char* name;
    std::string ini;
    bool autostart;
    bool menu;
  } cases[] = {
      {"nothing asked for", "", false, false},
      {"autostart", "", true, false},
      {"menu entry", "[misc]\nmenuentry=1\n", false, true},
      {"both", "[misc]\nmenuentry=1\n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, icons and entries from the row before would still be there, and the rows that
    // expect none would fail.
    std::filesystem::remove_all(data);
    std::filesystem::remove_all(Entry().parent_path());
    WriteBytes(Ini(), c.ini);
    TSettings s(Exe());
    EXPECT_EQ(s.MenuEntry, c.menu);
    s.AutoStart = c.autostart;
    s.Save();
    EXPECT_EQ(std::filesystem::exists(Entry()), c.autostart);
    EXPECT_EQ(std::filesystem::exists(menu), c.menu);
    // Either entry is enough to bring the icon, since both refer to it by name.
    const bool icon = c.autostart || c.menu;
    EXPECT_EQ(installed("16x16"), icon ? "png 16x16" : "(none)");
    EXPECT_EQ(installed("256x256"), icon ? "png 256x256" : "(none)");
    for (const auto& entry : {Entry(), menu}) {
      if (!std::filesystem::exists(entry)) continue;
      const std::string text = ReadBytes(entry);
      EXPECT_NE(text.find(exec), std::string::npos) << text;
      EXPECT_NE(text.find("\nIcon=tarvo-pondrel\n"), std::string::npos) << text;
    }
    if (c.menu) {
      EXPECT_NE(ReadBytes(menu).find("\nCategories=Network;\n"), std::string::npos);
      // Asked for no more: this copy's entry goes, and settings.ini keeps the user's line.
      WriteBytes(Ini(), "[misc]\nmenuentry=0\n");
      TSettings off(Exe());
      off.Save();
      EXPECT_FALSE(std::filesystem::exists(menu));
    }
  }
  // An entry that starts another program is not this copy's to take out.
  const std::string foreign = "[Desktop Entry]\nExec=/elsewhere\n";
  // The last row leaves the applications folder in place and menuentry=0 in settings.ini, so the
  // Save below is one that would remove this copy's own entry. Adding a last row without a menu
  // entry would break this setup.
  WriteBytes(menu, foreign);
  TSettings(Exe()).Save();
  EXPECT_EQ(ReadBytes(menu), foreign);
}

// Two copies of the program for one user: each sees and writes only the entry that starts it.
// Copies made before entries were named per copy shared one name; that entry counts for the
// copy it starts, once: its next save moves it to the copy's own name.
TEST_F(SettingsTest, EachCopyHasItsOwnAutostartEntry) {
  const auto exeA = dir_.Path() / "a" / "tarvo-pondrel";
  const auto exeB = dir_.Path() / "b" / "tarvo-pondrel";
  std::filesystem::create_directories(exeA.parent_path());
  std::filesystem::create_directories(exeB.parent_path());
  ASSERT_NE(AutostartEntryPath(exeA), AutostartEntryPath(exeB));
  enum TShared { None, StartsA, StartsB, Elsewhere };
  const struct {
    TShared shared;     // what the entry of the shared name holds
    bool ownB;          // copy B has an entry of its own
    bool loaded;        // copy A shows the box ticked
    // Indexed by the tick flag: [0] is for false, [1] for true. In the StartsA row both are false,
    // because A takes the shared entry over in either case: it is deleted when unticked and
    // replaced by the entry of A's own name when ticked.
    bool sharedKept[2];  // the shared entry is still there after A saves unticked, ticked
  } cases[] = {
      {None, false, false, {false, false}},
      {None, true, false, {false, false}},
      {StartsA, false, true, {false, false}},
      {StartsB, false, false, {true, true}},
      {StartsB, true, false, {true, true}},
      {Elsewhere, false, false, {true, true}},
  };
  for (const auto& c : cases) {
    for (const bool tick : {false, true}) {
      SCOPED_TRACE(std::to_string(c.shared) + (c.ownB ? " B's own" : "") +
                   (tick ? " ticked" : " unticked"));
      std::filesystem::remove_all(dir_.Path() / "config");
      std::filesystem::create_directories(SharedEntry().parent_path());
      const std::string sharedText = c.shared == StartsA   ? AutostartEntry(exeA)
                                     : c.shared == StartsB ? AutostartEntry(exeB)
                                                           : "[Desktop Entry]\nExec=/elsewhere\n";
      if (c.shared != None) WriteBytes(SharedEntry(), sharedText);
      if (c.ownB) WriteBytes(AutostartEntryPath(exeB), AutostartEntry(exeB));

      TSettings a(exeA);
      EXPECT_EQ(a.AutoStart, c.loaded);
      a.AutoStart = tick;
      a.Save();
      EXPECT_EQ(std::filesystem::exists(AutostartEntryPath(exeA)), tick);
      if (tick) {
        EXPECT_EQ(ReadBytes(AutostartEntryPath(exeA)), AutostartEntry(exeA));
      }
      EXPECT_EQ(std::filesystem::exists(SharedEntry()), c.sharedKept[tick]);
      if (c.sharedKept[tick]) {
        EXPECT_EQ(ReadBytes(SharedEntry()), sharedText);
      }
      // The other copy's entry is left as it was, and B still sees its own choice.
      EXPECT_EQ(std::filesystem::exists(AutostartEntryPath(exeB)), c.ownB);
      // Asked after A has saved: B counts as ticked through its own entry or through a shared one
      // that starts it, so A's save must have disturbed neither.
      EXPECT_EQ(TSettings(exeB).AutoStart, c.ownB || c.shared == StartsB);
      EXPECT_EQ(TSettings(exeA).AutoStart, tick);
    }
  }
}

// On a removable drive, Load reports autostart as off and Save neither deletes nor creates an
// entry. Both directions are tried, since an unticked save would normally delete the entry and a
// ticked one would write it.
TEST_F(SettingsTest, RemovableDriveLeavesAutostartAlone) {
  std::filesystem::create_directories(Entry().parent_path());
  const std::string own = AutostartEntry(Exe());
  WriteBytes(Entry(), own);
  TSettings s(Exe());
  EXPECT_TRUE(s.AutoStart);
  // The flag is set by hand, so the outcome does not depend on where the temporary folder lies.
  // Load has to run again for it to take effect.
  s.OnRemovableDrive = true;
  s.Load();
  EXPECT_FALSE(s.AutoStart);
  s.Save();
  EXPECT_EQ(ReadBytes(Entry()), own);
  s.AutoStart = true;
  std::filesystem::remove(Entry());
  s.Save();
  EXPECT_FALSE(std::filesystem::exists(Entry()));
}

TEST(AutostartTest, ExecArgumentQuoting) {
  // Two layers of escaping meet here. Inside the quotes a backslash goes before $, backquote,
  // double quote and backslash; then the desktop entry's string rules double each backslash. So $
  // becomes \\$, and one backslash becomes two and then four. A line break needs only the second
  // layer and becomes \n, and % is doubled because a single one starts a field code.
  const struct {
    const char* path;
    const char* exec;
  } cases[] = {
      {"/opt/tarvo/tarvo-pondrel", R"("/opt/tarvo/tarvo-pondrel")"},
      {"/home/a b/tarvo", R"("/home/a b/tarvo")"},
      {"/x/$HOME`id`", R"("/x/\\$HOME\\`id\\`")"},
      {"/x/a\"b", R"("/x/a\\"b")"},
      {"/x/back\\slash", R"("/x/back\\\\slash")"},
      {"/x/100%u", R"("/x/100%%u")"},
      {"/x/new\nline", R"("/x/new\nline")"},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteExecArgument(c.path), c.exec) << c.path;
}

// A fake /proc/self/mountinfo and /sys with a fixed disk, a USB stick and a removable disk.
TEST(RemovableDeviceTest, FollowsTheMountOfTheFile) {
  TTempDir dir;
  const auto sys = dir.Path() / "sys";
  // Builds what the kernel shows for a partition: its folder below devices, and a link in
  // dev/block named after its major and minor number. The "removable" file goes into the parent
  // folder, because it belongs to the whole disk (sda) and not to the partition (sda1).
  const auto mkdev = [&](const std::string& majorMinor, const std::string& devicePath,
                         const char* removable) {
    const auto device = sys / "devices" / devicePath;
    std::filesystem::create_directories(device);
    if (removable) WriteBytes(device.parent_path() / "removable", removable);
    std::filesystem::create_directories(sys / "dev" / "block");
    std::filesystem::create_symlink(device, sys / "dev" / "block" / majorMinor);
  };
  mkdev("8:1", "pci0000:00/ata1/block/sda/sda1", "0\n");
  // This device says 0 in "removable" and is known only by the usb part of its path; the next one
  // is on ata and known only by its 1. Either sign has to be enough.
  mkdev("8:17", "pci0000:00/usb1/1-1/block/sdb/sdb1", "0\n");
  mkdev("8:33", "pci0000:00/ata2/block/sdc/sdc1", "1\n");
  const auto mountInfo = dir.Path() / "mountinfo";
  // In each line the third field is the device number and the fifth the mount point, where \040 is
  // the octal form of a space. Device 0:40 has no entry in the fake /sys. The mount at /media/dis
  // is there because its name is a prefix of /media/disk as text but not as a path.
  WriteBytes(mountInfo,
             "22 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw\n"
             "30 22 8:17 / /media/my\\040stick rw - vfat /dev/sdb1 rw\n"
             "31 22 8:33 / /media/disk rw - ext4 /dev/sdc1 rw\n"
             "32 31 0:40 / /media/disk/tmp rw - tmpfs tmpfs rw\n"
             "33 22 8:1 / /media/dis rw - ext4 /dev/sda1 rw\n");
  const struct {
    const char* file;
    bool removable;
  } cases[] = {
      {"/opt/tarvo/tarvo-pondrel", false},
      {"/media/my stick/tarvo-pondrel", true},  // a USB stick that calls itself fixed
      {"/media/disk/tarvo/tarvo-pondrel", true},
      {"/media/disk/tmp/tarvo-pondrel", false},  // unknown device: false
      {"/media/diskette/tarvo-pondrel", false},  // "/media/disk" is not above it
  };
  // The deepest mount above the file decides, compared by whole path parts.
  // /media/disk/tmp/tarvo-pondrel belongs to the tmpfs and not to the removable disk around it,
  // while /media/diskette/tarvo-pondrel matches neither /media/disk nor /media/dis and falls back
  // to the fixed disk at /.
  for (const auto& c : cases)
    EXPECT_EQ(IsOnRemovableDevice(c.file, mountInfo, sys), c.removable) << c.file;
  // An unreadable mount table counts as "not removable" and raises no error.
  EXPECT_FALSE(IsOnRemovableDevice("/opt/x", dir.Path() / "missing", sys));
}

}  // namespace
}  // namespace tarvo::config
