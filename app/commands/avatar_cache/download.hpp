#pragma once
// Streaming an asset into the avatar cache: the body goes frame by frame into a sibling file
// named like the destination with the extension "downloading", which is renamed into place
// only once the body is complete, so a file under its final name is always whole. Downloads
// to one destination are serialised in the process; the one that waited finds the finished
// file and downloads nothing.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/net/http_client.hpp"

namespace quorix_app::commands::avatar_cache {

// Limits on every asset download: a peer that cannot be reached, that stops sending, or that
// sends without end (whatever its HEAD answer announced) fails the download.
struct DownloadLimits {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds idle{30'000};  // longest wait for the next byte
  std::uint64_t max_bytes = 512ull << 20;  // far above any avatar model or animation
};
DownloadLimits download_limits();
void set_download_limits(DownloadLimits limits);

// The destination with its extension replaced by "downloading" (added when it has none).
std::filesystem::path downloading_path(const std::filesystem::path& dest);

// Which caller's messages a failure carries: the avatar refresh's or the role switch's.
enum class DownloadTexts { Refresh, Switch };

struct DownloadResult {
  bool already_present = false;  // another download had finished the file meanwhile
  std::uint64_t bytes = 0;
};

// GETs `url` (no total time limit: the connect and idle limits of download_limits() end a
// stalled peer) and writes it to `dest`. `on_data` sees the length of every data frame once it is written.
// Refresh errors: "download {url}: {e}", "download {url}: HTTP {status}", "read {url}: {e}",
// "write {tmp}: {e}", "rename: {e}". Switch errors: the same two "download" texts,
// "create {tmp}: {e}", "read chunk: {e}", "write chunk: {e}", "rename: {e}". A failure leaves
// the temporary file behind and never touches `dest`, except a body larger than the limit
// ("download {url}: body larger than {n} bytes" for both callers), which leaves no file.
boost::asio::awaitable<std::expected<DownloadResult, std::string>> download_to(
    quorix_core::net::HttpClient client, std::string url, std::filesystem::path dest, DownloadTexts texts,
    std::function<void(std::size_t)> on_data = {});

}  // namespace quorix_app::commands::avatar_cache
