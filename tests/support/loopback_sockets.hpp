#pragma once
// A process's TCP sockets on the loopback, found by a port at one of their ends: the kernel's
// connection tables give each socket's ports by inode, and /proc/<pid>/fd shows which inodes a
// process holds.
#include <sys/types.h>

#include <string>
#include <vector>

namespace quorix_test {

enum class SocketEnd {
  local,   // the port is the socket's own: a listening socket or a connection accepted on it
  remote,  // the port is the peer's: a connection made to it
};

// What the descriptors of `pid` point at ("socket:[123]", "/dev/null", …).
std::vector<std::string> fd_links_of(pid_t pid);

// Those of `fd_links` that are sockets with `port` at `end`.
std::vector<std::string> sockets_with_port(const std::vector<std::string>& fd_links, unsigned port,
                                           SocketEnd end = SocketEnd::local);

// This process's descriptors that are sockets with `port` at `end`.
std::vector<int> own_sockets_with_port(unsigned port, SocketEnd end);

}  // namespace quorix_test
