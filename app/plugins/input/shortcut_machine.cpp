#include "app/plugins/input/shortcut_machine.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "app/framework/windows.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/debug.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::plugins::input {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kShortcutMachineLog = "quorix_app::plugins::input::shortcut_machine";

std::string_view variant_name(ShortcutMode mode) {
  switch (mode) {
    case ShortcutMode::Transcript:
      return "Transcript";
    case ShortcutMode::Translation:
      return "Translation";
    case ShortcutMode::Assistant:
      return "Assistant";
  }
  return "?";
}

std::string_view variant_name(FsmState state) {
  switch (state) {
    case FsmState::Idle:
      return "Idle";
    case FsmState::Prewarming:
      return "Prewarming";
    case FsmState::PrewarmingHint:
      return "PrewarmingHint";
    case FsmState::Recording:
      return "Recording";
    case FsmState::Stopping:
      return "Stopping";
  }
  return "?";
}

std::string_view variant_name(DetectorKind kind) {
  static constexpr std::string_view names[] = {
      "Primary", "Dictate", "HandsFree", "Translation", "MouseDictate", "MouseTranslate", "MouseAssistant"};
  return names[static_cast<int>(kind)];
}

std::vector<std::string> lowercased(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const auto& n : names) out.push_back(quorix_core::text::to_lower(n));
  return out;
}

ShortcutMode mode_of(DetectorKind kind) {
  switch (kind) {
    case DetectorKind::Translation:
    case DetectorKind::MouseTranslate:
      return ShortcutMode::Translation;
    case DetectorKind::HandsFree:
    case DetectorKind::MouseAssistant:
      return ShortcutMode::Assistant;
    default:
      return ShortcutMode::Transcript;
  }
}

}  // namespace

std::string_view mode_name(ShortcutMode mode) {
  switch (mode) {
    case ShortcutMode::Transcript:
      return "transcript";
    case ShortcutMode::Translation:
      return "translation";
    case ShortcutMode::Assistant:
      return "assistant";
  }
  return "?";
}

std::string_view state_name(FsmState state) {
  switch (state) {
    case FsmState::Idle:
      return "idle";
    case FsmState::Prewarming:
      return "prewarming";
    case FsmState::PrewarmingHint:
      return "prewarming_hint";
    case FsmState::Recording:
      return "recording";
    case FsmState::Stopping:
      return "stopping";
  }
  return "?";
}

std::string format_event(const FsmEvent& event) {
  using K = FsmEvent::Kind;
  switch (event.kind) {
    case K::PrimaryActivated:
      return "PrimaryActivated";
    case K::ComboActivated:
      return fmt::format("ComboActivated({})", variant_name(event.mode));
    case K::ComboDeactivated:
      return fmt::format("ComboDeactivated({})", variant_name(event.mode));
    case K::AllReleased:
      return "AllReleased";
    case K::PrewarmHintTimerFired:
      return fmt::format("PrewarmHintTimerFired {{ gen: {} }}", event.gen);
    case K::SessionReady:
      return "SessionReady";
    case K::SessionCompleted:
      return "SessionCompleted";
    case K::AssistantStopped:
      return "AssistantStopped";
    case K::StoppingTimedOut:
      return fmt::format("StoppingTimedOut {{ gen: {} }}", event.gen);
    case K::SessionFailed:
      return "SessionFailed";
  }
  return "?";
}

std::vector<std::string> collect_primary_keys(const std::vector<std::vector<std::string>>& lists) {
  std::vector<std::string> out;
  for (const auto& list : lists) {
    if (list.empty()) continue;
    auto first = quorix_core::text::to_lower(list.front());
    if (std::find(out.begin(), out.end(), first) == out.end()) out.push_back(std::move(first));
  }
  return out;
}

std::optional<DetectorTransition> detect_one(bool& flag, const std::vector<std::string>& combo,
                                             const std::vector<std::string>& pressing) {
  bool active = false;
  if (!combo.empty() && pressing.size() == combo.size()) {
    active = std::all_of(combo.begin(), combo.end(), [&](const std::string& name) {
      return std::find(pressing.begin(), pressing.end(), quorix_core::text::to_lower(name)) != pressing.end();
    });
    // The same name twice can never be held as two keys: such a list never matches.
    auto lower = lowercased(combo);
    std::sort(lower.begin(), lower.end());
    if (std::adjacent_find(lower.begin(), lower.end()) != lower.end()) active = false;
  }
  if (active && !flag) {
    flag = true;
    return DetectorTransition::Activated;
  }
  if (!active && flag) {
    flag = false;
    return DetectorTransition::Deactivated;
  }
  return std::nullopt;
}

ShortcutMachine::ShortcutMachine(Options options) : options_(std::move(options)) {
  // The first press is never inside the guard.
  last_prewarm_at_ = quorix_core::runtime::clock().mono_now() - std::chrono::seconds(60);
  set_shortcuts({"fn"}, {"fn", "space"}, {"fn", "left_shift"}, {}, {}, {});
}

std::shared_ptr<ShortcutMachine> ShortcutMachine::create(Options options) {
  return std::shared_ptr<ShortcutMachine>(new ShortcutMachine(std::move(options)));
}

void ShortcutMachine::init(const AppHandle& app) {
  {
    std::lock_guard lock(mutex_);
    app_ = app;
    app_->emit_event("fsm:state-changed", std::string(state_name(state_)));
    app_->emit_event("fsm:mode-changed", std::string(mode_name(mode_)));
  }
  auto [tx, rx] = quorix_core::runtime::mpsc::unbounded_channel<std::vector<std::string>>();
  {
    std::lock_guard lock(queue_mutex_);
    if (!pressing_tx_) pressing_tx_.emplace(std::move(tx));
  }
  std::weak_ptr<ShortcutMachine> weak = weak_from_this();
  auto consume =
      [](std::weak_ptr<ShortcutMachine> weak,
         quorix_core::runtime::mpsc::Receiver<std::vector<std::string>> rx) -> boost::asio::awaitable<void> {
    while (true) {
      auto names = co_await rx.recv();
      if (!names) break;
      auto self = weak.lock();
      if (!self) break;
      if (MACHINE_ENABLED.load()) self->tick_detectors(*names);
    }
  };
  spawn(consume(weak, std::move(rx)), "shortcut-keys");

  auto stripped = [](const nlohmann::json& payload) {
    std::string text = payload.dump();
    if (!text.empty() && text.front() == '"') text.erase(0, 1);
    if (!text.empty() && text.back() == '"') text.pop_back();
    return text;
  };
  listeners_.push_back(app_events::listen("session:state-changed", [weak, stripped](const nlohmann::json& p) {
    auto text = stripped(p);
    if (text == "idle" || text == "failed" || text == "completed")
      if (auto self = weak.lock()) self->dispatch({FsmEvent::Kind::SessionCompleted}, false);
  }));
  listeners_.push_back(app_events::listen("session:error", [weak](const nlohmann::json&) {
    if (auto self = weak.lock()) self->dispatch({FsmEvent::Kind::SessionCompleted}, false);
  }));
  listeners_.push_back(app_events::listen("session:failure", [weak](const nlohmann::json&) {
    if (auto self = weak.lock()) self->dispatch({FsmEvent::Kind::SessionFailed}, false);
  }));
  listeners_.push_back(
      app_events::listen("assistant:state-changed", [weak, stripped](const nlohmann::json& p) {
        if (stripped(p) == "idle")
          if (auto self = weak.lock()) self->dispatch({FsmEvent::Kind::AssistantStopped}, false);
      }));
}

void ShortcutMachine::set_shortcuts(std::vector<std::string> dictate, std::vector<std::string> assistant,
                                    std::vector<std::string> translate,
                                    std::vector<std::string> mouse_dictate,
                                    std::vector<std::string> mouse_translate,
                                    std::vector<std::string> mouse_assistant) {
  std::lock_guard lock(mutex_);
  primary_keys_ =
      collect_primary_keys({dictate, assistant, translate, mouse_dictate, mouse_translate, mouse_assistant});
  dictate_combo_ = std::move(dictate);
  assistant_combo_ = std::move(assistant);
  translate_combo_ = std::move(translate);
  mouse_dictate_combo_ = std::move(mouse_dictate);
  mouse_translate_combo_ = std::move(mouse_translate);
  mouse_assistant_combo_ = std::move(mouse_assistant);
}

std::array<std::vector<std::string>, 6> ShortcutMachine::shortcuts() const {
  std::lock_guard lock(mutex_);
  return {dictate_combo_,       assistant_combo_,       translate_combo_,
          mouse_dictate_combo_, mouse_translate_combo_, mouse_assistant_combo_};
}

void ShortcutMachine::push_pressing_keys(std::vector<std::string> names) {
  std::lock_guard lock(queue_mutex_);
  if (pressing_tx_) (void)pressing_tx_->try_send(std::move(names));
}

void ShortcutMachine::tick_detectors(const std::vector<std::string>& names) {
  std::vector<std::pair<DetectorKind, DetectorTransition>> fired;
  {
    std::lock_guard lock(mutex_);
    const auto pressing = lowercased(names);
    bool primary = !primary_keys_.empty() && !pressing.empty() &&
                   std::any_of(primary_keys_.begin(), primary_keys_.end(), [&](const std::string& k) {
                     return std::find(pressing.begin(), pressing.end(), k) != pressing.end();
                   });
    bool& primary_flag = detector_active_[static_cast<int>(DetectorKind::Primary)];
    if (primary != primary_flag) {
      primary_flag = primary;
      fired.emplace_back(DetectorKind::Primary,
                         primary ? DetectorTransition::Activated : DetectorTransition::Deactivated);
    }
    const std::pair<DetectorKind, const std::vector<std::string>*> combos[] = {
        {DetectorKind::Translation, &translate_combo_},
        {DetectorKind::HandsFree, &assistant_combo_},
        {DetectorKind::Dictate, &dictate_combo_},
        {DetectorKind::MouseTranslate, &mouse_translate_combo_},
        {DetectorKind::MouseAssistant, &mouse_assistant_combo_},
        {DetectorKind::MouseDictate, &mouse_dictate_combo_},
    };
    for (const auto& [kind, combo] : combos)
      if (auto t = detect_one(detector_active_[static_cast<int>(kind)], *combo, pressing))
        fired.emplace_back(kind, *t);
  }
  if (!fired.empty()) {
    std::vector<std::string> firings;
    for (const auto& [kind, t] : fired)
      firings.push_back(fmt::format("{}/{}", variant_name(kind),
                                    t == DetectorTransition::Activated ? "Activated" : "Deactivated"));
    log::info(kShortcutMachineLog, "[fsm-trace] tick_detectors pressing={} firings={}",
              quorix_core::serde::debug(names), quorix_core::serde::debug(firings));
  }
  for (const auto& [kind, t] : fired) {
    if (kind == DetectorKind::Primary) {
      if (t == DetectorTransition::Activated) dispatch({FsmEvent::Kind::PrimaryActivated}, false);
      continue;
    }
    auto k = t == DetectorTransition::Activated ? FsmEvent::Kind::ComboActivated
                                                : FsmEvent::Kind::ComboDeactivated;
    dispatch({k, mode_of(kind)}, false);
  }
  if (names.empty()) dispatch({FsmEvent::Kind::AllReleased}, false);
}

void ShortcutMachine::dispatch(const FsmEvent& event, bool check_gen, std::uint64_t gen) {
  const std::string text = format_event(event);
  After after;
  {
    std::lock_guard lock(mutex_);
    if (check_gen && gen != gen_) {
      log::info(kShortcutMachineLog,
                "[fsm-trace] dispatch DROPPED stale event={} expected_gen={} current_gen={} state={}", text,
                gen, gen_, variant_name(state_));
      return;
    }
    const bool suppressed = SUPPRESSED.load();
    if (!app_) {
      log::warn(kShortcutMachineLog, "[shortcut-machine] handle_event without app — dropping {}", text);
      return;
    }
    const auto old_state = state_;
    const auto old_mode = mode_;
    const auto old_gen = gen_;
    apply(event, check_gen, suppressed, after);
    if (state_ != old_state || mode_ != old_mode || gen_ != old_gen)
      log::info(kShortcutMachineLog, "[fsm-trace] dispatch event={} state={}→{} mode={}→{} gen={}→{}", text,
                variant_name(old_state), variant_name(state_), variant_name(old_mode), variant_name(mode_),
                old_gen, gen_);
  }
  for (auto& work : after) work();
}

bool ShortcutMachine::within_guard() const {
  return quorix_core::runtime::clock().mono_now() - last_prewarm_at_ < options_.timings.guard;
}

void ShortcutMachine::clear_cycle() {
  pending_mode_.reset();
  session_ready_ = false;
  combo_matched_ = false;
}

void ShortcutMachine::set_state(FsmState state) {
  if (state == state_) return;
  state_ = state;
  if (app_) app_->emit_event("fsm:state-changed", std::string(state_name(state)));
}

void ShortcutMachine::set_mode(ShortcutMode mode) {
  if (mode == mode_) return;
  mode_ = mode;
  if (app_) app_->emit_event("fsm:mode-changed", std::string(mode_name(mode)));
}

void ShortcutMachine::apply(const FsmEvent& event, bool gen_matches, bool suppressed, After& after) {
  using K = FsmEvent::Kind;
  const bool cycle = state_ == FsmState::Prewarming || state_ == FsmState::PrewarmingHint;
  switch (event.kind) {
    case K::PrimaryActivated:
      if (state_ == FsmState::Idle && !within_guard()) enter_prewarming(ShortcutMode::Transcript, suppressed);
      return;
    case K::ComboActivated:
      if (state_ == FsmState::Idle) {
        if (event.mode == ShortcutMode::Transcript && within_guard()) return;
        enter_prewarming(event.mode, suppressed);
        combo_matched_ = true;
      } else if (cycle) {
        combo_matched_ = true;
        if (event.mode > mode_) upgrade_mode(event.mode, suppressed);
      } else if (state_ == FsmState::Recording) {
        if (within_guard()) return;
        if (suppressed) {
          pending_mode_.reset();
          session_ready_ = false;
          set_state(FsmState::Idle);
          return;
        }
        if (mode_ == ShortcutMode::Assistant)
          spawn_assistant_end();
        else
          spawn_end_session();
        spawn_stopping_timeout(gen_);
        set_state(FsmState::Stopping);
      }
      return;
    case K::ComboDeactivated:
      return;
    case K::PrewarmHintTimerFired:
      if (state_ == FsmState::Prewarming && gen_matches) set_state(FsmState::PrewarmingHint);
      return;
    case K::AllReleased:
      if (!cycle) return;
      if (combo_matched_) {
        set_state(FsmState::Recording);
        return;
      }
      log::info(kShortcutMachineLog,
                "[fsm-trace] silent cancel: AllReleased without any complete combo match");
      ++gen_;
      clear_cycle();
      if (suppressed)
        windows::toggle_floating_bar(*app_, false);
      else
        after.push_back([self = shared_from_this()] { self->spawn_silent_cancel(); });
      set_state(FsmState::Idle);
      return;
    case K::SessionReady:
      if (!gen_matches || !(cycle || state_ == FsmState::Recording)) return;
      session_ready_ = true;
      if (auto pending = std::exchange(pending_mode_, std::nullopt); pending && !suppressed)
        spawn_switch_mode(std::string(mode_name(*pending)));
      return;
    case K::SessionCompleted:
    case K::AssistantStopped: {
      const bool completed = event.kind == K::SessionCompleted;
      if (state_ == FsmState::Recording && completed == (mode_ != ShortcutMode::Assistant)) {
        clear_cycle();
        set_state(FsmState::Idle);
      } else if (state_ == FsmState::Stopping) {
        ++gen_;
        clear_cycle();
        set_state(FsmState::Idle);
      }
      return;
    }
    case K::StoppingTimedOut:
      if (state_ != FsmState::Stopping || !gen_matches) return;
      log::warn(kShortcutMachineLog, "[shortcut-machine] Stopping timed out after {}ms — forcing cleanup",
                options_.timings.stopping.count());
      spawn_force_cleanup();
      gen_ = event.gen + 1;
      clear_cycle();
      hide_floating_bar_unless_copying(*app_);
      set_state(FsmState::Idle);
      return;
    case K::SessionFailed:
      // Reported only for the dictation of the current cycle, in any of its states: a failure
      // while the keys are still down must not leave the cycle to record hands-free into
      // nothing. The bar stays to show the reason.
      if (state_ == FsmState::Idle || mode_ == ShortcutMode::Assistant) return;
      ++gen_;
      clear_cycle();
      set_state(FsmState::Idle);
      return;
  }
}

void ShortcutMachine::enter_prewarming(ShortcutMode mode, bool suppressed) {
  last_prewarm_at_ = quorix_core::runtime::clock().mono_now();
  ++gen_;
  clear_cycle();
  set_mode(mode);
  set_state(FsmState::Prewarming);
  HIDE_GENERATION.fetch_add(1);
  COPY_DIALOG_OPEN.store(false);
  windows::toggle_floating_bar(*app_, true);
  if (suppressed)
    spawn_readiness_report(gen_);
  else if (mode == ShortcutMode::Assistant)
    spawn_assistant_begin();
  else
    spawn_begin_session(std::string(mode_name(mode)), gen_);
  spawn_prewarm_hint_timer(gen_);
}

void ShortcutMachine::upgrade_mode(ShortcutMode mode, bool suppressed) {
  set_mode(mode);
  if (suppressed) return;
  if (mode == ShortcutMode::Translation) {
    if (session_ready_)
      spawn_switch_mode(std::string(mode_name(mode)));
    else
      pending_mode_ = mode;
    return;
  }
  // A dictation start still pending sees the raised counter and gives itself up.
  PENDING_DICTATION_GEN.fetch_add(1);
  pending_mode_.reset();
  session_ready_ = false;
  spawn_assistant_begin();
}

void ShortcutMachine::force_idle(bool hide) {
  std::optional<AppHandle> app;
  {
    std::lock_guard lock(mutex_);
    ++gen_;
    clear_cycle();
    set_state(FsmState::Idle);
    app = app_;
  }
  if (app && hide) hide_floating_bar_unless_copying(*app);
}

std::string ShortcutMachine::current_state() const {
  std::lock_guard lock(mutex_);
  return std::string(state_name(state_));
}

std::string ShortcutMachine::current_session_mode() const {
  std::lock_guard lock(mutex_);
  return std::string(mode_name(mode_));
}

std::string ShortcutMachine::debug_state_snapshot() const {
  std::lock_guard lock(mutex_);
  return fmt::format("state={} session_mode={} gen={}", state_name(state_), mode_name(mode_), gen_);
}

std::uint64_t ShortcutMachine::generation() const {
  std::lock_guard lock(mutex_);
  return gen_;
}

std::optional<AppHandle> ShortcutMachine::app() const {
  std::lock_guard lock(mutex_);
  return app_;
}

ShortcutMachine& shortcut_machine() {
  static auto machine = ShortcutMachine::create({});
  return *machine;
}

}  // namespace quorix_app::plugins::input
