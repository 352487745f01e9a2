#include "core/runtime/open_files.hpp"

#include <sys/resource.h>

#include <cerrno>
#include <cstring>

namespace quorix_core::runtime {

std::expected<std::uint64_t, std::string> raise_open_file_limit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
    return std::unexpected(std::string("getrlimit: ") + std::strerror(errno));
  if (limit.rlim_cur < limit.rlim_max) {
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
      return std::unexpected("setrlimit to " + std::to_string(limit.rlim_max) + " from " +
                             std::to_string(before) + ": " + std::strerror(errno));
  }
  return static_cast<std::uint64_t>(limit.rlim_cur);
}

}  // namespace quorix_core::runtime
