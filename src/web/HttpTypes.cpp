/*
 * Looks up header fields, fills in a response for a file or a streamed body, and derives the
 * server name. ServeFile only opens the file and records it; the bytes are sent later through the
 * shared handle, whose last owner closes the descriptor. For streaming, WriteHeader must succeed
 * before WriteContent, and both pass the work to Connection.
 */
#include "web/HttpTypes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "config/AsciiCase.h"
#include "web/MimeTypes.h"

namespace tarvo::web {

using config::EqualsIgnoringCase;

std::string THeaderList::Values(std::string_view name) const {
  for (const auto& [n, v] : items_)
    if (EqualsIgnoringCase(n, name)) return v;
  return {};
}

bool THeaderList::Has(std::string_view name) const {
  return std::any_of(items_.begin(), items_.end(),
                     [&](const auto& item) { return EqualsIgnoringCase(item.first, name); });
}

void THeaderList::Remove(std::string_view name) {
  std::erase_if(items_, [&](const auto& item) { return EqualsIgnoringCase(item.first, name); });
}

TOpenFile::~TOpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

void TIdHTTPResponseInfo::ServeFile(TIdContext& /*context*/, const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("Cannot open file \"" + path.string() + "\": " + std::strerror(errno));
  struct stat st {};
  // Checks the open descriptor rather than the path, so type and size belong to the file that will
  // be sent. A directory can be opened read-only too, hence the test for a regular file. The
  // response is still unchanged if this throws.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    throw std::runtime_error("Cannot read file \"" + path.string() + "\"");
  }
  auto handle = std::make_shared<TOpenFile>(fd, st.st_size);
  if (ContentType.empty()) ContentType = MimeTypeForFile(path);
  ContentLength = st.st_size;
  ServedFile = path;
  ServedFileHandle = std::move(handle);
}

bool TIdHTTPResponseInfo::WriteHeader() {
  if (!Connection) return false;
  // A repeated call writes nothing more and still returns true.
  if (!Connection->HeaderWritten()) Connection->WriteHeader(*this);
  return true;
}

void TIdHTTPResponseInfo::WriteContent(std::string_view data) {
  if (!Connection || !Connection->HeaderWritten())
    throw std::logic_error("WriteContent before WriteHeader");
  Connection->WriteContent(data);
}

std::string ServerName(std::string_view host, const std::string& localIP) {
  if (host.empty()) return localIP.find(':') == std::string::npos ? localIP : "[" + localIP + "]";
  if (host.front() == '[') {
    // "[::1]:8080" gives "[::1]"; without a closing bracket the whole text is returned.
    const auto close = host.find(']');
    return std::string(close == std::string_view::npos ? host : host.substr(0, close + 1));
  }
  return std::string(host.substr(0, host.find(':')));
}

}  // namespace tarvo::web
