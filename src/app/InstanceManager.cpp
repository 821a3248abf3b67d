#include "app/InstanceManager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <thread>

#include "app/TextFormat.h"
#include "config/UniqueFd.h"

namespace tarvo::app {

namespace {

constexpr const char* kLockName = "tarvo-pondrel.lock";
constexpr const char* kStartupLockName = "tarvo-pondrel.startup.lock";
constexpr const char* kSocketName = "tarvo-pondrel.sock";
// The running copy reads a message within this time; a later start waits this long for the answer.
constexpr int kReadTimeoutMs = 2000;
constexpr int kAnswerTimeoutMs = 30000;
constexpr uint32_t kMaxPayload = 64 * 1024;

std::string SystemErrorText(int code) {
  if (code == 0) return "A call to an OS function failed";
  return FormatStr(FormatInt("System Error.  Code: %d.\r\n%s", code), std::strerror(code));
}

int OpenLockFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) throw EOSError(errno);
  return fd;
}

// Waits up to `wait` for an exclusive lock; false on time-out.
bool WaitForLock(int fd, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) throw EOSError(errno);
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

sockaddr_un SocketAddress(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() >= sizeof(address.sun_path)) throw EOSError(ENAMETOOLONG);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Reads exactly `size` bytes before the deadline; false on end of data, error or time-out.
bool ReadAll(int fd, void* data, size_t size, std::chrono::steady_clock::time_point deadline) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t got = ::recv(fd, bytes, size, 0);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const void* data, size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t sent = ::send(fd, bytes, size, MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    bytes += sent;
    size -= static_cast<size_t>(sent);
  }
  return true;
}

}  // namespace

EOSError::EOSError(int code) : std::runtime_error(SystemErrorText(code)) {}

std::string TInstanceManager::RuntimeDir() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  struct stat info {};
  if (runtime && *runtime && ::stat(runtime, &info) == 0 && S_ISDIR(info.st_mode))
    return std::string(runtime) + "/";
  // No runtime directory: a private folder in /tmp. It must be ours and closed to others, or
  // another user could take the channel's name first.
  const std::string dir = "/tmp/tarvo-pondrel-" + std::to_string(::getuid());
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) throw EOSError(errno);
  if (::lstat(dir.c_str(), &info) != 0) throw EOSError(errno);
  if (!S_ISDIR(info.st_mode) || info.st_uid != ::getuid() || (info.st_mode & 077) != 0)
    throw EOSError(EACCES);
  return dir + "/";
}

std::string TInstanceManager::OwnCommandLine() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  while (!line.empty() && line.back() == '\0') line.pop_back();
  for (char& c : line)
    if (c == '\0') c = ' ';
  return line;
}

TInstanceManager::TOutcome TInstanceManager::Initialise(const std::string& commandLine,
                                                        std::unique_ptr<TInstanceManager>& guard,
                                                        std::chrono::milliseconds startupWait) {
  const std::string dir = RuntimeDir();
  // Held until this function returns: a first copy keeps later starts waiting until its socket
  // listens, so a later start that wins the wait always finds the channel.
  config::TUniqueFd startup(OpenLockFile(dir + kStartupLockName));
  if (!WaitForLock(startup.Get(), startupWait)) return TOutcome::HandedOver;

  config::TUniqueFd presence(OpenLockFile(dir + kLockName));
  const std::string socketPath = dir + kSocketName;
  const sockaddr_un address = SocketAddress(socketPath);
  if (::flock(presence.Get(), LOCK_EX | LOCK_NB) == 0) {
    config::TUniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (listener.Get() < 0) throw EOSError(errno);
    ::unlink(socketPath.c_str());  // left by a copy that ended without cleaning up
    if (::bind(listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener.Get(), 8) != 0)
      throw EOSError(errno);
    guard.reset(new TInstanceManager());
    guard->presenceFd_ = presence.Release();
    guard->listenFd_ = listener.Release();
    guard->socketPath_ = socketPath;
    return TOutcome::First;
  }
  if (errno != EWOULDBLOCK) throw EOSError(errno);

  // Another copy runs: hand over the command line.
  config::TUniqueFd channel(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (channel.Get() < 0) throw EOSError(errno);
  if (::connect(channel.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0)
    throw EOSError(errno);
  const uint32_t header[2] = {0, static_cast<uint32_t>(commandLine.size())};
  if (!WriteAll(channel.Get(), header, sizeof(header)) ||
      !WriteAll(channel.Get(), commandLine.data(), commandLine.size()))
    return TOutcome::Unguarded;
  int32_t reply = 0;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kAnswerTimeoutMs);
  if (!ReadAll(channel.Get(), &reply, sizeof(reply), deadline)) {
    // A copy that holds the lock but does not answer in time is busy, not gone: starting a
    // second server beside it would only fight over the ports.
    pollfd p{channel.Get(), POLLIN, 0};
    const bool closed = ::poll(&p, 1, 0) > 0;
    return closed ? TOutcome::Unguarded : TOutcome::HandedOver;
  }
  return reply > 0 ? TOutcome::HandedOver : TOutcome::Unguarded;
}

TInstanceManager::~TInstanceManager() {
  notifier_.reset();
  if (listenFd_ >= 0) {
    ::close(listenFd_);
    ::unlink(socketPath_.c_str());
  }
  if (presenceFd_ >= 0) ::close(presenceFd_);
}

void TInstanceManager::AttachToEventLoop() {
  notifier_ = std::make_unique<QSocketNotifier>(listenFd_, QSocketNotifier::Read);
  QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { AnswerOne(); });
}

void TInstanceManager::SetSecondInstanceCallback(std::function<void()> callback) {
  callback_ = std::move(callback);
}

void TInstanceManager::AnswerOne() {
  config::TUniqueFd connection(::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC));
  if (connection.Get() < 0) return;
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(connection.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      (peer.uid != ::getuid() && peer.uid != 0))
    return;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
  uint32_t header[2] = {};
  if (!ReadAll(connection.Get(), header, sizeof(header), deadline)) return;
  // The data is not interpreted; it is taken up to its byte count (and the size limit).
  std::string data(std::min(header[1], kMaxPayload), '\0');
  if (!ReadAll(connection.Get(), data.data(), data.size(), deadline)) return;
  if (callback_) callback_();
  const int32_t reply = 1;
  WriteAll(connection.Get(), &reply, sizeof(reply));
}

}  // namespace tarvo::app
