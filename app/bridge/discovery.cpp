#include "app/bridge/discovery.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/runtime/atomic_file.hpp"

namespace quorix_app::bridge {

std::expected<void, std::string> write_discovery(const std::filesystem::path& data_dir, std::uint16_t port,
                                                 const std::string& token) {
  nlohmann::ordered_json doc{{"port", port}, {"token", token}, {"pid", static_cast<long>(::getpid())}};
  return write_owner_only(data_dir / kDiscoveryFile, doc.dump());
}

std::expected<void, std::string> write_owner_only(const std::filesystem::path& path,
                                                  const std::string& text) {
  auto written = quorix_core::runtime::write_file_atomic(path, text, {.mode = 0600, .before_rename = {}});
  if (!written)
    return std::unexpected(
        fmt::format("write {}: {}", path.string(), quorix_core::runtime::os_error_text(written.error())));
  return {};
}

void remove_discovery(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::remove(data_dir / kDiscoveryFile, ec);
}

}  // namespace quorix_app::bridge
