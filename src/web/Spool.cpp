/*
 * Keeps a byte sequence in a string until it outgrows the threshold, then in a nameless temporary
 * file. While file_ is empty the bytes are in memory_; once it is set, memory_ stays empty and new
 * bytes go straight to the file. size_ counts the bytes in both states, so readers take their
 * bounds from it and not from the file.
 */
#include "web/Spool.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace tarvo::web {
namespace {

[[noreturn]] void ThrowFileError(const std::string& what) {
  throw std::system_error(errno, std::system_category(), what);
}

// A write may take just part of the data, so the loop goes on from where it stopped; a signal
// before the first byte (EINTR) is simply retried.
void WriteAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowFileError("Cannot write a temporary file");
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

}  // namespace

config::TUniqueFd OpenPrivateTempFile() {
  std::error_code error;
  std::string folder = std::filesystem::temp_directory_path(error).string();
  if (error) folder = "/tmp";
  // O_TMPFILE: an inode without a name, visible to nobody (open(2)).
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return config::TUniqueFd(fd);
  // File systems without it: mkostemp makes the file with mode 0600; its name goes at once.
  std::string name = folder + "/tarvo-body-XXXXXX";
  fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) ThrowFileError("Cannot create a temporary file in " + folder);
  ::unlink(name.c_str());
  return config::TUniqueFd(fd);
}

TSpool::TSpool(const TSpool& other)
    : memory_(other.memory_), size_(other.size_), threshold_(other.threshold_) {
  if (other.file_) {
    // The duplicate shares one file offset with the original, while each spool counts its own
    // size_.
    file_.Reset(::fcntl(other.file_.Get(), F_DUPFD_CLOEXEC, 0));
    if (!file_) ThrowFileError("Cannot share a temporary file");
  }
}

TSpool& TSpool::operator=(const TSpool& other) {
  // The copy is made in full first, so a failed duplication throws before this spool has changed.
  if (this != &other) *this = TSpool(other);
  return *this;
}

TSpool& TSpool::operator=(std::string text) {
  file_.Reset();
  memory_ = std::move(text);
  size_ = memory_.size();
  return *this;
}

void TSpool::append(const char* data, std::size_t size) {
  if (!file_ && memory_.size() + size > threshold_) Spill();
  if (file_)
    WriteAll(file_.Get(), data, size);
  else
    memory_.append(data, size);
  size_ += size;
}

void TSpool::Spill() {
  if (file_) return;
  config::TUniqueFd file = OpenPrivateTempFile();
  // Leaves the file offset behind the last byte, where the next append continues. file_ is set
  // only afterwards, so a failed write leaves the bytes in memory.
  WriteAll(file.Get(), memory_.data(), memory_.size());
  file_ = std::move(file);
  std::string().swap(memory_);  // gives the memory back
}

std::size_t TSpool::ReadAt(uint64_t offset, char* to, std::size_t size) const {
  if (offset >= size_) return 0;
  // With 10 bytes held, asking for 8 at offset 6 gives 4.
  size = static_cast<std::size_t>(std::min<uint64_t>(size, size_ - offset));
  if (!file_) {
    memory_.copy(to, size, static_cast<std::size_t>(offset));
    return size;
  }
  for (;;) {
    const ssize_t n = ::pread(file_.Get(), to, size, static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) ThrowFileError("Cannot read a temporary file");
  }
}

std::string TSpool::Text() const {
  if (!file_) return memory_;
  std::string text(size_, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const std::size_t n = ReadAt(done, text.data() + done, text.size() - done);
    // The file ended before size_ was reached; the text is cut to what was read.
    if (n == 0) break;
    done += n;
  }
  text.resize(done);
  return text;
}

config::TUniqueFd TSpool::TakeFile() {
  memory_.clear();
  size_ = 0;
  return std::move(file_);
}

std::string TSpool::TakeMemory() {
  size_ = 0;
  return std::move(memory_);
}

}  // namespace tarvo::web
