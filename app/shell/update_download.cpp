#include "app/shell/update_download.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <fstream>
#include <memory>

#include <fmt/format.h>

#include "app/commands/args.hpp"
#include "app/framework/app_handle.hpp"
#include "app/shell/update_signature.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/logging.hpp"
#include "core/text/log_text.hpp"

namespace quorix_app::updater {
namespace {

namespace fs = std::filesystem;
namespace log = quorix_core::runtime::log;
constexpr std::string_view kUpdateDownloadLog = "quorix_app";

// A download larger than this is not an update of this application.
constexpr std::uint64_t kMaxUpdateBytes = std::uint64_t{1} << 30;
// Progress is reported at about every percent, and at least every this many bytes without a
// known total.
constexpr std::uint64_t kProgressStep = 256 * 1024;

constexpr std::chrono::milliseconds kDefaultCheckLimit{15000};
constexpr std::chrono::milliseconds kLongestCheckLimit{120000};

bool http_address(std::string_view url) {
  auto lower = [](std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
  };
  const std::string head = lower(url.substr(0, 8));
  return head.starts_with("http://") || head.starts_with("https://");
}

// The staged file's name carries the version when it is plainly a version.
std::string file_name_for(std::string_view version) {
  const bool plain = !version.empty() && std::ranges::all_of(version, [](unsigned char c) {
    return std::isalnum(c) || c == '.' || c == '-' || c == '+';
  });
  return plain ? fmt::format("quorix-{}.update", version) : std::string("quorix.update");
}

std::optional<std::uint64_t> content_length(const quorix_core::net::Headers& headers) {
  auto value = headers.get("Content-Length");
  if (!value || value->empty() || value->size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : *value) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

std::chrono::milliseconds check_limit(const commands::Payload& payload, std::string_view op) {
  commands::Args args(op, payload);
  auto given = args.get_optional<std::int64_t>("timeout");
  if (!given || !*given || **given <= 0) return kDefaultCheckLimit;
  return std::min(std::chrono::milliseconds(**given), kLongestCheckLimit);
}

struct Shared {
  UpdaterOperations options;
  quorix_core::net::HttpClient client;
  std::atomic<bool> downloading{false};
};

}  // namespace

boost::asio::awaitable<std::expected<DownloadedUpdate, std::string>> download_update(
    quorix_core::net::HttpClient& client, const UpdateOffer& offer, std::string public_key, fs::path folder,
    std::function<void(const DownloadProgress&)> progress) {
  const auto& entry = offer.raw["platforms"][std::string(kPlatformKey)];
  const std::string url = entry["url"].get<std::string>();
  const std::string signature = entry["signature"].get<std::string>();
  if (!http_address(url)) co_return std::unexpected(std::string("the update's address is not http or https"));

  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) co_return std::unexpected(fmt::format("create {}: {}", folder.string(), ec.message()));
  const fs::path final_file = folder / file_name_for(offer.version);
  const fs::path part = fs::path(final_file) += ".part";
  auto discard = [&] {
    std::error_code ignored;
    fs::remove(part, ignored);
  };

  quorix_core::net::HttpRequest request;
  request.url = url;
  request.timeout = std::chrono::milliseconds(0);  // a large file on a slow line; the idle limit holds
  auto open_op = client.open(std::move(request));
  auto opened = co_await std::move(open_op);
  if (!opened) co_return std::unexpected("download the update: " + opened.error().message);
  if (opened->status() < 200 || opened->status() > 299)
    co_return std::unexpected("download the update: HTTP " + quorix_core::net::status_text(opened->status()));

  DownloadProgress at;
  at.total = content_length(opened->headers());
  if (at.total && *at.total > kMaxUpdateBytes)
    co_return std::unexpected(fmt::format("the update is larger than {} bytes", kMaxUpdateBytes));
  std::ofstream out(part, std::ios::binary | std::ios::trunc);
  if (!out) co_return std::unexpected(fmt::format("create {}: cannot write", part.string()));
  if (progress) progress(at);
  const std::uint64_t step = at.total ? std::max<std::uint64_t>(*at.total / 100, 1) : kProgressStep;
  std::uint64_t reported = 0;
  for (;;) {
    auto piece_op = opened->next();
    auto piece = co_await std::move(piece_op);
    if (!piece) {
      out.close();
      discard();
      co_return std::unexpected("download the update: " + piece.error().message);
    }
    if (!*piece) break;
    at.downloaded += (*piece)->size();
    if (at.downloaded > kMaxUpdateBytes) {
      out.close();
      discard();
      co_return std::unexpected(fmt::format("the update is larger than {} bytes", kMaxUpdateBytes));
    }
    out.write((*piece)->data(), static_cast<std::streamsize>((*piece)->size()));
    if (!out) {
      out.close();
      discard();
      co_return std::unexpected(fmt::format("write {}: failed", part.string()));
    }
    if (progress && at.downloaded - reported >= step) {
      reported = at.downloaded;
      progress(at);
    }
  }
  out.close();
  if (!out) {
    discard();
    co_return std::unexpected(fmt::format("write {}: failed", part.string()));
  }
  if (at.total && at.downloaded != *at.total) {
    discard();
    co_return std::unexpected(
        fmt::format("download the update: {} of {} bytes arrived", at.downloaded, *at.total));
  }
  if (progress && reported != at.downloaded) progress(at);

  auto verified = context::verify_update_file(part, signature, public_key);
  if (!verified) {
    discard();
    co_return std::unexpected(verified.error().message);
  }
  fs::rename(part, final_file, ec);
  if (ec) {
    discard();
    co_return std::unexpected(fmt::format("rename {}: {}", part.string(), ec.message()));
  }
  co_return DownloadedUpdate{offer.version, final_file, at.downloaded};
}

void register_updater_operations(commands::CommandTable& table, UpdaterOperations options) {
  auto shared = std::make_shared<Shared>();
  shared->options = std::move(options);

  table.add_async(
      "plugin:updater|check",
      [shared](commands::CommandContext&,
               commands::Payload payload) -> boost::asio::awaitable<commands::Outcome> {
        const auto limit = check_limit(payload, "plugin:updater|check");
        auto op = check_for_update(shared->client, shared->options.settings, shared->options.current_version,
                                   limit);
        auto offer = co_await std::move(op);
        if (!offer) co_return std::unexpected(offer.error());
        if (!*offer) co_return commands::json_answer(nullptr);
        co_return commands::json_answer(nlohmann::ordered_json(update_available_payload(**offer)));
      });

  table.add_async(
      "plugin:updater|download",
      [shared](commands::CommandContext& ctx,
               commands::Payload payload) -> boost::asio::awaitable<commands::Outcome> {
        if (shared->downloading.exchange(true))
          co_return std::unexpected(std::string("an update is already being downloaded"));
        struct Release {
          std::atomic<bool>& flag;
          ~Release() { flag = false; }
        } release{shared->downloading};

        const auto limit = check_limit(payload, "plugin:updater|download");
        auto check_op = check_for_update(shared->client, shared->options.settings,
                                         shared->options.current_version, limit);
        auto offer = co_await std::move(check_op);
        if (!offer) co_return std::unexpected(offer.error());
        if (!*offer) co_return std::unexpected(std::string("no update is offered"));

        const AppHandle* app = ctx.app;
        auto report = [app](const DownloadProgress& p) {
          if (!app) return;
          app->emit_event(kDownloadProgressEvent,
                          {{"downloaded", p.downloaded},
                           {"total", p.total ? nlohmann::ordered_json(*p.total) : nlohmann::ordered_json()}});
        };
        auto download_op = download_update(shared->client, **offer, shared->options.settings.public_key,
                                           shared->options.folder, report);
        auto done = co_await std::move(download_op);
        if (!done) {
          log::warn(kUpdateDownloadLog, "[updater] download failed: {}",
                    quorix_core::text::escape_for_log(done.error()));
          co_return std::unexpected(done.error());
        }
        log::info(kUpdateDownloadLog, "[updater] v{} downloaded and verified ({} bytes)",
                  quorix_core::text::escape_for_log(done->version), done->bytes);
        co_return commands::json_answer(
            {{"version", done->version}, {"path", done->file.string()}, {"bytes", done->bytes}});
      });
}

}  // namespace quorix_app::updater
