#pragma once
// Every socket of this process is opened close-on-exec. Neither Asio nor curl asks for that, and
// the programs Quorix starts (WebKit's web and network processes, the browser, the agent
// runtime) would each keep a copy of whatever socket was open at that moment: the bridge's
// listening socket keeps its port taken after Quorix quits, and an accepted connection the
// bridge closed stays open, so the peer's next request on it is never answered.
#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

namespace quorix_core::net {

// A new socket with close-on-exec set from the start (set later, a program started by another
// thread in between would still inherit it); -1 with errno on failure.
inline int socket_close_on_exec(int family, int type, int protocol) {
  return ::socket(family, type | SOCK_CLOEXEC, protocol);
}

// Opens an Asio socket or acceptor for `protocol` on such a socket.
template <typename Socket>
void open_close_on_exec(Socket& socket, const typename Socket::protocol_type& protocol,
                        boost::system::error_code& ec) {
  const int fd = socket_close_on_exec(protocol.family(), protocol.type(), protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace quorix_core::net
