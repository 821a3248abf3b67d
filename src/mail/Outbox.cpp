/*
 * Turns a message and its envelope into one text file and back, and moves such files between the
 * waiting folder and its failed sub-folder. New, updated and given-up messages go through
 * FormatOutboxFile into WriteFile. Waiting parses only the envelopes and hands out entries whose
 * Id is the file name, by which the other methods find the file again. The folder is the only list
 * of messages, so a restart has nothing to rebuild. Writers hold the mutex; file contents are read
 * without it.
 */
#include "mail/Outbox.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "config/UniqueFd.h"

namespace tarvo::mail {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMagic = "tarvo-outbox 1";
constexpr const char* kSuffix = ".mail";
constexpr const char* kTempPrefix = ".tmp-";

// Reads errno, so a caller that cleans up after the failed call has to put errno back first.
[[noreturn]] void Fail(const std::string& what, const fs::path& path) {
  throw std::runtime_error("outbox: " + what + " " + path.string() + ": " + std::strerror(errno));
}

// The folder's entry for a renamed or removed file reaches the disk only with the folder.
void SyncFolder(const fs::path& dir) {
  config::TUniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.Get() < 0 || ::fsync(fd.Get()) != 0) Fail("cannot sync", dir);
}

void MakePrivateFolder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) Fail("cannot create", dir);
  // mkdir's mode is narrowed by the umask and does nothing for a folder that already exists, so
  // the mode is set again here.
  if (::chmod(dir.c_str(), 0700) != 0) Fail("cannot restrict", dir);
}

// A header line ends at a line break and the header at an empty line, so a break inside an address
// or error text would start a new key or end the envelope early.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; }, ' ');
  return text;
}

// Drops the fraction: an entry due at 10.9 s is read back as due at 10 s.
long long Seconds(TWallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// A temporary file carries the suffix too, as in ".tmp-x.mail", so the prefix has to be ruled out
// as well.
bool IsMessageFile(const fs::directory_entry& e) {
  const std::string name = e.path().filename().string();
  return e.is_regular_file() && name.rfind(kTempPrefix, 0) != 0 && name.size() > 5 &&
         name.compare(name.size() - 5, 5, kSuffix) == 0;
}

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read", path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::string FormatOutboxFile(const TOutboxEntry& entry, const std::string& data) {
  std::string text = std::string(kMagic) + "\n";
  text += "sender " + OneLine(entry.Sender) + "\n";
  for (const auto& r : entry.Recipients) text += "rcpt " + OneLine(r) + "\n";
  text += "attempts " + std::to_string(entry.Attempts) + "\n";
  text += "queued " + std::to_string(Seconds(entry.Queued)) + "\n";
  text += "next " + std::to_string(Seconds(entry.NextAttempt)) + "\n";
  text += "error " + OneLine(entry.LastError) + "\n\n";
  return text + data;
}

TOutboxEntry ParseOutboxFile(const std::string& text, std::string* data) {
  // The first empty line ends the header; later ones belong to the message.
  const std::size_t end = text.find("\n\n");
  if (text.rfind(std::string(kMagic) + "\n", 0) != 0 || end == std::string::npos)
    throw std::runtime_error("not an outbox file");
  TOutboxEntry entry;
  std::istringstream lines(text.substr(0, end + 1));
  std::string line;
  std::getline(lines, line);
  // An empty sender is accepted, so a flag records that the line was there.
  bool sender = false;
  while (std::getline(lines, line)) {
    const std::size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    // std::stoi and std::stoll throw invalid_argument or out_of_range, both logic_errors; they
    // become the runtime_error by which Waiting sets a file aside. Unknown keys are passed over.
    try {
      if (key == "sender") {
        entry.Sender = value;
        sender = true;
      } else if (key == "rcpt") {
        entry.Recipients.push_back(value);
      } else if (key == "attempts") {
        entry.Attempts = std::stoi(value);
      } else if (key == "queued") {
        entry.Queued = TWallClock::time_point(std::chrono::seconds(std::stoll(value)));
      } else if (key == "next") {
        entry.NextAttempt = TWallClock::time_point(std::chrono::seconds(std::stoll(value)));
      } else if (key == "error") {
        entry.LastError = value;
      }
    } catch (const std::logic_error&) {
      throw std::runtime_error("bad value of " + key + " in an outbox file");
    }
  }
  if (!sender || entry.Recipients.empty()) throw std::runtime_error("outbox file without envelope");
  if (data) *data = text.substr(end + 2);
  return entry;
}

TOutbox::TOutbox(fs::path folder, std::uint64_t maxBytes)
    : folder_(std::move(folder)), maxBytes_(maxBytes) {
  // mkdir makes a single level, so the outer folder has to come first.
  MakePrivateFolder(folder_);
  MakePrivateFolder(folder_ / kFailedFolder);
  std::error_code ec;
  // A file still under its temporary name was never renamed into place, so no Add returned for it.
  for (const auto& e : fs::directory_iterator(folder_, ec))
    if (e.path().filename().string().rfind(kTempPrefix, 0) == 0) fs::remove(e.path(), ec);
}

void TOutbox::WriteFile(const fs::path& dir, const std::string& name,
                        const std::string& content) const {
  const fs::path temp = dir / (kTempPrefix + name);
  {
    // A leftover of the same name is emptied and reused; a symbolic link in its place makes open
    // fail.
    config::TUniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.Get() < 0) Fail("cannot create", temp);
    // write may take only part: if 4096 of 10000 bytes went, the next call starts at byte 4096.
    for (std::size_t done = 0; done < content.size();) {
      const ssize_t n = ::write(fd.Get(), content.data() + done, content.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // unlink may change errno, and Fail has to report the first error.
        const int error = errno;
        ::unlink(temp.c_str());
        errno = error;
        Fail("cannot write", temp);
      }
      done += static_cast<std::size_t>(n);
    }
    // Synced before the rename, or a crash could leave the final name on a file whose data never
    // reached the disk.
    if (::fsync(fd.Get()) != 0 || fd.Close() != 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      errno = error;
      Fail("cannot sync", temp);
    }
  }
  if (::rename(temp.c_str(), (dir / name).c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    errno = error;
    Fail("cannot rename", temp);
  }
  SyncFolder(dir);
}

std::uint64_t TOutbox::StoredBytes() const {
  std::uint64_t total = 0;
  for (const fs::path& dir : {folder_, folder_ / kFailedFolder}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec))
      if (IsMessageFile(e)) total += e.file_size(ec);
  }
  return total;
}

std::size_t TOutbox::PruneFailed(TWallClock::time_point before) {
  std::lock_guard lock(mutex_);
  std::size_t removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_ / kFailedFolder, ec)) {
    if (!IsMessageFile(e)) continue;
    std::error_code timeError;
    const auto written = fs::last_write_time(e.path(), timeError);
    if (timeError) continue;
    // The two clocks may count from different epochs, so the file's time is converted before it is
    // compared. A file written exactly at the limit stays.
    const auto givenUp = std::chrono::file_clock::to_sys(written);
    if (givenUp < before && fs::remove(e.path(), timeError)) ++removed;
  }
  return removed;
}

void TOutbox::Add(TOutboxEntry& entry, const std::string& data) {
  std::lock_guard lock(mutex_);
  const std::string content = FormatOutboxFile(entry, data);
  // The envelope counts too, and reaching the bound exactly is allowed: 900 stored and 100 new fit
  // into 1000.
  if (StoredBytes() + content.size() > maxBytes_)
    throw EOutboxFull("the outbox is full (" + std::to_string(maxBytes_ / (1024 * 1024)) + " MB)");
  // Names sort in the order the messages came: milliseconds, then a counter of this run.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(TWallClock::now().time_since_epoch())
          .count();
  char name[64];
  // For example "001700000000000-4321-000001.mail": the zero padding makes text order equal number
  // order, and the process id keeps two processes apart within one millisecond.
  std::snprintf(name, sizeof name, "%015lld-%d-%06u%s", static_cast<long long>(ms),
                static_cast<int>(::getpid()), ++counter_ % 1000000, kSuffix);
  WriteFile(folder_, name, content);
  // Set only after the write, so a failed Add leaves the entry's Id as it was.
  entry.Id = name;
}

// Skips the size bound, so a full outbox does not stop a retry from being recorded; the rename
// replaces the old file in one step.
void TOutbox::Update(const TOutboxEntry& entry, const std::string& data) {
  std::lock_guard lock(mutex_);
  WriteFile(folder_, entry.Id, FormatOutboxFile(entry, data));
}

void TOutbox::Remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  const fs::path path = folder_ / id;
  // A file that is already gone counts as removed.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("cannot remove", path);
  SyncFolder(folder_);
}

void TOutbox::GiveUp(const TOutboxEntry& entry, const std::string& data) {
  std::lock_guard lock(mutex_);
  // The failed copy is complete on disk before the waiting one goes: a crash in between
  // leaves the message in both places, never in neither.
  WriteFile(folder_ / kFailedFolder, entry.Id, FormatOutboxFile(entry, data));
  // After a crash before this point the message is still waiting; giving it up again overwrites
  // the failed copy of the same name.
  const fs::path path = folder_ / entry.Id;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) Fail("cannot remove", path);
  SyncFolder(folder_);
}

std::vector<TOutboxEntry> TOutbox::Waiting() {
  std::vector<fs::path> files;
  {
    std::lock_guard lock(mutex_);
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder_, ec))
      if (IsMessageFile(e)) files.push_back(e.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<TOutboxEntry> entries;
  for (const auto& path : files) {
    // Only the envelope is read here: the header ends at the first empty line.
    std::ifstream in(path, std::ios::binary);
    std::string head, line;
    while (std::getline(in, line) && !line.empty() && head.size() < (1u << 20)) head += line + "\n";
    try {
      // The loop swallowed the empty line that ends the header; the added line break restores it
      // for the parser.
      TOutboxEntry entry = ParseOutboxFile(head + "\n", nullptr);
      entry.Id = path.filename().string();
      entries.push_back(std::move(entry));
    } catch (const std::runtime_error&) {
      if (!in && !fs::exists(path)) continue;  // removed meanwhile
      std::error_code ec;
      fs::rename(path, folder_ / kFailedFolder / path.filename(), ec);
    }
  }
  return entries;
}

// Judges by name and file type alone, so an unreadable file counts until Waiting moves it.
std::size_t TOutbox::Count() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder_, ec))
    if (IsMessageFile(e)) ++n;
  return n;
}

// Needs no lock: an update renames a new file into place, so an open one keeps its old content
// whole.
std::string TOutbox::Data(const std::string& id) {
  std::string data;
  ParseOutboxFile(ReadAll(folder_ / id), &data);
  return data;
}

}  // namespace tarvo::mail
