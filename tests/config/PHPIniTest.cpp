#include <gtest/gtest.h>

#include "TestSupport.h"
#include "config/PHPIni.h"

namespace tarvo::config {
namespace {

using test::ReadBytes;
using test::TTempDir;
using test::WriteBytes;

class PHPIniTest : public ::testing::Test {
 protected:
  std::filesystem::path Path() const { return dir_.Path() / "php.ini"; }
  TTempDir dir_;
};

// Each case: php.ini before, and after the start-up calls with MaxUploadMB 10, SMTPPort 2525.
TEST_F(PHPIniTest, ReplacesActiveLinesOfTheKeys) {
  const struct {
    const char* name;
    std::string before;
    std::string after;
  } cases[] = {
      {"spaces around =", "upload_max_filesize = 2M\n", "upload_max_filesize=10M\r\n"},
      {"indentation, tab and trailing comment", "  upload_max_filesize\t= 2M ; per file\n",
       "upload_max_filesize=10M\r\n"},
      {"every active line, in any section", "[mail function]\nsmtp_port=25\n[x]\nsmtp_port =1\n",
       "[mail function]\r\nsmtp_port=2525\r\n[x]\r\nsmtp_port=2525\r\n"},
      {"comments stay", "; memory_limit = 128M\n  ;post_max_size=8M\n",
       "; memory_limit = 128M\r\n  ;post_max_size=8M\r\n"},
      {"longer key, other case, no = after the name",
       "smtp_port_extra=1\nSMTP_PORT=25\nsmtp_port\nsmtp_port x=1\n",
       "smtp_port_extra=1\r\nSMTP_PORT=25\r\nsmtp_port\r\nsmtp_port x=1\r\n"},
      {"missing keys are not added", "[PHP]\nengine=On", "[PHP]\r\nengine=On\r\n"},
      {"CR, CR LF and LF line ends become CR LF", "a=1\rb=2\r\nc=3\n\n",
       "a=1\r\nb=2\r\nc=3\r\n\r\n"},
      {"8-bit bytes stay", "; caf\xE9\npost_max_size=8M ; \xFF\n",
       "; caf\xE9\r\npost_max_size=10M\r\n"},
      {"a NUL ends the text", std::string("post_max_size=1M\n\0memory_limit=1M\n", 34),
       "post_max_size=10M\r\n"},
      {"the mail engine's path follows the SMTP port", "sendmail_path = /usr/sbin/sendmail -t\n",
       "sendmail_path=/opt/tarvo/send -t -i\r\n"},
      {"empty file", "", ""},
  };
  for (const auto& c : cases) {
    WriteBytes(Path(), c.before);
    {
      TPHPIni ini(Path());
      SetMailKeys(ini, 2525, "/opt/tarvo/send -t -i");
      SetSizeKeys(ini, 10);
      ini.SaveFile();
      EXPECT_EQ(ReadBytes(Path()), c.after) << c.name;
      WriteBytes(Path(), "; changed by hand\nupload_max_filesize = 1M");
    }
    // The destructor writes once more: the file as it is now, with the program's keys set.
    EXPECT_EQ(ReadBytes(Path()), "; changed by hand\r\nupload_max_filesize=10M\r\n") << c.name;
  }
}

// memory_limit: at least 128M and above post_max_size (twice the upload limit plus 64M); a
// value that already is stays as the user wrote it, comment and spacing included.
TEST_F(PHPIniTest, MemoryLimitStaysAboveThePostSize) {
  const struct {
    int uploadMB;
    const char* before;
    const char* after;
  } cases[] = {
      {10, "memory_limit=10M", "memory_limit=128M"},
      {10, "memory_limit = 64M ; small", "memory_limit=128M"},
      {10, "memory_limit=128M", "memory_limit=128M"},
      {10, "  memory_limit\t= 256M ; mine", "  memory_limit\t= 256M ; mine"},
      {10, "memory_limit = -1", "memory_limit = -1"},
      {10, "memory_limit = \"1G\"", "memory_limit = \"1G\""},
      {10, "memory_limit = 134217728", "memory_limit = 134217728"},
      {10, "memory_limit = 131072K", "memory_limit = 131072K"},
      {10, "memory_limit = 131071K", "memory_limit=128M"},
      {10, "memory_limit = lots", "memory_limit=128M"},
      {10, "memory_limit =", "memory_limit=128M"},
      {100, "memory_limit=128M", "memory_limit=264M"},
      {100, "memory_limit=512M", "memory_limit=512M"},
      {1024, "memory_limit = 2G", "memory_limit=2112M"},
      {10, "; memory_limit = 1M", "; memory_limit = 1M"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    WriteBytes(Path(), std::string(c.before) + "\npost_max_size=8M\n");
    TPHPIni ini(Path());
    SetSizeKeys(ini, c.uploadMB);
    EXPECT_EQ(ini.Lines(), (std::vector<std::string>{
                               c.after, "post_max_size=" + std::to_string(c.uploadMB) + "M"}));
  }
}

TEST_F(PHPIniTest, EmptySendmailPathLeavesTheLine) {
  WriteBytes(Path(), "sendmail_path=/bin/true\n");
  TPHPIni ini(Path());
  SetMailKeys(ini, 25, "");
  EXPECT_EQ(ini.Lines(), std::vector<std::string>{"sendmail_path=/bin/true"});
}

TEST_F(PHPIniTest, MissingFileCannotBeOpened) {
  try {
    TPHPIni ini(Path());
    FAIL() << "opened a missing file";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + Path().string() + "\". No such file or directory");
  }
}

TEST_F(PHPIniTest, FailedWriteLeavesTheOldFile) {
  const std::string old = "memory_limit=128M\r\n";
  for (const auto how : {test::TRefusal::ReadOnlyDirectory, test::TRefusal::FileSizeLimit,
                         test::TRefusal::ReadOnlyFile}) {
    WriteBytes(Path(), old);
    // The editor is made in the child too: its destructor writes again after the failed
    // SaveFile, and must not throw while the exception is on its way out.
    const std::string message = test::MessageOfRefusedWrite(dir_.Path(), how, [&] {
      TPHPIni ini(Path());
      SetSizeKeys(ini, 1024);
      ini.SaveFile();
    }, Path());
    const std::string prefix = "Cannot create file \"" + Path().string() + "\". ";
    EXPECT_EQ(message.substr(0, prefix.size()), prefix) << message;
    EXPECT_GT(message.size(), prefix.size()) << "the system's reason is missing";
    EXPECT_EQ(ReadBytes(Path()), old);
    EXPECT_EQ(test::EntriesOf(dir_.Path()), "php.ini ");
  }
}

// The user mends the file while the program runs (the faulty entry it named, say): the next
// write keeps the mended lines and sets the program's keys on them again.
TEST_F(PHPIniTest, WhatWasMendedByHandMeanwhileStays) {
  WriteBytes(Path(),
             "date.timezone = \"Europe/Berlin\nupload_max_filesize = 2M\nmemory_limit=1G\n");
  TPHPIni ini(Path());
  SetSizeKeys(ini, 10);
  SetMailKeys(ini, 2525, "");
  ini.SaveFile();
  EXPECT_EQ(ReadBytes(Path()),
            "date.timezone = \"Europe/Berlin\r\nupload_max_filesize=10M\r\nmemory_limit=1G\r\n");
  WriteBytes(Path(),
             "date.timezone = \"Europe/Berlin\"\nupload_max_filesize = 2M\nmemory_limit=64M\n"
             "smtp_port = 25\n");
  SetSizeKeys(ini, 20);
  ini.SaveFile();
  EXPECT_EQ(ReadBytes(Path()),
            "date.timezone = \"Europe/Berlin\"\r\nupload_max_filesize=20M\r\nmemory_limit=128M\r\n"
            "smtp_port=2525\r\n");
  // A file gone meanwhile is written again from the lines held.
  std::filesystem::remove(Path());
  ini.SaveFile();
  EXPECT_EQ(ReadBytes(Path()),
            "date.timezone = \"Europe/Berlin\"\r\nupload_max_filesize=20M\r\nmemory_limit=128M\r\n"
            "smtp_port=2525\r\n");
}

TEST_F(PHPIniTest, SaveWritesThroughASymbolicLink) {
  std::filesystem::create_directory(dir_.Path() / "etc");
  const auto target = dir_.Path() / "etc" / "php.ini";
  WriteBytes(target, "post_max_size=8M\n");
  std::filesystem::create_symlink("etc/php.ini", Path());
  TPHPIni ini(Path());
  SetSizeKeys(ini, 10);
  ini.SaveFile();
  EXPECT_TRUE(std::filesystem::is_symlink(Path()));
  EXPECT_EQ(ReadBytes(target), "post_max_size=10M\r\n");
}

}  // namespace
}  // namespace tarvo::config
