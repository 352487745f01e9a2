#pragma once
// Whole-file writes that never leave a torn file: the contents go to a sibling "<name>.tmp",
// are flushed to disk, and replace the target with one rename.
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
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

std::expected<void, std::error_code> write_file_atomic(const std::filesystem::path& path,
                                                       std::string_view contents,
                                                       const AtomicWriteOptions& options = {});

// The sibling temporary path used for `path`.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// An operating-system error as the system shows it: its description followed by
// " (os error N)", e.g. "Permission denied (os error 13)".
std::string os_error_text(const std::error_code& ec);

}  // namespace quorix_core::runtime
