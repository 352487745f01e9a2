#pragma once
// Many loopback TCP connections that send nothing, as any local user could open them. Child
// processes hold them, so that they cost the server under test (in this process) its own
// descriptors only.
#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorix_test {

class IdleConnections {
 public:
  // Opens `count` connections to 127.0.0.1:`port`; throws std::runtime_error when a child
  // cannot connect or does not report within 60 s.
  IdleConnections(std::uint16_t port, std::size_t count);
  ~IdleConnections();  // the children are killed, and their connections close with them
  IdleConnections(const IdleConnections&) = delete;
  IdleConnections& operator=(const IdleConnections&) = delete;

 private:
  void end_children();
  std::vector<pid_t> children_;
};

// This process's soft limit on open files set to `soft` (the desktop's usual 1024, say) for the
// life of the object, so that a test sees the descriptors run out as a user's process would.
class SoftFileLimit {
 public:
  explicit SoftFileLimit(rlim_t soft);
  ~SoftFileLimit();
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;
  // False when the hard limit is below `soft` (nothing was changed).
  bool applied() const { return applied_; }

 private:
  rlimit original_{};
  bool applied_ = false;
};

}  // namespace quorix_test
