#include "core/runtime/atomic_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>

namespace quorix_core::runtime {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTempSuffix = ".tmp";
constexpr std::size_t kRandomDigits = 16;
// Names already taken are skipped; this many in a row means something else is wrong.
constexpr int kMaxNameAttempts = 64;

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

std::uint64_t random_word() {
  std::uint64_t word = 0;
  auto* out = reinterpret_cast<char*>(&word);
  std::size_t got = 0;
  while (got < sizeof word) {
    ssize_t n = ::getrandom(out + got, sizeof word - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // no entropy source: the exclusive open still keeps names apart
    }
    got += static_cast<std::size_t>(n);
  }
  static std::uint64_t counter = 0;
  return word ^ (++counter * 0x9e3779b97f4a7c15ull);
}

fs::path temp_name_for(const fs::path& path) {
  auto name =
      fmt::format(".{}.{}.{:016x}{}", path.filename().string(), ::getpid(), random_word(), kTempSuffix);
  return path.parent_path() / name;
}

// Opens a new temporary file beside `path`: created here and now (O_EXCL), never through a
// link (O_NOFOLLOW; O_EXCL already refuses one, the flag says so where it is read).
int open_temp(const fs::path& path, mode_t mode, fs::path& tmp) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    tmp = temp_name_for(path);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace

std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const fs::path& path,
                                                                std::string_view contents,
                                                                const AtomicWriteOptions& options) {
  auto failed = [](AtomicWriteStep step, std::error_code ec) {
    return std::unexpected(AtomicWriteFailure{step, ec});
  };
  fs::path tmp;
  int fd = open_temp(path, options.mode, tmp);
  if (fd < 0) return failed(AtomicWriteStep::WriteTemp, last_error());

  auto fail = [&](std::error_code ec) -> std::expected<void, AtomicWriteFailure> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return failed(AtomicWriteStep::WriteTemp, ec);
  };
  // The umask narrowed the mode at creation; set the one asked for.
  if (::fchmod(fd, options.mode) != 0) return fail(last_error());
  if (!write_all(fd, contents)) return fail(last_error());
  if (::fsync(fd) != 0) return fail(last_error());
  if (::close(fd) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return failed(AtomicWriteStep::WriteTemp, ec);
  }
  if (options.before_rename && !options.before_rename()) {
    ::unlink(tmp.c_str());
    return failed(AtomicWriteStep::Rename, std::make_error_code(std::errc::operation_canceled));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto ec = last_error();
    ::unlink(tmp.c_str());
    return failed(AtomicWriteStep::Rename, ec);
  }
  return {};
}

std::expected<void, std::error_code> write_file_atomic(const fs::path& path, std::string_view contents,
                                                       const AtomicWriteOptions& options) {
  auto written = write_file_atomic_steps(path, contents, options);
  if (!written) return std::unexpected(written.error().code);
  return {};
}

std::optional<pid_t> atomic_write_temp_owner(std::string_view name) {
  // ".<target>.<pid>.<hex>.tmp", read from the end: the target's own name may hold dots.
  if (!name.starts_with('.') || !name.ends_with(kTempSuffix)) return std::nullopt;
  name.remove_suffix(kTempSuffix.size());
  const auto hex_dot = name.rfind('.');
  if (hex_dot == std::string_view::npos || name.size() - hex_dot - 1 != kRandomDigits) return std::nullopt;
  for (char c : name.substr(hex_dot + 1))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
  name = name.substr(0, hex_dot);
  const auto pid_dot = name.rfind('.');
  // The target's name is at least one character between the leading dot and the pid.
  if (pid_dot == std::string_view::npos || pid_dot < 2) return std::nullopt;
  const auto digits = name.substr(pid_dot + 1);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || digits.empty() || digits[0] == '0')
    return std::nullopt;
  return pid;
}

std::size_t remove_atomic_write_leftovers(const fs::path& dir) {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    const auto owner = atomic_write_temp_owner(name);
    if (!owner) continue;
    std::error_code status_ec;
    if (!fs::is_regular_file(it->symlink_status(status_ec)) || status_ec) continue;
    // A running writer may still rename its file into place; only an ended one's is rubbish.
    if (*owner == ::getpid() || ::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<int, std::string> open_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(os_error_text(last_error()));
  auto fail = [fd](std::string text) -> std::expected<int, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(os_error_text(last_error()));
  if (S_ISDIR(st.st_mode)) return fail(os_error_text({EISDIR, std::system_category()}));
  if (!S_ISREG(st.st_mode)) return fail("not a regular file");
  return fd;
}

std::expected<std::string, std::string> read_regular_file(const fs::path& path, std::size_t max_bytes) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(opened.error());
  const int fd = *opened;
  auto fail = [fd](std::string text) -> std::expected<std::string, std::string> {
    ::close(fd);
    return std::unexpected(std::move(text));
  };
  std::string text;
  char buf[16384];
  for (;;) {
    // One byte past the limit is enough to know the file is too large.
    const std::size_t room = max_bytes - std::min(max_bytes, text.size());
    const std::size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    ssize_t n = ::read(fd, buf, want);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error_text(last_error()));
    }
    if (static_cast<std::size_t>(n) > room) return fail(fmt::format("larger than {} bytes", max_bytes));
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

std::string os_error_text(int errno_value) {
  return os_error_text(std::error_code(errno_value, std::system_category()));
}

}  // namespace quorix_core::runtime
