#include "core/runtime/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

namespace quorix_core::runtime {
namespace {

std::error_code last_error() { return {errno, std::system_category()}; }

// Writes everything, retrying short writes and interruptions.
bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::filesystem::path temp_sibling(const std::filesystem::path& path) {
  auto tmp = path;
  tmp += ".tmp";
  return tmp;
}

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents,
                                                       const AtomicWriteOptions& options) {
  const auto tmp = temp_sibling(path);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, options.mode);
  if (fd < 0) return std::unexpected(last_error());

  auto fail = [&](std::error_code ec) -> std::expected<void, std::error_code> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  };
  // A leftover temporary file keeps its old mode through O_CREAT; set the one asked for.
  if (::fchmod(fd, options.mode) != 0) return fail(last_error());
  if (!write_all(fd, contents)) return fail(last_error());
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  if (options.before_rename && !options.before_rename()) {
    ::unlink(tmp.c_str());
    return std::unexpected(std::make_error_code(std::errc::operation_canceled));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

}  // namespace quorix_core::runtime
