#include "tests/support/idle_connections.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace quorix_test {

namespace {

// Each child stays well below the usual soft limit of 1024 descriptors.
constexpr std::size_t kPerChild = 250;

// In the forked child of a threaded process: system calls only, no allocation, no locks.
[[noreturn]] void hold_connections(const sockaddr_in& address, std::size_t count, int report) {
  char status = 'R';
  for (std::size_t i = 0; i < count; ++i) {
    const long fd = ::syscall(SYS_socket, AF_INET, SOCK_STREAM, 0);
    if (fd < 0 ||
        ::syscall(SYS_connect, fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      status = 'E';
      break;
    }
  }
  (void)::syscall(SYS_write, report, &status, 1);
  for (;;) ::pause();
}

}  // namespace

IdleConnections::IdleConnections(std::uint16_t port, std::size_t count) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  try {
    for (std::size_t opened = 0; opened < count; opened += kPerChild) {
      int report[2];
      if (::pipe(report) != 0) throw std::runtime_error("pipe failed");
      const pid_t pid = ::fork();
      if (pid == 0) hold_connections(address, std::min(kPerChild, count - opened), report[1]);
      ::close(report[1]);
      if (pid < 0) {
        ::close(report[0]);
        throw std::runtime_error("fork failed");
      }
      children_.push_back(pid);
      pollfd p{report[0], POLLIN, 0};
      char status = 0;
      const bool reported = ::poll(&p, 1, 60'000) == 1 && ::read(report[0], &status, 1) == 1;
      ::close(report[0]);
      if (!reported || status != 'R')
        throw std::runtime_error("idle connections: a child could not open its connections to port " +
                                 std::to_string(port));
    }
  } catch (...) {
    end_children();
    throw;
  }
}

IdleConnections::~IdleConnections() { end_children(); }

void IdleConnections::end_children() {
  for (pid_t pid : children_) ::kill(pid, SIGKILL);
  for (pid_t pid : children_) ::waitpid(pid, nullptr, 0);
  children_.clear();
}

SoftFileLimit::SoftFileLimit(rlim_t soft) {
  if (::getrlimit(RLIMIT_NOFILE, &original_) != 0 || original_.rlim_max < soft) return;
  rlimit lowered = original_;
  lowered.rlim_cur = soft;
  applied_ = ::setrlimit(RLIMIT_NOFILE, &lowered) == 0;
}

SoftFileLimit::~SoftFileLimit() {
  if (applied_) ::setrlimit(RLIMIT_NOFILE, &original_);
}

}  // namespace quorix_test
