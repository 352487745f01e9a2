#pragma once
// The agent runtime's working folder (~/.quorix/pelion/workspace) as the front-end sees it:
// listing, text preview, import, delete, reveal, plus the file picker, the size probe and the
// attachment probe. Every name from the front-end is confined to the folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/serde/serde.hpp"

namespace quorix_app::commands::bram_files {

struct BramFileEntry {
  std::string name;
  std::string path;
  std::uint64_t size = 0;
  std::int64_t modified_ms = 0;
  bool is_dir = false;
};
QUORIX_RECORD(BramFileEntry, name, path, size, modified_ms, is_dir)

struct PathStat {
  bool exists = false;
  std::uint64_t size = 0;
};
QUORIX_RECORD(PathStat, exists, size)

struct AttachmentInfo {
  std::uint64_t size = 0;
  std::string name;
};
QUORIX_RECORD(AttachmentInfo, size, name)

inline constexpr std::uint64_t kPreviewLimit = 512 * 1024;

std::expected<std::filesystem::path, std::string> workspace();
std::expected<std::filesystem::path, std::string> resolve_existing(std::string_view name);
std::expected<std::vector<BramFileEntry>, std::string> list();
std::expected<std::string, std::string> read_text(std::string_view name);
std::expected<std::vector<std::string>, std::string> import(const std::vector<std::string>& sources);
std::expected<void, std::string> remove(std::string_view name);
std::expected<void, std::string> reveal(std::string_view name);
PathStat path_stat(std::string_view path);
std::expected<AttachmentInfo, std::string> attachment_stat(std::string_view path);

// Milliseconds since the epoch of a file time; 0 before the epoch.
std::int64_t unix_ms(std::filesystem::file_time_type t);

}  // namespace quorix_app::commands::bram_files
