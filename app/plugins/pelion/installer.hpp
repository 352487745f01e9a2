#pragma once
// Installing one release of the agent runtime: the manifest from the release host, every shard
// streamed to the staging folder (resumed with Range requests) and checked against its SHA-256,
// the shards unpacked as one tar.gz stream on the blocking pool, the result moved into the
// version's folder, optionally activated, old versions pruned. One install runs at a time;
// the front-end can cancel it.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "app/plugins/pelion/versions.hpp"
#include "app/framework/app_handle.hpp"
#include "core/net/http_types.hpp"
#include "core/serde/record.hpp"

namespace quorix_app::plugins::pelion::installer {

inline constexpr std::string_view kProgressEvent = "pelion:install:progress";
inline constexpr std::string_view kReadyEvent = "pelion:install:ready";
inline constexpr std::string_view kCancelledText = "已取消安装";
// The release of the runtime that ships with the application, found relative to the running
// program: the first of `release_folder_places` that exists, as a file:// address.
std::string_view default_release_url();
std::vector<std::filesystem::path> release_folder_places(const std::filesystem::path& exe_dir);

// QUORIX_PELION_RELEASE_URL, else the built-in address. Besides https (and plain http to a
// loopback host), a file:// address reads the release from this machine's disk.
std::string release_base_url();
inline constexpr std::string_view kPlatformKey = "linux";
std::string_view arch_key();

struct ShardEntry {
  std::string name;
  std::string sha256;
  std::uint64_t size = 0;
};
QUORIX_RECORD(ShardEntry, name, sha256, size)

struct PelionManifest {
  std::string version;
  std::string platform;
  std::string arch;
  std::vector<ShardEntry> shards;
};
QUORIX_RECORD(PelionManifest, version, platform, arch, shards)

// What a release holds, as 64 lower-case hex digits: the SHA-256 over its shards' names,
// digests and sizes in order. Two releases with the same digest unpack the same archive.
std::string release_digest(const PelionManifest& manifest);
// The file in a version folder that holds the release_digest of what was unpacked there.
inline constexpr std::string_view kReleaseRecordName = ".release-digest";
// True when the release of `version` on this machine's disk (the one that ships with the
// application, or a file:// address) holds something else than the installed copy of that
// version, or the copy has no record of what it holds. False when the copy matches, when
// nothing of that version is installed, and when the release cannot be read here (a release
// host is never asked: a working copy is not replaced on a guess).
bool installed_copy_outdated(std::string_view version);

enum class InstallPhase { Manifest, Download, Verify, Extract, Done, Failed, Cancelled };
std::string_view phase_name(InstallPhase phase);

struct InstallProgress {
  InstallPhase phase = InstallPhase::Manifest;
  std::string message;
  std::uint64_t shard_idx = 0;
  std::uint64_t shard_count = 0;
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  bool background = false;
  std::string version;
};
nlohmann::ordered_json to_json(const InstallProgress& p);
void emit_progress(const AppHandle& app, const InstallProgress& p);

// The install: the path of the installed "run.sh", or the error text.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> install_to(AppHandle app,
                                                                                     std::string version,
                                                                                     bool background,
                                                                                     bool activate);
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> ensure_installed(AppHandle app);
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> install_background(AppHandle app);

// Errors: "open {}: {}", "read sha: {}", "sha256 mismatch for {}: expected {}, got {}".
std::expected<void, std::string> verify_sha256(const std::filesystem::path& path, std::string_view expected);
// Blocking. Errors: "open shard {}: {}", "no shards", "tar unpack: {}". Entries that would land
// outside `target` (dot-dot, absolute, through or towards a link outside), devices and FIFOs
// are skipped; set-id and sticky bits are dropped.
std::expected<void, std::string> extract_concat_tar_gz(const std::vector<std::filesystem::path>& files,
                                                       const std::filesystem::path& target);

// A plain file name: not empty, no slash or backslash, not "." or "..".
bool is_plain_file_name(std::string_view name);

quorix_core::net::CancelToken new_cancel_token();
// True when an install was running; its token is now set.
bool cancel_install();

struct InstallStatus {
  bool installed = false;
  std::optional<std::string> active_version;
  std::string latest_version;
  std::vector<std::string> installed_versions;
};
InstallStatus current_status();
nlohmann::ordered_json to_json(const InstallStatus& s);

}  // namespace quorix_app::plugins::pelion::installer
