// Which program holds a TCP port, as the kernel's process file system tells it: the sockets
// bound to the port are found by their inode in <proc>/net/tcp and <proc>/net/tcp6, then the
// process that has one of them open among its file descriptors (<proc>/<pid>/fd/* reads
// "socket:[inode]"). Only processes whose descriptors this user may read can be found.
#pragma once

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace tarvo::config {

struct TPortOwner {
  // The process's command name (<proc>/<pid>/comm), control characters, DEL and '\' written as
  // \xNN.
  std::string Name;
  int Pid = 0;
};

class TPortOwnerLookup {
 public:
  explicit TPortOwnerLookup(std::filesystem::path procRoot = "/proc");

  // The process holding a socket bound to this local TCP port on any address, IPv4 or IPv6;
  // a listening socket counts before any other. With several holders (processes that share
  // the socket) the one with the lowest process id. Nothing when no socket or no process can
  // be found; never throws.
  std::optional<TPortOwner> Find(int port) const;

 private:
  struct TSocketInodes {
    std::set<unsigned long> listening, others;
  };
  // Inodes of the sockets bound to port.
  TSocketInodes SocketInodes(int port) const;
  // The first process, by process id, holding a listening socket of inodes; failing that the
  // first holding any other of them.
  std::optional<TPortOwner> Holder(const TSocketInodes& inodes) const;
  std::vector<int> ProcessIds() const;

  std::filesystem::path procRoot_;
};

}  // namespace tarvo::config
