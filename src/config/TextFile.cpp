#include "config/TextFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/UniqueFd.h"

namespace tarvo::config {
namespace {

std::error_code LastError() { return {errno, std::generic_category()}; }

std::error_code WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return LastError();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes a complete temporary file beside path and hands it to commit (rename or link).
template <typename Commit>
std::error_code WriteBeside(const std::filesystem::path& path, std::string_view bytes, mode_t mode,
                            Commit commit) {
  std::string temp = path.string() + ".XXXXXX";
  TUniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.Get() < 0) return LastError();
  std::error_code ec;
  if (::fchmod(fd.Get(), mode) != 0) ec = LastError();
  if (!ec) ec = WriteAll(fd.Get(), bytes);
  if (!ec && ::fsync(fd.Get()) != 0) ec = LastError();
  if (fd.Close() != 0 && !ec) ec = LastError();
  if (!ec && commit(temp.c_str(), path.c_str()) != 0) ec = LastError();
  // After a rename the temporary name is gone; after a link or a failure it is removed here.
  ::unlink(temp.c_str());
  return ec;
}

// The file a path names after following symbolic links (a link to a link, a relative target),
// so that a write replaces the target and leaves the link in place. A path that is no link is
// itself; a target that does not exist yet is where the new file goes.
std::filesystem::path LinkTarget(const std::filesystem::path& path, std::error_code& ec) {
  constexpr int kMaxLinks = 40;  // as the kernel's own limit (ELOOP)
  std::filesystem::path p = path;
  for (int i = 0; i < kMaxLinks; ++i) {
    const auto status = std::filesystem::symlink_status(p, ec);
    if (ec == std::errc::no_such_file_or_directory) ec.clear();
    if (ec || status.type() != std::filesystem::file_type::symlink) return p;
    const auto next = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
  return p;
}

}  // namespace

std::string ReadWholeFile(const std::filesystem::path& path, std::size_t maxBytes,
                          std::error_code& ec) {
  ec.clear();
  // O_NONBLOCK: opening a FIFO must not wait for a writer.
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.Get() < 0) {
    ec = LastError();
    return {};
  }
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0) {
    ec = LastError();
    return {};
  }
  if (S_ISDIR(st.st_mode)) {
    ec = std::make_error_code(std::errc::is_a_directory);
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    ec = std::make_error_code(std::errc::invalid_argument);
    return {};
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = LastError();
      return {};
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      ec = std::make_error_code(std::errc::file_too_large);
      return {};
    }
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
}

std::error_code WriteFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                mode_t newFileMode) {
  std::error_code ec;
  const std::filesystem::path target = LinkTarget(path, ec);
  if (ec) return ec;
  struct stat st {};
  const bool exists = ::stat(target.c_str(), &st) == 0;
  // A file the user may not write keeps its content, although the folder would let a new
  // file take its place.
  if (exists && ::access(target.c_str(), W_OK) != 0) return LastError();
  const mode_t mode = exists ? (st.st_mode & 07777) : newFileMode;
  return WriteBeside(target, bytes, mode, ::rename);
}

std::error_code CreateFileAtomic(const std::filesystem::path& path, std::string_view bytes,
                                 mode_t mode) {
  // link() fails with EEXIST instead of replacing, and the name appears with its whole content.
  return WriteBeside(path, bytes, mode, ::link);
}

std::vector<std::string> SplitLines(std::string_view text) {
  text = text.substr(0, text.find('\0'));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\r' && text[i] != '\n') continue;
    lines.emplace_back(text.substr(start, i - start));
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::string_view TrimLeftBlanks(std::string_view text) {
  while (!text.empty() && IsBlankOrControl(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  text = TrimLeftBlanks(text);
  while (!text.empty() && IsBlankOrControl(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace tarvo::config
