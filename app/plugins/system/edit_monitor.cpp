#include "app/plugins/system/edit_monitor.hpp"

#include <atomic>
#include <set>

#include "app/framework/state.hpp"
#include "app/plugins/input/keyboard_monitor.hpp"
#include "app/plugins/system/context_capture.hpp"
#include "app/plugins/system/screen_ocr.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"
#include "core/text/unicode.hpp"
#include "core/text/utf8.hpp"

namespace quorix_app::plugins::system::edit_monitor {
namespace {

namespace log = quorix_core::runtime::log;
namespace text = quorix_core::text;
namespace et = quorix_core::edit_tracker;
namespace km = quorix_app::plugins::input::keyboard_monitor;
using quorix_core::context::AppContext;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kEditMonitorLog = "quorix_app::plugins::system::edit_monitor";
constexpr double kMatchThreshold = 0.4;

// Moved by every start: a watch whose number is no longer the latest has been replaced and
// stops at its next look, whether it is still in its first delay or already watching.
std::atomic<std::uint64_t> g_generation{0};

struct Watch {
  std::string text;
  std::int64_t history_id = 0;
  AppHandle app;
  Services services;
  std::uint64_t generation = 0;

  bool replaced() const { return g_generation.load() != generation; }
  void report(Stage stage, std::string_view detail = {}) const {
    if (services.observer) services.observer(stage, detail);
  }
  Desktop& desktop() const { return *services.desktop; }
};

boost::asio::awaitable<std::optional<AppContext>> capture(const Watch& watch) {
  Desktop* desktop = watch.services.desktop;
  auto op = quorix_core::runtime::blocking_pool().run([desktop] { return capture_context(*desktop); });
  co_return co_await std::move(op);
}

boost::asio::awaitable<std::expected<std::string, std::string>> read_screen(const Watch& watch) {
  auto reader = watch.services.read_screen;
  auto op = quorix_core::runtime::blocking_pool().run([reader] { return reader(); });
  co_return co_await std::move(op);
}

void clear_slot(std::uint64_t generation) {
  auto& slot = tracking();
  std::lock_guard hold(slot.mutex);
  if (slot.state && slot.state->generation == generation) slot.state.reset();
}

void accept_as_inserted(const Watch& watch) {
  record_dictionary_effectiveness(watch.app, watch.text, std::nullopt);
  boost_related_corrections(watch.app, watch.text);
}

boost::asio::awaitable<void> accessibility_watch(const Watch& watch, const ContextInfo& baseline) {
  const Timings& t = watch.services.timings;
  const std::string baseline_id = input_box_id(baseline);
  const auto at = baseline.field_content.find(watch.text);
  const std::string prefix = at == std::string::npos ? std::string() : baseline.field_content.substr(0, at);
  {
    auto& slot = tracking();
    std::lock_guard hold(slot.mutex);
    slot.state =
        TrackingState{watch.text, et::EditTracker{watch.text, prefix}, watch.history_id, watch.generation};
  }
  auto keys = km::start_keyboard_monitor(watch.desktop().keyboard);
  auto idle_deadline = Clock::now() + t.idle_limit;
  std::string last_content = baseline.field_content;
  watch.report(Stage::AccessibilityWatch);

  std::string_view reason;
  for (;;) {
    co_await quorix_core::runtime::sleep_for(t.poll);
    bool enter = false;
    while (auto key = keys->try_recv()) {
      if (key->kind == km::KeyEvent::Kind::Enter)
        enter = true;
      else
        idle_deadline = Clock::now() + t.idle_limit;
    }
    // Enter first: the edit the user just confirmed is kept even when a new dictation has
    // started meanwhile.
    if (enter) {
      co_await quorix_core::runtime::sleep_for(t.after_enter);
      auto after = co_await capture(watch);
      if (after && after->text_insertion_point &&
          !after->text_insertion_point->cursor_state.full_field_content.empty())
        last_content = after->text_insertion_point->cursor_state.full_field_content;
      reason = kPressEnter;
      break;
    }
    if (watch.replaced()) {
      clear_slot(watch.generation);
      watch.report(Stage::Ended, "cancelled");
      co_return;
    }
    auto now_context = co_await capture(watch);
    if (!now_context) {
      reason = kCaptureFailed;
      break;
    }
    const ContextInfo info = extract_context_info(*now_context);
    const std::string id = input_box_id(info);
    if (id == baseline_id && !info.field_content.empty()) last_content = info.field_content;
    if (Clock::now() >= idle_deadline) {
      reason = kTrackTimeout;
      break;
    }
    if (id != baseline_id) {
      reason = kSwitchInputBox;
      break;
    }
    if (text::trim(info.field_content).empty()) {
      reason = kClearInputBox;
      break;
    }
    watch.report(Stage::Polled);
  }
  keys.reset();
  check_and_save(reason, last_content, watch.app, watch.generation);
  clear_slot(watch.generation);
  watch.report(Stage::Finished, reason);
}

boost::asio::awaitable<void> blind_watch(const Watch& watch) {
  const Timings& t = watch.services.timings;
  auto keys = km::start_keyboard_monitor(watch.desktop().keyboard);
  bool typed = false;
  const auto deadline = Clock::now() + t.blind_limit;
  watch.report(Stage::BlindWatch);
  for (;;) {
    co_await quorix_core::runtime::sleep_for(t.blind_poll);
    bool enter = false;
    while (auto key = keys->try_recv()) {
      switch (key->kind) {
        case km::KeyEvent::Kind::Text:
        case km::KeyEvent::Kind::Backspace:
          typed = true;
          break;
        case km::KeyEvent::Kind::Enter:
          enter = true;
          break;
        default:
          break;
      }
    }
    if (watch.replaced()) {
      watch.report(Stage::Ended, "cancelled");
      co_return;
    }
    if (enter) {
      keys.reset();
      if (!typed) {
        accept_as_inserted(watch);
        watch.report(Stage::Ended, "accepted");
        co_return;
      }
      co_await quorix_core::runtime::sleep_for(t.blind_after_enter);
      auto screen = co_await read_screen(watch);
      if (!screen) {
        log::warn(kEditMonitorLog, "[EditMonitor/blind] screen text not read: {}", screen.error());
        watch.report(Stage::Ended, "blind_ocr_failed");
        co_return;
      }
      auto line = find_best_ocr_match(*screen, watch.text);
      if (!line) {
        watch.report(Stage::Ended, "blind_unchanged");
        co_return;
      }
      save_blind_edit(watch.app, watch.history_id, watch.text, *line);
      watch.report(Stage::Ended, "blind_saved");
      co_return;
    }
    if (Clock::now() >= deadline) {
      keys.reset();
      if (typed) {
        watch.report(Stage::Ended, "typed_no_enter");
        co_return;
      }
      accept_as_inserted(watch);
      watch.report(Stage::Ended, "accepted");
      co_return;
    }
  }
}

boost::asio::awaitable<void> run_watch(Watch watch) {
  co_await quorix_core::runtime::sleep_for(watch.services.timings.baseline_delay);
  if (watch.replaced()) {
    watch.report(Stage::Ended, "cancelled");
    co_return;
  }
  auto context = co_await capture(watch);
  if (!context) {
    log::warn(kEditMonitorLog, "[EditMonitor] cannot capture context for baseline");
    watch.report(Stage::Ended, "no_context");
    co_return;
  }
  const ContextInfo info = extract_context_info(*context);
  if (!info.has_field || info.field_content.empty()) {
    co_await blind_watch(watch);
    co_return;
  }
  if (!info.is_editable) {
    watch.report(Stage::Ended, "read_only");
    co_return;
  }
  if (!et::includes_refined_text(info.field_content, watch.text)) {
    watch.report(Stage::Ended, "text_gone");
    co_return;
  }
  co_await accessibility_watch(watch, info);
}

}  // namespace

ContextInfo extract_context_info(const AppContext& context) {
  ContextInfo info;
  info.app_name = context.active_app.app_name;
  info.bundle_id = context.active_app.bundle_id;
  info.window_title = context.active_app.window_title;
  if (const auto& point = context.text_insertion_point) {
    info.field_content = point->cursor_state.full_field_content;
    info.accessibility_role = point->accessibility_role;
    info.element_identifier = point->element_identifier;
    info.has_field = true;
    info.is_editable = point->is_editable;
  }
  return info;
}

std::string input_box_id(const ContextInfo& info) {
  return et::compute_input_box_id(info.app_name, info.bundle_id, info.window_title, info.accessibility_role,
                                  info.element_identifier);
}

std::optional<std::string> find_best_ocr_match(std::string_view screen_text, std::string_view inserted) {
  if (inserted.empty()) return std::nullopt;
  const auto inserted_chars = [&] {
    std::set<char32_t> s;
    for (char32_t c : text::code_points(inserted)) s.insert(c);
    return s;
  }();
  std::string_view best;
  double best_score = 0;
  std::string_view rest = screen_text;
  for (bool more = true; more;) {
    const auto end = rest.find('\n');
    more = end != std::string_view::npos;
    const std::string_view line = text::trim(rest.substr(0, end));
    if (more) rest.remove_prefix(end + 1);
    if (line.size() < 2) continue;
    std::set<char32_t> line_chars;
    for (char32_t c : text::code_points(line)) line_chars.insert(c);
    std::size_t shared = 0;
    for (char32_t c : line_chars) shared += inserted_chars.count(c);
    const std::size_t joined = line_chars.size() + inserted_chars.size() - shared;
    const double score = joined ? double(shared) / double(joined) : 0.0;
    if (score > best_score) {
      best_score = score;
      best = line;
    }
  }
  if (best_score > kMatchThreshold && best != text::trim(inserted)) return std::string(best);
  return std::nullopt;
}

void start_tracking(std::string text_in, std::int64_t history_id, AppHandle app, Services services) {
  if (!services.desktop) services.desktop = &process_desktop();
  if (!services.read_screen) {
    // The screen is read in the user's language as it is when the dictation lands.
    auto screen = screen_ocr::default_screen_services();
    if (app.state) {
      auto lock = lock_or_recover(app.state->engine_mutex);
      if (app.state->engine)
        screen.languages =
            screen_ocr::recognition_languages_for(app.state->engine->config().primary_language);
    }
    services.read_screen = [screen] { return screen_ocr::capture_and_ocr(screen); };
  }
  auto* runtime = services.runtime ? services.runtime : &quorix_core::runtime::app_runtime();
  const std::uint64_t generation = ++g_generation;
  Watch watch{std::move(text_in), history_id, std::move(app), std::move(services), generation};
  runtime->spawn(run_watch(std::move(watch)), "edit monitor");
}

void cleanup() {
  auto& slot = tracking();
  std::lock_guard hold(slot.mutex);
  slot.state.reset();
}

}  // namespace quorix_app::plugins::system::edit_monitor
