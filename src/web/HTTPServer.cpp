#include "web/HTTPServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "web/ConnectionContext.h"
#include "web/IpRange.h"
#include "config/SocketErrors.h"
#include "net/TimedSocket.h"

namespace tarvo::web {

struct TIdHTTPServer::TShared final : IConnectionStages {
  struct TWorker {
    std::thread thread;
    bool done = false;
  };
  // A connection that holds a slot.
  struct TSlot {
    TTimedSocket* socket;
    std::string client;  // its ClientKey
    TConnectionStage stage;
    std::chrono::steady_clock::time_point since;  // when it entered that stage
    bool evicted = false;  // ended to make room; its thread has not yet let it go
  };

  ~TShared() {
    // Closed only now, when no thread can still be waiting in accept on it.
    if (listenFd >= 0) ::close(listenFd);
  }

  // Fixed while active.
  int listenFd = -1;
  uint16_t port = 0;
  TOnConnect onConnect;
  TAdmitClient admitClient;
  TOnCommandGet onCommandGet;
  std::shared_ptr<IServerIOHandler> ioHandler;
  THttpLimits limits;
  TKeepAlive keepAlive;
  int maxConnections = 0;
  int maxPerClient = 0;

  std::mutex mutex;
  std::condition_variable workerDone;
  bool stopping = false;
  int idle = 0;  // threads waiting in accept
  int busy = 0;  // connections being served
  int evictedCount = 0;
  std::list<TWorker> workers;
  std::unordered_map<TConnectionContext*, TSlot> slots;
  std::unordered_map<std::string, int> perClient;  // connections held, by ClientKey

  bool Enter(TConnectionContext& connection, TConnectionStage stage) override {
    std::lock_guard lock(mutex);
    const auto it = slots.find(&connection);
    if (it == slots.end()) return true;
    TSlot& slot = it->second;
    if (slot.evicted) return false;
    if (slot.stage != stage) {
      slot.stage = stage;
      slot.since = std::chrono::steady_clock::now();
    }
    return true;
  }

  // Called with the mutex held. Ends a connection that has not yet sent a whole request head
  // (a kept one waiting for its next request, one in its handshake or sending its head) to
  // make room for a newcomer; its thread sees the close and lets it go. The one taken is of the
  // address holding the most connections (of `onlyClient` when given), a waiting kept
  // connection before one under way, and among those the one longest in its stage. False when
  // every connection is busy with a request.
  bool EvictForNewcomer(const std::string* onlyClient) {
    TSlot* victim = nullptr;
    int victimHeld = 0;
    for (auto& [connection, slot] : slots) {
      if (slot.evicted || slot.stage == TConnectionStage::Busy) continue;
      if (onlyClient && slot.client != *onlyClient) continue;
      const int held = perClient[slot.client];
      const auto rank = [](const TSlot& s, int h) {
        return std::tuple(-h, s.stage != TConnectionStage::Idle, s.since);
      };
      if (!victim || rank(slot, held) < rank(*victim, victimHeld)) {
        victim = &slot;
        victimHeld = held;
      }
    }
    if (!victim) return false;
    victim->evicted = true;
    ++evictedCount;
    victim->socket->Shutdown();
    return true;
  }
  // Connections holding a slot, those ended to make room not counted; with the mutex held.
  int Held() const { return busy - evictedCount; }
};

namespace {

using TShared = TIdHTTPServer::TShared;

constexpr int kInitialThreads = 4;

[[noreturn]] void ThrowSocketError(const char* what) {
  throw std::system_error(errno, std::system_category(), what);
}

// Binds the listening socket. Port in use: EIdCouldNotBindSocket.
int OpenListener(const std::string& address, uint16_t port, std::chrono::seconds idleThread) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  bool dualStack = false;
  auto& v4 = reinterpret_cast<sockaddr_in&>(storage);
  auto& v6 = reinterpret_cast<sockaddr_in6&>(storage);
  if (address.empty()) {
    v6.sin6_family = AF_INET6;
    v6.sin6_addr = in6addr_any;
    v6.sin6_port = htons(port);
    length = sizeof v6;
    dualStack = true;
  } else if (inet_pton(AF_INET, address.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    length = sizeof v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    length = sizeof v6;
  } else {
    throw std::invalid_argument("Not an IP address: " + address);
  }

  int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && dualStack && errno == EAFNOSUPPORT) {
    // No IPv6 on this system: every IPv4 address instead.
    storage = {};
    v4.sin_family = AF_INET;
    v4.sin_addr.s_addr = htonl(INADDR_ANY);
    v4.sin_port = htons(port);
    length = sizeof v4;
    dualStack = false;
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) ThrowSocketError("socket");
  const int on = 1, off = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (dualStack) ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  // Hand a connection to accept only once its first bytes have arrived (or a second has
  // passed): an HTTP or TLS client speaks first, and the thread that takes the connection
  // then finds the request waiting instead of sleeping until it comes.
  const int deferSeconds = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  // accept(2) fails with EAGAIN after this (socket(7), SO_RCVTIMEO): see RetireIfSpare.
  const timeval idle{std::max<time_t>(idleThread.count(), 1), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &idle, sizeof idle);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EADDRINUSE) throw config::EIdCouldNotBindSocket();
    errno = error;
    ThrowSocketError("bind");
  }
  return fd;
}

uint16_t LocalPort(int fd) {
  sockaddr_storage local{};
  socklen_t length = sizeof local;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
  return AddressPort(local);
}

// Whether AdmitClient lets the peer in; a check that throws refuses it.
bool Admitted(const TShared& shared, const TConnectionContext& context) {
  if (!shared.admitClient) return true;
  try {
    return shared.admitClient(context);
  } catch (...) {
    return false;
  }
}

// One connection, start to end, on the calling worker thread.
void ServeConnection(TShared& shared, TTimedSocket& socket, TConnectionContext& context) {
  const THttpLimits& limits = shared.limits;
  socket.SetReadIdleTimeout(limits.ReadTimeout);
  socket.SetReadDeadline(TTimedSocket::clock::now() + limits.HeaderTimeout);
  socket.SetWriteIdleTimeout(limits.WriteTimeout);
  if (shared.keepAlive.Enabled) {
    // On a kept connection an answer is the last write before the client's next request, and
    // Nagle's algorithm would hold it until the client acknowledged the write before it (such
    // as TLS session tickets), which a client's delayed acknowledgement puts off for up to
    // 40 ms. Answers are written whole (small parts gathered, MSG_MORE within one answer), so
    // nothing is gained by waiting; nginx sets the same on its kept connections.
    const int on = 1;
    ::setsockopt(socket.NativeHandle(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  std::unique_ptr<IConnectionStream> wrapped;
  IConnectionStream* stream = &socket;
  try {
    if (shared.ioHandler) {
      wrapped = shared.ioHandler->Open(socket);
      if (!wrapped) return;
      stream = wrapped.get();
    }
    if (shared.onConnect) shared.onConnect(context);
  } catch (...) {
    return;  // a failed handshake or a refusing filter: closed without an answer
  }
  if (context.IsDisconnected()) return;
  // Stop shuts every open socket, which ends a wait for the next request at once; asked
  // between requests, so that one sent ahead is not served while the server stops.
  const auto stopping = [&shared] {
    std::lock_guard lock(shared.mutex);
    return shared.stopping;
  };
  ServeHttpConnection(*stream, context, limits, shared.keepAlive, shared.onCommandGet, stopping);
}

// Beyond MaxConnections: answer at once without reading, never wait.
// Turns a connection away when every slot is held: a 503 on the plain port; on the TLS port
// the connection is just closed, as a browser shows plain text there as a protocol error.
void RefuseBusy(int fd, bool tls) {
  static constexpr char kBusy[] =
      "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  if (!tls) (void)::send(fd, kBusy, sizeof kBusy - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fd, SHUT_WR);
}

void SpawnWorker(const std::shared_ptr<TShared>& shared);

// After an idle wait: ends the calling thread's entry when more threads wait than the pool
// keeps. True when the thread must return at once (its entry is gone).
bool RetireIfSpare(TShared& shared, TShared::TWorker* self) {
  std::lock_guard lock(shared.mutex);
  if (shared.stopping || shared.idle <= kInitialThreads) return false;
  --shared.idle;
  for (auto it = shared.workers.begin(); it != shared.workers.end(); ++it)
    if (&*it == self) {
      it->thread.detach();  // this very thread; it only returns from here on
      shared.workers.erase(it);
      break;
    }
  return true;
}

void WorkerLoop(std::shared_ptr<TShared> shared, TShared::TWorker* self) {
  for (;;) {
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(shared->listenFd, reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (RetireIfSpare(*shared, self)) return;
        continue;
      }
      if (errno == EINTR || errno == ECONNABORTED || errno == EPROTO) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: try again shortly rather than spin.
        std::unique_lock lock(shared->mutex);
        if (shared->workerDone.wait_for(lock, std::chrono::milliseconds(50),
                                        [&] { return shared->stopping; }))
          break;
        continue;
      }
      break;  // the listening socket was shut: the server stops
    }
    TTimedSocket socket(fd, true);
    TConnectionContext context(socket, peer, shared->ioHandler != nullptr);
    if (!Admitted(*shared, context)) continue;  // closed by the socket's destructor
    const std::string client = ClientKey(context.PeerIP());
    bool overloaded = false;
    {
      std::lock_guard lock(shared->mutex);
      if (shared->stopping) break;
      --shared->idle;
      ++shared->busy;
      // Beyond a bound a connection that has not yet sent a whole request gives way: from the
      // newcomer's own address when that address holds too many, else from the address that
      // holds the most (a kept one's client opens a new one when it has more to ask, RFC 9112,
      // section 9.3.1; a stalled handshake or head costs its sender alone). Only when every
      // connection in question is busy with a request is the newcomer turned away.
      if (++shared->perClient[client] > shared->maxPerClient)
        overloaded = !shared->EvictForNewcomer(&client);
      if (!overloaded && shared->Held() > shared->maxConnections)
        overloaded = !shared->EvictForNewcomer(nullptr);
      if (!overloaded) {
        shared->slots.emplace(&context, TShared::TSlot{&socket, client,
                                                       shared->ioHandler
                                                           ? TConnectionStage::Handshake
                                                           : TConnectionStage::Head,
                                                       std::chrono::steady_clock::now()});
        // Keep one thread in accept, up to one beyond the connection bound (it answers 503).
        const auto threads = static_cast<int>(shared->workers.size());
        if (shared->idle == 0 && threads <= shared->maxConnections) SpawnWorker(shared);
      }
    }
    context.SetStages(shared.get());
    if (overloaded)
      RefuseBusy(fd, shared->ioHandler != nullptr);
    else
      ServeConnection(*shared, socket, context);
    std::lock_guard lock(shared->mutex);
    if (const auto it = shared->slots.find(&context); it != shared->slots.end()) {
      if (it->second.evicted) --shared->evictedCount;
      shared->slots.erase(it);
    }
    if (const auto it = shared->perClient.find(client);
        it != shared->perClient.end() && --it->second == 0)
      shared->perClient.erase(it);
    --shared->busy;
    ++shared->idle;
    if (shared->stopping) break;
  }
  std::lock_guard lock(shared->mutex);
  self->done = true;
  shared->workerDone.notify_all();
}

// Called with shared->mutex held.
void SpawnWorker(const std::shared_ptr<TShared>& shared) {
  auto& worker = shared->workers.emplace_back();
  try {
    worker.thread = std::thread(WorkerLoop, shared, &worker);
    ++shared->idle;
  } catch (const std::system_error&) {
    shared->workers.pop_back();  // no thread now; the running ones go on serving
  }
}

}  // namespace

TIdHTTPServer::TIdHTTPServer() = default;

TIdHTTPServer::~TIdHTTPServer() { Stop(); }

void TIdHTTPServer::SetMaxUploadMB(int megabytes) {
  Limits.MaxBodyBytes = static_cast<uint64_t>(std::max(megabytes, 1)) * 1024 * 1024;
}

void TIdHTTPServer::SetActive(bool active) {
  if (active && !shared_) Start();
  if (!active && shared_) Stop();
}

uint16_t TIdHTTPServer::BoundPort() const { return shared_ ? shared_->port : 0; }

void TIdHTTPServer::Start() {
  if (IOHandler) IOHandler->Init();  // its errors leave the port unbound
  auto shared = std::make_shared<TShared>();
  shared->listenFd = OpenListener(BindAddress, DefaultPort, IdleThreadTimeout);
  shared->port = LocalPort(shared->listenFd);
  shared->onConnect = OnConnect;
  shared->admitClient = AdmitClient;
  shared->onCommandGet = OnCommandGet;
  shared->ioHandler = IOHandler;
  shared->limits = Limits;
  shared->keepAlive = KeepAlive;
  shared->maxConnections = std::max(MaxConnections, 1);
  shared->maxPerClient = std::max(MaxConnectionsPerClient, 1);
  {
    std::lock_guard lock(shared->mutex);
    for (int i = 0; i < std::min(kInitialThreads, shared->maxConnections + 1); ++i)
      SpawnWorker(shared);
    if (shared->workers.empty()) {
      errno = EAGAIN;
      ThrowSocketError("thread");
    }
  }
  shared_ = std::move(shared);
}

void TIdHTTPServer::Stop() {
  if (!shared_) return;
  auto shared = std::move(shared_);
  std::list<TShared::TWorker> workers;
  {
    std::unique_lock lock(shared->mutex);
    shared->stopping = true;
    // Wakes every thread blocked in accept (Linux: accept fails with EINVAL) and every
    // connection waiting in a read or write.
    ::shutdown(shared->listenFd, SHUT_RDWR);
    for (auto& entry : shared->slots) entry.second.socket->Shutdown();
    shared->workerDone.wait_for(lock, StopTimeout, [&] {
      return std::all_of(shared->workers.begin(), shared->workers.end(),
                         [](const auto& w) { return w.done; });
    });
    for (auto it = shared->workers.begin(); it != shared->workers.end();) {
      const auto next = std::next(it);
      if (it->done)
        workers.splice(workers.end(), shared->workers, it);
      else
        it->thread.detach();  // stuck in a handler; its entry stays in `shared`, which it owns
      it = next;
    }
  }
  for (auto& worker : workers)
    if (worker.thread.joinable()) worker.thread.join();
}

}  // namespace tarvo::web
