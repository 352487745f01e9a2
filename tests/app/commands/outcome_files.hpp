#pragma once
// Small helpers of the workspace, skill and agent command tests: a command's outcome as one
// JSON value (its answer, or {"error": text}), and whole files written and read as bytes.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/commands/call.hpp"

namespace quorix_test {

inline nlohmann::json result(const quorix_app::commands::Outcome& o) {
  if (!o) return nlohmann::json{{"error", o.error()}};
  return nlohmann::json::parse(std::get<nlohmann::ordered_json>(*o).dump());
}

inline void write(const std::filesystem::path& p, std::string_view text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace quorix_test
