#include "config/PortOwner.h"

#include <algorithm>
#include <charconv>
#include <sstream>
#include <string_view>

#include "config/TextFile.h"
#include "config/TextEncoding.h"

namespace tarvo::config {
namespace {

// A socket table holds one line of about 150 bytes per socket.
constexpr std::size_t kMaxSocketTableBytes = 64 << 20;
constexpr std::size_t kMaxCommBytes = 256;
constexpr const char* kListenState = "0A";  // TCP_LISTEN in the kernel's numbering

// The command name as a line may show it: the kernel ends it with '\n' but takes any other
// byte a process sets (prctl PR_SET_NAME), so control characters, DEL and the backslash
// become \xNN; a terminal or log then shows what the name holds instead of obeying it.
std::string CommandName(std::string comm) {
  if (!comm.empty() && comm.back() == '\n') comm.pop_back();
  return EscapeControlCharacters(comm, true);
}

template <typename T>
std::optional<T> ParseNumber(std::string_view text, int base) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One line of a socket table, after the header: "sl local rem st tx:rx tr:when retr uid
// timeout inode ...", addresses as hex "ADDRESS:PORT".
struct TSocketLine {
  std::string local, state;
  unsigned long inode = 0;
};

std::optional<TSocketLine> ParseSocketLine(const std::string& line) {
  std::istringstream fields(line);
  std::string slot, remote, queues, timer, retransmits, uid, timeout;
  TSocketLine socket;
  std::string inode;
  if (!(fields >> slot >> socket.local >> remote >> socket.state >> queues >> timer >>
        retransmits >> uid >> timeout >> inode))
    return std::nullopt;
  const auto value = ParseNumber<unsigned long>(inode, 10);
  if (!value) return std::nullopt;
  socket.inode = *value;
  return socket;
}

std::optional<int> LocalPort(const std::string& local) {
  const auto colon = local.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  return ParseNumber<int>(std::string_view(local).substr(colon + 1), 16);
}

}  // namespace

TPortOwnerLookup::TPortOwnerLookup(std::filesystem::path procRoot)
    : procRoot_(std::move(procRoot)) {}

TPortOwnerLookup::TSocketInodes TPortOwnerLookup::SocketInodes(int port) const {
  TSocketInodes inodes;
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    std::error_code ec;
    const std::string text = ReadWholeFile(procRoot_ / table, kMaxSocketTableBytes, ec);
    if (ec) continue;
    const auto lines = SplitLines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) {  // line 1 names the columns
      const auto socket = ParseSocketLine(lines[i]);
      // Inode 0: a socket no process holds any more (TIME_WAIT).
      if (!socket || socket->inode == 0 || LocalPort(socket->local) != port) continue;
      (socket->state == kListenState ? inodes.listening : inodes.others).insert(socket->inode);
    }
  }
  return inodes;
}

std::vector<int> TPortOwnerLookup::ProcessIds() const {
  std::vector<int> pids;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(procRoot_, ec), end; !ec && it != end;
       it.increment(ec))
    if (const auto pid = ParseNumber<int>(it->path().filename().string(), 10)) pids.push_back(*pid);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::optional<TPortOwner> TPortOwnerLookup::Holder(const TSocketInodes& inodes) const {
  std::optional<TPortOwner> otherHolder;
  for (const int pid : ProcessIds()) {
    const auto dir = procRoot_ / std::to_string(pid);
    std::error_code ec;
    // Another user's process: its descriptors can't be listed, and it is passed over.
    for (std::filesystem::directory_iterator it(dir / "fd", ec), end; !ec && it != end;
         it.increment(ec)) {
      std::error_code linkError;
      const std::string link = std::filesystem::read_symlink(it->path(), linkError).native();
      constexpr std::string_view kPrefix = "socket:[";
      if (linkError || link.rfind(kPrefix, 0) != 0 || link.back() != ']') continue;
      const auto inode = ParseNumber<unsigned long>(
          std::string_view(link).substr(kPrefix.size(), link.size() - kPrefix.size() - 1), 10);
      const bool listening = inode && inodes.listening.count(*inode);
      if (!listening && (otherHolder || !inode || !inodes.others.count(*inode))) continue;
      std::error_code readError;
      const std::string comm = ReadWholeFile(dir / "comm", kMaxCommBytes, readError);
      if (readError || comm.empty()) break;
      if (listening) return TPortOwner{CommandName(comm), pid};
      otherHolder = TPortOwner{CommandName(comm), pid};
    }
  }
  return otherHolder;
}

std::optional<TPortOwner> TPortOwnerLookup::Find(int port) const {
  try {
    const TSocketInodes inodes = SocketInodes(port);
    if (inodes.listening.empty() && inodes.others.empty()) return std::nullopt;
    return Holder(inodes);
  } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): nothing found is the answer
  }
  return std::nullopt;
}

}  // namespace tarvo::config
