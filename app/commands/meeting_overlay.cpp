// The recorder relay between the meeting windows and the hub, the overlay show/hide commands,
// the live caption push and meeting-app detection.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "app/framework/window_host.hpp"
#include "app/commands/meeting.hpp"
#include "app/commands/registry.hpp"
#include "app/plugins/system/desktop.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "app/platform/workspace.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/meeting_windows.hpp"
#include "app/framework/windows.hpp"
#include "core/config/remote_service.hpp"
#include "core/text/utf8.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands {

namespace {

constexpr std::string_view kLog = "quorix_app::commands::meeting_overlay";

struct RecorderCmdPayload {
  std::uint64_t id = 0;
  std::string kind{};
  std::optional<std::string> payload{};
};
QUORIX_RECORD(RecorderCmdPayload, id, kind, payload)

struct FrontmostAppInfo {
  std::string bundle_id{};
  std::string app_name{};
};
QUORIX_RECORD(FrontmostAppInfo, bundle_id, app_name)

// Ids are unique within one run; the queue keeps every command until a take empties it.
std::atomic<std::uint64_t> next_cmd_id{1};
std::mutex pending_mutex;
std::deque<RecorderCmdPayload> pending_cmds;

bool has_window(const CommandContext& ctx, std::string_view label) {
  return ctx.app && ctx.app->windows && ctx.app->windows->get(label).has_value();
}

Outcome recorder_cmd(CommandContext& ctx, const Args& args) {
  auto kind = args.get<std::string>("kind");
  if (!kind) return std::unexpected(kind.error());
  auto payload = args.get_optional<std::string>("payload");
  if (!payload) return std::unexpected(payload.error());

  const std::uint64_t id = next_cmd_id.fetch_add(1, std::memory_order_seq_cst);
  quorix_core::runtime::log::info(kLog, "[meeting_recorder_cmd] id={} kind={}", id, *kind);
  RecorderCmdPayload cmd{.id = id, .kind = std::move(*kind), .payload = std::move(*payload)};
  {
    std::lock_guard lock(pending_mutex);
    pending_cmds.push_back(cmd);
  }
  if (!has_window(ctx, windows::kHub)) {
    quorix_core::runtime::log::warn(kLog, "[meeting_recorder_cmd] id={} hub webview not found", id);
    return json_answer();
  }
  ctx.app->emit_event("meeting-recorder:cmd", nlohmann::json(quorix_core::serde::to_json_value(cmd)));
  quorix_core::runtime::log::info(kLog, "[meeting_recorder_cmd] id={} hub.emit ok", id);
  return json_answer();
}

Outcome take_pending_cmds(CommandContext&, const Args&) {
  std::vector<RecorderCmdPayload> taken;
  {
    std::lock_guard lock(pending_mutex);
    taken.assign(std::make_move_iterator(pending_cmds.begin()), std::make_move_iterator(pending_cmds.end()));
    pending_cmds.clear();
  }
  if (!taken.empty()) {
    std::string pairs;
    for (const auto& c : taken) {
      if (!pairs.empty()) pairs += ", ";
      pairs += fmt::format("({}, {})", c.id, quorix_core::text::debug_quoted(c.kind));
    }
    quorix_core::runtime::log::info(kLog, "[meeting_recorder_take_pending_cmds] returned {} cmds: [{}]",
                                    taken.size(), pairs);
  }
  return json_answer(quorix_core::serde::to_json_value(taken));
}

// The hub's meeting-application check, done here so that an idle desktop costs nothing: the
// frontmost application is read again each time the focus moves (every 5 s where the desktop
// does not say when it moves), and the hub hears of it only when it is another application, or
// every 5 s while one of the settings' meeting applications stays in front (the hub tells one
// again once its quiet time is over). The hub decides the rest as before.
class FrontmostFollower {
 public:
  static constexpr auto kEvery = std::chrono::seconds(5);

  // Starts once; later calls only hand over the newest handle.
  static void follow(const AppHandle& app) {
    static FrontmostFollower* follower = new FrontmostFollower;  // runs until the process ends
    follower->start(app);
  }

 private:
  void start(const AppHandle& app) {
    std::lock_guard lock(mutex_);
    app_ = app;
    if (started_) return;
    started_ = true;
    auto workspace = plugins::system::process_desktop().workspace;
    watch_ = workspace ? workspace->watch_focus([this] {
      std::lock_guard lock(mutex_);
      moved_ = true;
      wake_.notify_one();
    })
                       : nullptr;
    std::thread([this] { loop(); }).detach();
  }

  static bool listed(const std::string& bundle_id) {
    auto store = meeting::db();
    if (!store) return false;
    auto settings = (*store)->get_settings();
    return settings && std::ranges::find(settings->detect_apps, bundle_id) != settings->detect_apps.end();
  }

  void loop() {
    std::string last;  // the application the hub heard of last
    bool repeat = false;
    for (;;) {
      AppHandle app;
      {
        std::unique_lock lock(mutex_);
        if (watch_ && !repeat)
          wake_.wait(lock, [this] { return moved_; });
        else
          wake_.wait_for(lock, kEvery, [this] { return moved_; });
        moved_ = false;
        app = app_;
      }
      auto front = plugins::system::capture_frontmost_app();
      if (!front || front->bundle_id.empty()) continue;
      repeat = listed(front->bundle_id);
      if (!repeat && front->bundle_id == last) continue;
      last = front->bundle_id;
      FrontmostAppInfo info{.bundle_id = std::move(front->bundle_id), .app_name = std::move(front->app_name)};
      app.emit_to_window(windows::kHub, "meeting:frontmost",
                         nlohmann::json(quorix_core::serde::to_json_value(info)));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  bool moved_ = true;  // the first look comes at once
  bool started_ = false;
  AppHandle app_;
  std::shared_ptr<void> watch_;
};

// A command with no arguments that runs one window operation.
template <void (*Op)(const AppHandle&)>
void add_window_command(CommandTable& table, std::string_view name) {
  table.add_sync(name, [](CommandContext& ctx, const Args&) -> Outcome {
    if (ctx.app) Op(*ctx.app);
    return json_answer();
  });
}

}  // namespace

void register_meeting_overlay_commands(CommandTable& table) {
  table.add_sync("meeting_recorder_cmd", recorder_cmd);
  table.add_sync("meeting_recorder_take_pending_cmds", take_pending_cmds);
  table.add_sync("meeting_hub_focus", [](CommandContext& ctx, const Args&) -> Outcome {
    // The host has no minimised state: showing and focusing bring the hub back.
    if (has_window(ctx, windows::kHub)) {
      ctx.app->windows->show(windows::kHub);
      ctx.app->windows->focus(windows::kHub);
    }
    return json_answer();
  });
  table.add_sync("meeting_detect_check_frontmost", [](CommandContext&, const Args&) -> Outcome {
    // Asked every few seconds: the application alone, not the focused field's accessibility
    // lookups that a whole context capture makes and then drops.
    auto front = plugins::system::capture_frontmost_app();
    if (!front) return json_answer();
    FrontmostAppInfo info{.bundle_id = std::move(front->bundle_id), .app_name = std::move(front->app_name)};
    return json_answer(quorix_core::serde::to_json_value(info));
  });
  table.add_sync("meeting_detect_follow", [](CommandContext& ctx, const Args&) -> Outcome {
    if (ctx.app) FrontmostFollower::follow(*ctx.app);
    return json_answer();
  });
  table.add_sync("meeting_detect_tip_show", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto app_id = args.get<std::string>("appId");
    if (!app_id) return std::unexpected(app_id.error());
    auto display_name = args.get<std::string>("displayName");
    if (!display_name) return std::unexpected(display_name.error());
    if (!ctx.app) return json_answer();
    windows::show_meeting_detect_tip(*ctx.app);
    nlohmann::json event{{"app", std::move(*app_id)},
                         {"detected_at", quorix_core::config::now_unix_seconds()},
                         {"display_name", std::move(*display_name)}};
    ctx.app->emit_event("meeting:detect-tip", event);
    return json_answer();
  });
  add_window_command<windows::hide_meeting_detect_tip>(table, "meeting_detect_tip_dismiss");
  table.add_sync("meeting_live_caption_push", [](CommandContext& ctx, const Args& args) -> Outcome {
    auto text = args.get<std::string>("text");
    if (!text) return std::unexpected(text.error());
    if (ctx.app) ctx.app->emit_event("meeting:caption", *text);
    return json_answer();
  });
  add_window_command<windows::show_meeting_live_caption>(table, "meeting_live_caption_show");
  add_window_command<windows::hide_meeting_live_caption>(table, "meeting_live_caption_hide");
  add_window_command<windows::show_meeting_mini>(table, "meeting_mini_show");
  add_window_command<windows::hide_meeting_mini>(table, "meeting_mini_hide");
  add_window_command<windows::show_meeting_highlight>(table, "meeting_highlight_show");
  add_window_command<windows::hide_meeting_highlight>(table, "meeting_highlight_hide");
}

}  // namespace quorix_app::commands
