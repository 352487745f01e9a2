// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "app/commands/assistant/profiles.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/commands/account_state.hpp"
#include "app/commands/assistant/agent_list.hpp"
#include "app/commands/assistant/session_control.hpp"
#include "app/commands/avatar_cache/download.hpp"
#include "app/commands/avatar_cache/refresh.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "core/runtime/atomic_file.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands::assistant {

namespace fs = std::filesystem;
namespace net = quorix_core::net;
namespace rt = quorix_core::runtime;
namespace serde = quorix_core::serde;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view kProfilesLog = "quorix_app::commands::assistant::profiles";
constexpr const char* kRoleFile = "selected_role.txt";

// The role detail as the switch reads it: only what it downloads.
struct SwitchMotion {
  std::string vrma_url;
};
constexpr auto serde_record(serde::tag<SwitchMotion>) {
  return serde::record<SwitchMotion>("AgentMotion", serde::field("vrma_url", &SwitchMotion::vrma_url));
}
struct AgentCaps {
  std::vector<SwitchMotion> motions;
};
constexpr auto serde_record(serde::tag<AgentCaps>) {
  return serde::record<AgentCaps>("AgentCaps", serde::field("motions", &AgentCaps::motions).or_default());
}
struct AgentDetailFull {
  std::optional<std::string> vrm_url;
  AgentCaps capabilities;
};
constexpr auto serde_record(serde::tag<AgentDetailFull>) {
  return serde::record<AgentDetailFull>(
      "AgentDetailFull", serde::field("vrm_url", &AgentDetailFull::vrm_url),
      serde::field("capabilities", &AgentDetailFull::capabilities).or_default());
}
struct AgentDetailEnvelope {
  AgentDetailFull agent;
};
QUORIX_RECORD(AgentDetailEnvelope, agent)

bool tagged_for_us(const std::vector<std::string>& tags) {
  static constexpr std::string_view kTag = "norvalex";
  return std::any_of(tags.begin(), tags.end(), [](const std::string& tag) {
    if (tag.size() != kTag.size()) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
      char c = tag[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != kTag[i]) return false;
    }
    return true;
  });
}

bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

void emit(AppHandle* app, std::string_view event, const nlohmann::ordered_json& payload) {
  if (app != nullptr) app->emit_event(event, payload);
}

void emit_progress(AppHandle* app, const DownloadProgress& p) {
  emit(app, "assistant:download-progress", serde::to_json_value(p));
}

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// The expected size a HEAD answer announces; 0 when the request fails or announces none.
awaitable<std::uint64_t> probe_size(net::HttpClient client, std::string url) {
  const auto limits = avatar_cache::download_limits();
  net::HttpRequest request;
  request.method = "HEAD";
  request.url = std::move(url);
  request.connect_timeout = limits.connect;
  request.idle_timeout = limits.idle;
  auto asking = client.request(std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer) co_return 0;
  const auto length = answer->headers.get("content-length");
  if (!length) co_return 0;
  std::uint64_t value = 0;
  const auto text = quorix_core::text::trim(*length);
  if (text.empty()) co_return 0;
  for (char c : text) {
    if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) co_return 0;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  co_return value;
}

}  // namespace

fs::path cache_root() { return avatar_cache::cache_dir(); }

std::expected<std::string, std::string> dialog_base_url(AppState& state) {
  std::optional<quorix_core::account::RemoteServiceConfig> config;
  if (state.account != nullptr) config = state.account->remote.current();
  if (!config || !config->dialog) return std::unexpected(std::string("No dialog config available"));
  return config->dialog->base_url;
}

std::optional<std::string> load_selected_role() {
  auto text = rt::read_regular_file(cache_root() / kRoleFile);
  if (!text) return std::nullopt;
  const auto trimmed = quorix_core::text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<void, std::string> save_selected_role(std::string_view id) {
  std::error_code ec;
  fs::create_directories(cache_root(), ec);
  if (ec) return std::unexpected(rt::os_error_text(ec));
  const fs::path file = cache_root() / kRoleFile;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(rt::os_error_text(errno));
  std::string_view rest = id;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      return std::unexpected(rt::os_error_text(err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return std::unexpected(rt::os_error_text(errno));
  return {};
}

void apply_role_to_state(AppState& state, std::string_view id) {
  if (state.account == nullptr) return;
  auto& remote = state.account->remote;
  remote.update([&](std::optional<quorix_core::account::RemoteServiceConfig>& config) {
    if (config) quorix_core::config::write_dialog_role(*config, id);
  });
  auto copy = remote.current();
  if (!copy) return;
  auto lock = lock_or_recover(state.engine_mutex);
  if (state.engine) state.engine->set_remote_config(std::move(*copy));
}

void apply_persisted_role(AppState& state) {
  if (auto role = load_selected_role()) apply_role_to_state(state, *role);
}

nlohmann::ordered_json get_active_assistant(AppState& state) {
  if (state.account != nullptr) {
    const auto config = state.account->remote.current();
    if (config && config->dialog) {
      const auto& extra = config->dialog->extra_params;
      if (extra.is_object()) {
        const auto role = extra.find("role");
        if (role != extra.end() && role->is_string()) return *role;
      }
    }
  }
  if (auto stored = load_selected_role()) return *stored;
  return nullptr;
}

std::optional<DownloadProgress> progress_after(ProgressState& state, std::uint64_t bytes, std::uint64_t total,
                                               Clock::time_point now, std::string_view id) {
  state.downloaded += bytes;
  float progress = 0.0f;
  if (total > 0)
    progress = std::min(0.999f, static_cast<float>(state.downloaded) / static_cast<float>(total));
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(now - state.last_at);
  if (!(progress - state.last_progress >= 0.005f || since.count() >= 100)) return std::nullopt;
  state.last_progress = progress;
  state.last_at = now;
  return DownloadProgress{std::string(id), state.downloaded, total, progress};
}

awaitable<std::expected<void, std::string>> stream_download(AppHandle* app, net::HttpClient client,
                                                            std::string id, PlanEntry entry,
                                                            std::uint64_t total, ProgressState& progress) {
  auto on_data = [app, &id, total, &progress](std::size_t n) {
    if (auto due = progress_after(progress, n, total, Clock::now(), id)) emit_progress(app, *due);
  };
  auto downloading = avatar_cache::download_to(std::move(client), std::move(entry.url), std::move(entry.dest),
                                               avatar_cache::DownloadTexts::Switch, on_data);
  auto done = co_await std::move(downloading);
  if (!done) co_return std::unexpected(std::move(done.error()));
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<void, std::string>> switch_assistant(AppHandle* app, AppState& state,
                                                             std::string id) {
  if (quorix_core::text::trim(id).empty()) co_return std::unexpected(std::string("empty assistant id"));
  const auto hooks = assistant_session_hooks();

  const bool was_active = hooks.is_active();
  if (was_active) {
    rt::log::info(kProfilesLog, "switch_assistant: ending current session before switching to {}", id);
    hooks.end_public(app);
  }

  auto endpoint = dialog_base_url(state);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto base = ws_to_http_base(*endpoint);
  if (!base) co_return std::unexpected(std::move(base.error()));

  auto client = avatar_cache::engine_http_client(state);
  AgentDetailFull detail;
  {
    auto fetching = avatar_cache::fetch_agent_detail_body(client, *base, id);
    auto body = co_await std::move(fetching);
    if (!body) co_return std::unexpected(std::move(body.error()));
    auto decoded = serde::from_json<AgentDetailEnvelope>(*body);
    if (!decoded) co_return std::unexpected("parse agent detail: " + decoded.error().message());
    detail = std::move(decoded->agent);
  }

  for (const auto& dir : {avatar_cache::models_dir(), avatar_cache::animations_dir()}) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) co_return std::unexpected(rt::os_error_text(ec));
  }

  std::vector<PlanEntry> plan;
  if (detail.vrm_url) {
    auto dest = avatar_cache::models_dir() / url_to_filename(*detail.vrm_url);
    if (!present(dest)) plan.push_back({resolve_url(*base, *detail.vrm_url), std::move(dest)});
  }
  for (const auto& motion : detail.capabilities.motions) {
    auto dest = avatar_cache::animations_dir() / url_to_filename(motion.vrma_url);
    if (!present(dest)) plan.push_back({resolve_url(*base, motion.vrma_url), std::move(dest)});
  }

  if (plan.empty()) {
    emit_progress(app, {id, 1, 1, 1.0f});
  } else {
    std::uint64_t total = 0;
    for (const auto& entry : plan) {
      auto probing = probe_size(client, entry.url);
      total += co_await std::move(probing);
    }
    if (total == 0) emit_progress(app, {id, 0, 0, 0.0f});

    ProgressState progress;
    progress.last_at = Clock::now();
    for (auto& entry : plan) {
      auto downloading = stream_download(app, client, id, entry, total, progress);
      auto done = co_await std::move(downloading);
      if (!done) {
        nlohmann::ordered_json payload;
        payload["id"] = id;
        payload["message"] = done.error();
        emit(app, "assistant:download-error", payload);
        co_return std::unexpected(std::move(done.error()));
      }
    }
    std::uint64_t final_count = total > 0 ? total : (progress.downloaded > 0 ? progress.downloaded : 1);
    emit_progress(app, {id, final_count, final_count, 1.0f});
  }

  if (auto saved = save_selected_role(id); !saved) co_return std::unexpected(std::move(saved.error()));
  apply_role_to_state(state, id);

  auto refreshing = avatar_cache::fetch_avatar_config_inner(state);
  (void)co_await std::move(refreshing);

  emit(app, "assistant:switched", nlohmann::ordered_json{{"id", id}});
  emit(app, "avatar:config-updated", nlohmann::ordered_json{{"id", id}});

  if (was_active) {
    const auto deadline = Clock::now() + hooks.cleanup_wait;
    while (hooks.cleanup_pending() && Clock::now() < deadline) {
      auto sleeping = sleep_for(hooks.cleanup_poll);
      co_await std::move(sleeping);
    }
    if (hooks.cleanup_pending()) {
      const std::string message = "previous session did not finish cleanup in 2s";
      rt::log::warn(kProfilesLog, "switch_assistant: {}, skipping restart", message);
      emit(app, "assistant:error", message);
      co_return std::expected<void, std::string>();
    }
  }

  auto starting = hooks.begin_voice(app, &state);
  auto started = co_await std::move(starting);
  if (!started) {
    rt::log::error(kProfilesLog, "switch_assistant: failed to start assistant: {}", started.error());
    emit(app, "assistant:error", "Failed to start: " + started.error());
  }
  co_return std::expected<void, std::string>();
}

awaitable<std::expected<std::vector<AssistantInfo>, std::string>> list_assistants(AppState& state) {
  if (state.account != nullptr && !state.account->remote.current()) {
    auto fetching = state.account->remote.fetch();
    auto fetched = co_await std::move(fetching);
    if (!fetched) co_return std::unexpected(std::move(fetched.error()));
  }
  auto endpoint = dialog_base_url(state);
  if (!endpoint) co_return std::unexpected(std::move(endpoint.error()));
  auto base = ws_to_http_base(*endpoint);
  if (!base) co_return std::unexpected(std::move(base.error()));

  auto client = avatar_cache::engine_http_client(state);
  net::HttpRequest request;
  request.url = *base + "/agents";
  auto opening = client.open(std::move(request));
  auto stream = co_await std::move(opening);
  if (!stream) co_return std::unexpected("fetch agents: " + stream.error().text());
  if (stream->status() < 200 || stream->status() > 299)
    co_return std::unexpected("fetch agents: HTTP " + net::status_text(stream->status()));
  auto reading = stream->read_all();
  auto body = co_await std::move(reading);
  if (!body) co_return std::unexpected("parse agents: " + body.error().text());
  auto summaries = decode_agent_list(*body);
  if (!summaries) co_return std::unexpected("parse agents: " + summaries.error());

  std::vector<AssistantInfo> out;
  for (auto& s : *summaries) {
    if (!tagged_for_us(s.tags)) continue;
    AssistantInfo info;
    info.id = s.id.value_or(s.name);
    info.name = s.name;
    info.display_name = s.display_name && !s.display_name->empty() ? *s.display_name : s.name;
    info.description = std::move(s.description);
    info.tags = std::move(s.tags);
    if (s.avatar_url) info.avatar_url = resolve_url(*base, *s.avatar_url);
    if (s.thumbnail_url) info.thumbnail_url = resolve_url(*base, *s.thumbnail_url);
    info.downloaded = s.vrm_url && present(avatar_cache::models_dir() / url_to_filename(*s.vrm_url));
    info.vrm_url = std::move(s.vrm_url);
    out.push_back(std::move(info));
  }
  co_return out;
}

}  // namespace quorix_app::commands::assistant

namespace quorix_app::commands {

void register_assistant_profiles_commands(CommandTable& table) {
  using namespace assistant;
  table.add_async("switch_assistant", [](CommandContext& ctx, Payload payload) -> awaitable<Outcome> {
    Args args("switch_assistant", payload);
    auto id = args.get<std::string>("id");
    if (!id) co_return std::unexpected(id.error());
    if (ctx.state == nullptr) co_return std::unexpected(std::string("No dialog config available"));
    auto switching = switch_assistant(ctx.app, *ctx.state, std::move(*id));
    auto switched = co_await std::move(switching);
    if (!switched) co_return std::unexpected(std::move(switched.error()));
    co_return json_answer();
  });
  table.add_sync("get_active_assistant", [](CommandContext& ctx, const Args&) -> Outcome {
    if (ctx.state == nullptr) {
      auto stored = load_selected_role();
      return json_answer(stored ? nlohmann::ordered_json(*stored) : nlohmann::ordered_json(nullptr));
    }
    return json_answer(get_active_assistant(*ctx.state));
  });
  table.add_async("list_assistants", [](CommandContext& ctx, Payload) -> awaitable<Outcome> {
    if (ctx.state == nullptr) co_return std::unexpected(std::string("No dialog config available"));
    auto listing = list_assistants(*ctx.state);
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed.error()));
    co_return json_answer(serde::to_json_value(*listed));
  });
}

}  // namespace quorix_app::commands
