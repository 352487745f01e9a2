#pragma once
// The process's limit on open files. Desktops start programs with a soft limit of 1024 and a
// far higher hard one; every page, local server connection, database and log file takes a
// descriptor, so the soft limit is raised to the hard one at start.
#include <cstdint>
#include <expected>
#include <string>

namespace quorix_core::runtime {

// Raises the soft limit to the hard limit; the soft limit in force afterwards, or the system's
// reason why it could not be read or changed.
std::expected<std::uint64_t, std::string> raise_open_file_limit();

}  // namespace quorix_core::runtime
