#pragma once
// Whole files. Writes never leave a torn file: the contents go to a temporary file of their
// own beside the target, are flushed to disk, and replace the target with one rename. Reads
// refuse anything but a regular file before they could block on it.
//
// The temporary file is ".<name>.<pid>.<16 hex digits>.tmp", created exclusively and never
// through a link, so two writers of one file, or a link planted beside it, cannot meet the
// bytes being written. A write killed part-way leaves that file behind;
// remove_atomic_write_leftovers() clears those of ended processes.
#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace quorix_core::runtime {

struct AtomicWriteOptions {
  // Permission bits of the new file, applied at creation regardless of the umask.
  mode_t mode = 0644;
  // Called after the temporary file is complete and before the rename; returning false
  // abandons the write. Lets tests stop a write at its most delicate moment.
  std::function<bool()> before_rename;
};

// Replaces `path` (a symbolic link named `path` is replaced, never written through).
std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents,
                                                       const AtomicWriteOptions& options = {});

// Which step of write_file_atomic failed: making and filling the temporary file, or putting
// it in place (the target is unchanged either way).
enum class AtomicWriteStep { WriteTemp, Rename };
struct AtomicWriteFailure {
  AtomicWriteStep step;
  std::error_code code;
};
std::expected<void, AtomicWriteFailure> write_file_atomic_steps(const std::filesystem::path& path,
                                                                std::string_view contents,
                                                                const AtomicWriteOptions& options = {});

// The process that made `file_name` when it is the name of write_file_atomic's temporary
// file, else none.
std::optional<pid_t> atomic_write_temp_owner(std::string_view file_name);

// Removes the temporary files of write_file_atomic in `dir` (not its subfolders) whose
// process has ended; those of running processes may still be renamed into place. Returns the
// number removed.
std::size_t remove_atomic_write_leftovers(const std::filesystem::path& dir);

// The whole content of a regular file. The open never waits (a pipe with no writer would
// hold it), and a pipe, device or socket is refused with "not a regular file" before any
// read; other failures give os_error_text ("Is a directory (os error 21)"). A file of more
// than `max_bytes` is refused with "larger than <max_bytes> bytes", however it grows while
// it is read.
inline constexpr std::size_t kNoReadLimit = static_cast<std::size_t>(-1);
std::expected<std::string, std::string> read_regular_file(const std::filesystem::path& path,
                                                          std::size_t max_bytes = kNoReadLimit);

// A descriptor of a regular file opened for reading, by the same rule as read_regular_file:
// the open never waits, and anything but a regular file is refused before any read. The caller
// closes it.
std::expected<int, std::string> open_regular_file(const std::filesystem::path& path);

// An operating-system error as the system shows it: its description followed by
// " (os error N)", e.g. "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);
// The same for an errno value.
std::string os_error_text(int errno_value);

}  // namespace quorix_core::runtime
