#pragma once
// Fetches the on-device recogniser's two model files in the background: one task per process,
// five attempts with growing pauses, two sources ordered by the user's locale, resumption of
// interrupted transfers with Range requests, a size floor and a SHA-256 check per file, and an
// atomic rename into place. Nothing that fails verification ever carries a model file's name.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/net/http_types.hpp"

namespace quorix_core::asr::sherpa_local {

using errors::QuorixError;
using DownloadResult = std::expected<void, QuorixError>;

// How far one file's transfer has got; `total` is the size of the whole file when the server
// told it (the resumed part included).
struct DownloadProgress {
  std::string file_name;
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

// Limits and hooks of one transfer. A transfer has no overall time limit (the model is large),
// but a peer that cannot be reached or stops sending ends it.
struct DownloadOptions {
  std::chrono::milliseconds connect_timeout{15'000};
  // Longest wait for the next byte of the body.
  std::chrono::milliseconds idle_timeout{60'000};
  net::CancelToken cancel;
  // Called on the transferring thread as the body arrives, at most once per chunk.
  std::function<void(const DownloadProgress&)> on_progress;
};

// One file of the model.
struct ModelFile {
  std::string name;            // "model.int8.onnx"
  std::string sha256;          // 64 lowercase hexadecimal characters
  std::uint64_t min_size = 1;  // the size floor
};

// Everything one download run needs; default_model_plan() gives the built-in one.
struct ModelDownloadPlan {
  std::filesystem::path dir;
  std::vector<std::string> bases;
  std::vector<ModelFile> files;
  // Pause after failed attempt n is 2^n of this unit (2, 4, 8, 16 s by default).
  std::chrono::milliseconds backoff_unit{1000};
  int attempts = 5;
  DownloadOptions options;
};

// The relative path of one file under a base address.
inline constexpr std::string_view kModelRelease = "models/sensevoice-int8-2024-07-17";

// The global host and the mirror, and the two files with their digests. The hosts come from
// QUORIX_ASR_MODEL_BASE_URL and QUORIX_ASR_MODEL_MIRROR_URL; a missing one is left out.
std::vector<std::string> configured_base_urls(bool chinese_first);
ModelDownloadPlan default_model_plan();

// True while a download task exists in this process.
extern std::atomic<bool> MODEL_DOWNLOAD_IN_FLIGHT;

// Starts the download task on the blocking pool when the model is missing and no task runs;
// returns at once. True when it started one.
bool spawn_background_download_if_missing();
// The same for any plan (tests point it at a loopback server and a temporary folder).
bool spawn_background_download_if_missing(ModelDownloadPlan plan);

// The task: up to plan.attempts attempts, pausing between them; clears
// MODEL_DOWNLOAD_IN_FLIGHT when it ends. Returns the last attempt's outcome.
DownloadResult download_default_model_with_retries(const ModelDownloadPlan& plan);
// One attempt: both files, then the completeness check.
DownloadResult download_default_model_once(const ModelDownloadPlan& plan);

// Makes sure one file is present and verified at `target`, trying each base in order.
DownloadResult download_required_file(const std::vector<std::string>& bases, std::string_view file_name,
                                      const std::filesystem::path& target, std::string_view expected,
                                      std::uint64_t min_size, const DownloadOptions& options = {});

// One address into `target` through the temporary file beside it, resuming what is there.
DownloadResult download_file_resumable(const std::string& url, std::string_view file_name,
                                       const std::filesystem::path& target, std::string_view expected,
                                       std::uint64_t min_size, const DownloadOptions& options = {});

// <base without trailing "/">/models/sensevoice-int8-2024-07-17/<file_name>
std::string model_file_url(std::string_view base, std::string_view file_name);
// The temporary file: the target's name with its last extension replaced by "download".
std::filesystem::path temporary_path(const std::filesystem::path& target);

// The bases in the order they are tried: the mirror first for a Chinese locale.
std::vector<std::string> model_base_urls();
// Whether any of the locale candidates names mainland China.
bool locale_is_chinese(const std::vector<std::string>& candidates);
// The environment's locale variables (LC_ALL, LC_MESSAGES, LANGUAGE, LANG) that hold text.
std::vector<std::string> locale_candidates();

// Runs `program` with `args` and returns its trimmed standard output when it started, exited
// with 0 and printed something.
std::optional<std::string> command_output(const std::string& program, const std::vector<std::string>& args);

std::expected<bool, QuorixError> file_sha256_matches(const std::filesystem::path& path,
                                                     std::string_view expected);
bool content_range_starts_at(const net::Headers& headers, std::uint64_t start);
std::optional<std::uint64_t> content_range_total_len(const net::Headers& headers);
DownloadResult finalize_download(const std::filesystem::path& temporary, const std::filesystem::path& target);

}  // namespace quorix_core::asr::sherpa_local
