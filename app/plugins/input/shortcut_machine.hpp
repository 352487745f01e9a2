#pragma once
// The shortcut state machine: turns the stream of held-key lists into session decisions
// (begin, upgrade, keep hands-free, end, silent cancel, forced clean-up) and reports its state
// and mode to the front-end. Its own steps are short and run under one lock; every session
// operation and timer is a task (shortcut_actions.cpp) that reports back through dispatch.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/plugins/input/session_services.hpp"
#include "app/plugins/input/shortcuts.hpp"
#include "app/plugins/input/suppressed.hpp"
#include "app/framework/app_events.hpp"
#include "app/framework/app_handle.hpp"
#include "core/runtime/channel.hpp"

namespace quorix_core::runtime {
class Runtime;
class BlockingPool;
}  // namespace quorix_core::runtime

namespace quorix_app::plugins::input {

enum class ShortcutMode { Transcript, Translation, Assistant };
enum class FsmState { Idle, Prewarming, PrewarmingHint, Recording, Stopping };
enum class DetectorKind {
  Primary,
  Dictate,
  HandsFree,
  Translation,
  MouseDictate,
  MouseTranslate,
  MouseAssistant
};
enum class DetectorTransition { Activated, Deactivated };

struct FsmEvent {
  enum class Kind {
    PrimaryActivated,
    ComboActivated,
    ComboDeactivated,
    AllReleased,
    PrewarmHintTimerFired,
    SessionReady,
    SessionCompleted,
    AssistantStopped,
    StoppingTimedOut,
    // The running dictation failed ("session:failure"): whatever the keys do, the cycle is over.
    SessionFailed,
  };
  Kind kind;
  ShortcutMode mode = ShortcutMode::Transcript;  // the two combo events
  std::uint64_t gen = 0;                         // the two timer events
};

// "transcript", "translation", "assistant".
std::string_view mode_name(ShortcutMode mode);
// "idle", "prewarming", "prewarming_hint", "recording", "stopping".
std::string_view state_name(FsmState state);
// As the trace lines show it: "ComboActivated(Assistant)", "StoppingTimedOut { gen: 3 }".
std::string format_event(const FsmEvent& event);

// The distinct lowercased first names of the non-empty lists, in the order given.
std::vector<std::string> collect_primary_keys(const std::vector<std::vector<std::string>>& lists);
// One combo detector step on the lowercased held list: the transition it fires, if any.
std::optional<DetectorTransition> detect_one(bool& flag, const std::vector<std::string>& combo,
                                             const std::vector<std::string>& pressing);

struct MachineTimings {
  std::chrono::milliseconds guard{300};      // a press this soon after a cycle began is ignored
  std::chrono::milliseconds hint{800};       // held this long: the hint state
  std::chrono::milliseconds stopping{5000};  // ending taking longer: forced clean-up
};

class ShortcutMachine : public std::enable_shared_from_this<ShortcutMachine> {
 public:
  struct Options {
    std::shared_ptr<SessionServices> services = unavailable_sessions();
    quorix_core::runtime::Runtime* runtime = nullptr;        // tasks; app_runtime() when null
    quorix_core::runtime::BlockingPool* blocking = nullptr;  // the forced clean-up; blocking_pool() when null
    MachineTimings timings;
  };
  static std::shared_ptr<ShortcutMachine> create(Options options);
  ShortcutMachine(const ShortcutMachine&) = delete;
  ShortcutMachine& operator=(const ShortcutMachine&) = delete;

  // Stores the application handle, reports state and mode, starts the key-list consumer and
  // the listeners of the session and assistant events.
  void init(const AppHandle& app);
  void set_shortcuts(std::vector<std::string> dictate, std::vector<std::string> assistant,
                     std::vector<std::string> translate, std::vector<std::string> mouse_dictate,
                     std::vector<std::string> mouse_translate, std::vector<std::string> mouse_assistant);
  // The six lists in set_shortcuts order.
  std::array<std::vector<std::string>, 6> shortcuts() const;
  // Queues one held-key list; dropped before init.
  void push_pressing_keys(std::vector<std::string> names);
  void tick_detectors(const std::vector<std::string>& names);
  void dispatch(const FsmEvent& event, bool check_gen, std::uint64_t gen = 0);
  // `hide` false leaves the floating bar to show why the cycle ended.
  void force_idle(bool hide = true);

  std::string current_state() const;
  std::string current_session_mode() const;
  std::string debug_state_snapshot() const;
  std::uint64_t generation() const;

  SessionServices& services() { return *options_.services; }
  // Replaces the dictation and assistant layer; call before init, while no action runs.
  void set_services(std::shared_ptr<SessionServices> services) { options_.services = std::move(services); }
  std::optional<AppHandle> app() const;

 private:
  explicit ShortcutMachine(Options options);

  // Everything below runs with mutex_ held; `after` collects work for once it is released.
  using After = std::vector<std::function<void()>>;
  void apply(const FsmEvent& event, bool gen_matches, bool suppressed, After& after);
  void enter_prewarming(ShortcutMode mode, bool suppressed);
  void upgrade_mode(ShortcutMode mode, bool suppressed);
  void set_state(FsmState state);
  void set_mode(ShortcutMode mode);
  void clear_cycle();
  bool within_guard() const;

  // The action tasks.
  void spawn_begin_session(std::string mode_text, std::uint64_t gen);
  void spawn_assistant_begin();
  void spawn_end_session();
  void spawn_assistant_end();
  void spawn_switch_mode(std::string mode_text);
  void spawn_stopping_timeout(std::uint64_t gen);
  void spawn_prewarm_hint_timer(std::uint64_t gen);
  void spawn_readiness_report(std::uint64_t gen);
  void spawn_force_cleanup();
  void spawn_silent_cancel();
  void spawn(boost::asio::awaitable<void> task, std::string_view label);

  Options options_;
  mutable std::mutex mutex_;
  std::optional<AppHandle> app_;
  std::vector<std::string> primary_keys_;
  std::vector<std::string> dictate_combo_, assistant_combo_, translate_combo_;
  std::vector<std::string> mouse_dictate_combo_, mouse_translate_combo_, mouse_assistant_combo_;
  std::array<bool, 7> detector_active_{};
  std::chrono::steady_clock::time_point last_prewarm_at_;
  std::uint64_t gen_ = 0;
  bool session_ready_ = false;
  bool combo_matched_ = false;
  ShortcutMode mode_ = ShortcutMode::Transcript;
  std::optional<ShortcutMode> pending_mode_;
  FsmState state_ = FsmState::Idle;

  std::mutex queue_mutex_;
  std::optional<quorix_core::runtime::mpsc::Sender<std::vector<std::string>>> pressing_tx_;
  std::vector<app_events::Subscription> listeners_;
};

// The process's one machine (its tasks on the application runtime), created on first use.
ShortcutMachine& shortcut_machine();

}  // namespace quorix_app::plugins::input
