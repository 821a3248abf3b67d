// Finding the program that holds a TCP port: a listener of this very test process, and small
// copies of the kernel's process file system for what a live system can't be made to show.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "TestSupport.h"
#include "config/PortOwner.h"

namespace tarvo::config {
namespace {

using test::TTempDir;
using test::WriteBytes;

// A listening socket on a free loopback port, IPv4 or IPv6.
class TLoopbackListener {
 public:
  // Binds to port 0, left so by the zeroed address, which makes the system choose a free port;
  // getsockname then reads back which one. A failure at any step does not throw but leaves Port()
  // at 0, which the caller has to check.
  explicit TLoopbackListener(int family) : fd_(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_storage address{};
    socklen_t length = 0;
    if (family == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      v4.sin_family = AF_INET;
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      length = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
      v6.sin6_family = AF_INET6;
      v6.sin6_addr = in6addr_loopback;
      length = sizeof v6;
    }
    // The order matters: each call needs the one before it, and || stops at the first failure.
    // getsockname also writes to length, which bind has used by then.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      return;
    port_ = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(address).sin_port
                                    : reinterpret_cast<sockaddr_in6&>(address).sin6_port);
  }
  ~TLoopbackListener() {
    // Also closes a socket whose bind or listen failed, since the constructor keeps the descriptor
    // in that case.
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  int fd_;
  // 0 means that no listener came about.
  int port_ = 0;
};

// Read from the kernel rather than taken from the program's file name, because Linux cuts command
// names to 15 characters. getline drops the newline at the end.
std::string OwnCommandName() {
  std::string name;
  std::getline(std::ifstream("/proc/self/comm"), name);
  return name;
}

TEST(PortOwnerTest, FindsThisProcessHoldingItsListener) {
  // IPv4 comes first on purpose of the skip below: GTEST_SKIP leaves the whole test, so on a
  // machine without IPv6 loopback the IPv4 half has already run.
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4" : "IPv6");
    TLoopbackListener listener(family);
    if (family == AF_INET6 && listener.Port() == 0) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_NE(listener.Port(), 0);
    const auto owner = TPortOwnerLookup().Find(listener.Port());
    ASSERT_TRUE(owner);
    EXPECT_EQ(owner->Pid, ::getpid());
    EXPECT_EQ(owner->Name, OwnCommandName());
  }
}

// A process in a copied process file system: its command name and the socket inodes it holds;
// without fd entries it stands for another user's process, whose descriptors can't be read.
struct TFakeProcess {
  int pid;
  std::string comm;
  std::vector<unsigned long> sockets;
  // false leaves out the fd directory altogether, though the command name stays readable.
  bool readable = true;
};

constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// A socket table line; port 8080 is 1F90.
std::string TcpLine(const std::string& local, const char* state, unsigned long inode) {
  // Split at blanks, the state is the 4th field and the inode the 10th. The header has more names
  // than a line has fields, because pairs such as tx_queue and rx_queue are joined by a colon, so
  // columns cannot be counted from the header.
  return "   0: " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000  1000        0 " + std::to_string(inode) +
         " 1 0000000000000000 100 0 0 10 0\n";
}

TEST(PortOwnerTest, CopiedProcessFileSystem) {
  const std::string v4 = "0100007F:1F90", v6 = "00000000000000000000000001000000:1F90";
  // Several cases settle who wins: a listener (0A) beats a connection (01) even when its line
  // comes later, a bound socket (07) counts if nothing better exists, and among processes sharing
  // an inode the lowest pid is named. In the case with inode 0 a process does hold "socket:[0]",
  // so 0 has to be refused rather than merely not found.
  const struct {
    const char* name;
    std::string tcp, tcp6;
    std::vector<TFakeProcess> processes;
    std::optional<std::pair<std::string, int>> owner;
  } cases[] = {
      {"IPv4 listener", TcpLine(v4, "0A", 501), "", {{40, "nginx", {501}}}, {{"nginx", 40}}},
      {"IPv6 listener only",
       "",
       TcpLine(v6, "0A", 502),
       {{41, "apache2", {502}}},
       {{"apache2", 41}}},
      {"another port", TcpLine("0100007F:1F91", "0A", 503), "", {{42, "x", {503}}}, {}},
      {"another user's process", TcpLine(v4, "0A", 504), "", {{43, "nginx", {504}, false}}, {}},
      {"no process holds the inode", TcpLine(v4, "0A", 505), "", {{44, "x", {999}}}, {}},
      {"a closed connection without inode", TcpLine(v4, "06", 0), "", {{45, "x", {0}}}, {}},
      {"shared listener: the lowest pid",
       TcpLine(v4, "0A", 506),
       "",
       {{300, "worker", {506}}, {30, "master", {506}}, {3000, "worker", {506}}},
       {{"master", 30}}},
      {"the listener counts before a connection",
       TcpLine(v4, "01", 507) + TcpLine(v4, "0A", 508),
       "",
       {{10, "client", {507}}, {20, "server", {508}}},
       {{"server", 20}}},
      {"a bound socket that does not listen",
       TcpLine(v4, "07", 509),
       "",
       {{50, "holder", {509}}},
       {{"holder", 50}}},
      {"control characters in the name are escaped",
       TcpLine(v4, "0A", 510),
       "",
       {{60, "a\x1b[2Jb\rc\nd\\e\x7f", {510}}},
       {{"a\\x1b[2Jb\\x0dc\\x0ad\\x5ce\\x7f", 60}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir proc;
    std::filesystem::create_directory(proc.Path() / "net");
    // Both tables are written in every case, with just the header where a case has no line for one
    // of them.
    WriteBytes(proc.Path() / "net" / "tcp", kTcpHeader + c.tcp);
    WriteBytes(proc.Path() / "net" / "tcp6", kTcpHeader + c.tcp6);
    std::filesystem::create_directory(proc.Path() / "self");  // not a process id: passed over
    for (const TFakeProcess& process : c.processes) {
      const auto dir = proc.Path() / std::to_string(process.pid);
      std::filesystem::create_directory(dir);
      // The newline is added as the kernel does. One name contains a newline of its own and is
      // expected whole, so reading only the first line of comm would not do.
      WriteBytes(dir / "comm", process.comm + "\n");
      if (!process.readable) continue;
      std::filesystem::create_directory(dir / "fd");
      int fd = 3;
      // A descriptor that is no socket, which the search has to pass over. The socket links below
      // point to nothing that exists, so the lookup must read the link's text and not follow it.
      std::filesystem::create_symlink("/dev/null", dir / "fd" / "0");
      for (const unsigned long inode : process.sockets)
        std::filesystem::create_symlink("socket:[" + std::to_string(inode) + "]",
                                        dir / "fd" / std::to_string(fd++));
    }
    const auto owner = TPortOwnerLookup(proc.Path()).Find(8080);
    // An ASSERT, because *c.owner below may only be read when the case expects an owner.
    ASSERT_EQ(owner.has_value(), c.owner.has_value());
    if (owner) {
      EXPECT_EQ(std::make_pair(owner->Name, owner->Pid), *c.owner);
    }
  }
}

}  // namespace
}  // namespace tarvo::config
