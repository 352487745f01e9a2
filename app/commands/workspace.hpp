#pragma once
// The assistant's workspace folder (~/.quorix/workspace): the user's imported files and the
// files the assistant produced, with their origin kept in ".meta.json". Every change sends
// "workspace:changed".
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/serde/serde.hpp"

namespace quorix_app {
struct AppHandle;
}

namespace quorix_app::commands::workspace {

inline constexpr std::string_view kChangedEvent = "workspace:changed";

struct FileMeta {
  std::string source;
  std::int64_t created_ts = 0;
};
QUORIX_RECORD(FileMeta, source, created_ts)

struct WsFileInfo {
  std::string name;
  std::uint64_t size = 0;
  std::string size_human;
  std::string source;
  std::int64_t created_ts = 0;
  std::int64_t modified_ts = 0;
};
QUORIX_RECORD(WsFileInfo, name, size, size_human, source, created_ts, modified_ts)

using MetaMap = std::map<std::string, FileMeta>;

std::filesystem::path ensure_root();
std::filesystem::path meta_path();
// Records that do not read are skipped; a file that is no JSON object reads as empty.
MetaMap load_meta();
void save_meta(const MetaMap& meta);
std::string human_size(std::uint64_t bytes);

std::expected<std::vector<WsFileInfo>, std::string> list();
std::vector<WsFileInfo> import(const AppHandle* app, const std::vector<std::string>& paths);
std::expected<void, std::string> remove(const AppHandle* app, const std::string& name);
std::expected<std::string, std::string> resolve_path(const std::string& name);
std::expected<void, std::string> register_ai_file(const AppHandle* app, const std::string& name);

}  // namespace quorix_app::commands::workspace
