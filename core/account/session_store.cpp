#include "core/account/session_store.hpp"

#include <sys/stat.h>

#include <system_error>

#include "core/config/config.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"

namespace quorix_core::account {
namespace {

constexpr std::string_view kSessionStoreLog = "quorix_core";

std::mutex session_mutex;

}  // namespace

std::filesystem::path auth_path() { return config::config_dir() / "auth.json"; }

AuthData load_auth_data() {
  const auto path = auth_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) || ec) return {};
  // A pipe or device in its place would hold start-up and every command that asks for the
  // session; it reads as signed out instead.
  auto text = runtime::read_regular_file(path);
  if (!text) {
    runtime::log::warn(kSessionStoreLog, "read {}: {}", path.string(), text.error());
    return {};
  }
  auto data = serde::from_json<AuthData>(*text);
  if (!data) return {};
  return std::move(*data);
}

nlohmann::ordered_json auth_data_to_json(const AuthData& data) { return serde::to_json_value(data); }

std::expected<void, std::string> save_auth_data(const AuthData& data) {
  const std::string text = serde::to_json(data, 2);
  runtime::AtomicWriteOptions options;
  options.mode = S_IRUSR | S_IWUSR;  // bearer and refresh tokens
  auto written = runtime::write_file_atomic(auth_path(), text, options);
  if (!written) return std::unexpected(runtime::os_error_text(written.error()));
  return {};
}

std::unique_lock<std::mutex> lock_session_writes() { return std::unique_lock(session_mutex); }

std::expected<void, std::string> store_session(const AuthTokens& tokens, const AuthUser& user) {
  auto lock = lock_session_writes();
  return save_auth_data(AuthData{tokens, user});
}

std::expected<void, std::string> clear_session() {
  auto lock = lock_session_writes();
  const auto path = auth_path();
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec || !std::filesystem::exists(status)) return {};
  if (!std::filesystem::remove(path, ec) && ec) return std::unexpected(runtime::os_error_text(ec));
  return {};
}

}  // namespace quorix_core::account
