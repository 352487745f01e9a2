#include "core/runtime/data_dir.hpp"

#include <dirent.h>
#include <pwd.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "core/runtime/atomic_file.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::runtime {
namespace {

namespace fs = std::filesystem;

// Deep enough for any folder the system makes; a deeper tree was not made by it.
constexpr int kMaxDepth = 16;

std::error_code data_dir_error() { return {errno, std::system_category()}; }

std::error_code make_dir(const fs::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  const auto err = data_dir_error();
  std::error_code ec;
  if (err.value() == EEXIST && fs::is_directory(dir, ec)) return {};
  return err;
}

// The refusal of a folder with these attributes, if any.
std::optional<std::string> foreign_folder(const fs::path& dir, const struct stat& st) {
  if (!S_ISDIR(st.st_mode)) return fmt::format("refused the data folder {}: not a folder", dir.string());
  if (st.st_uid != ::geteuid())
    return fmt::format("refused the data folder {}: owned by user {}, not by user {}", dir.string(),
                       st.st_uid, ::geteuid());
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return fmt::format("refused the data folder {}: group or others may write to it (mode {:04o})",
                       dir.string(), st.st_mode & 07777);
  return std::nullopt;
}

class Tightener {
 public:
  // The first failure, "<what> <path>: <os message>".
  std::optional<std::string> failure;

  void note(std::string_view what, const fs::path& path, std::error_code ec) {
    if (!failure) failure = fmt::format("{} {}: {}", what, path.string(), os_error_text(ec));
  }

  // Everything below the open folder `fd` (named `path` for messages).
  void walk(int fd, const fs::path& path, int depth) {
    int list_fd = ::dup(fd);
    DIR* listing = list_fd < 0 ? nullptr : ::fdopendir(list_fd);
    if (!listing) {
      if (list_fd >= 0) ::close(list_fd);
      note("read", path, data_dir_error());
      return;
    }
    while (dirent* entry = ::readdir(listing)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      tighten_entry(fd, path / name, entry->d_name, depth);
    }
    ::closedir(listing);
    remove_atomic_write_leftovers(path);
  }

 private:
  void tighten_entry(int parent_fd, const fs::path& path, const char* name, int depth) {
    struct stat st {};
    if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note("tighten", path, data_dir_error());
      return;
    }
    // Another user's file cannot be changed, and is not this system's to change.
    if (st.st_uid != ::geteuid()) return;
    if (S_ISREG(st.st_mode)) {
      // The folder above is already owner-only: nobody else can swap a link in meanwhile.
      if ((st.st_mode & 077) != 0 && ::fchmodat(parent_fd, name, st.st_mode & 07700, 0) != 0)
        note("tighten", path, data_dir_error());
      return;
    }
    if (!S_ISDIR(st.st_mode) || depth >= kMaxDepth) return;
    int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      note("tighten", path, data_dir_error());
      return;
    }
    if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 07700) != 0)
      note("tighten", path, data_dir_error());
    walk(fd, path, depth + 1);
    ::close(fd);
  }
};

}  // namespace

std::error_code create_directories_with_mode(const fs::path& dir, mode_t leaf_mode) {
  if (dir.empty()) return {};
  auto err = make_dir(dir, leaf_mode);
  if (err.value() != ENOENT || !dir.has_parent_path() || dir.parent_path() == dir) return err;
  if (auto parent = create_directories_with_mode(dir.parent_path(), 0777)) return parent;
  return make_dir(dir, leaf_mode);
}

fs::path account_home_dir() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE &&
         buffer.size() < (std::size_t{1} << 20))
    buffer.resize(buffer.size() * 2);
  if (found && found->pw_dir && found->pw_dir[0] == '/') return found->pw_dir;
  return "/";
}

fs::path default_data_dir() {
  const char* home = std::getenv("HOME");
  if (home && quorix_core::text::is_valid_utf8(home)) return fs::path(home) / ".quorix";
  // Without a usable HOME the user's home folder comes from the user database; a folder shared
  // by every user, such as /tmp, could be made by another one and hold their settings.
  return account_home_dir() / ".quorix";
}

std::expected<void, std::string> check_data_dir_owner(const fs::path& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(
        fmt::format("refused the data folder {}: {}", dir.string(), os_error_text(data_dir_error())));
  }
  if (auto refused = foreign_folder(dir, st)) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<void, std::string> make_private_data_dir(const fs::path& dir) {
  ::umask(077);
  if (auto err = create_directories_with_mode(dir, 0700))
    return std::unexpected(fmt::format("create {}: {}", dir.string(), os_error_text(err)));
  // The folder itself may be a link the user made to a folder elsewhere: that folder is the
  // data folder and is made private like one.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(fmt::format("open {}: {}", dir.string(), os_error_text(data_dir_error())));
  Tightener tightener;
  struct stat st {};
  if (::fstat(fd, &st) == 0) {
    // Another user's folder, or one others could have filled, is not ours to tighten or use.
    if (auto refused = foreign_folder(dir, st)) {
      ::close(fd);
      return std::unexpected(std::move(*refused));
    }
  }
  if (::fstat(fd, &st) != 0)
    tightener.note("tighten", dir, data_dir_error());
  else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0)
    tightener.note("tighten", dir, data_dir_error());
  tightener.walk(fd, dir, 0);
  ::close(fd);
  if (tightener.failure) return std::unexpected(std::move(*tightener.failure));
  return {};
}

}  // namespace quorix_core::runtime
