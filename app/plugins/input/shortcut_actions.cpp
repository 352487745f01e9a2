// The shortcut machine's actions: each starter spawns one task and forgets it. Tasks never
// hold the machine's lock while they call the dictation layer or the assistant, so the events
// those calls emit can reach the machine's listeners; they report back only through dispatch
// (with the generation test) or force_idle.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>

#include "app/plugins/input/shortcut_machine.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/runtime.hpp"
#include "core/runtime/timer.hpp"

namespace quorix_app::plugins::input {
namespace {

namespace log = quorix_core::runtime::log;
constexpr std::string_view kShortcutActionsLog = "quorix_app::plugins::input::shortcut_machine";
using boost::asio::awaitable;
using Self = std::shared_ptr<ShortcutMachine>;

}  // namespace

// Starters run under the machine's lock, often on a runtime thread: a task started from there
// could run inline up to its first wait and reach dispatch on the same thread. Posting first
// makes every task begin after the starter has returned.
void ShortcutMachine::spawn(awaitable<void> task, std::string_view label) {
  auto& runtime = options_.runtime ? *options_.runtime : quorix_core::runtime::app_runtime();
  boost::asio::post(runtime.context(),
                    [&runtime, task = std::move(task), label = std::string(label)]() mutable {
                      runtime.spawn(std::move(task), label);
                    });
}

void ShortcutMachine::spawn_begin_session(std::string mode_text, std::uint64_t gen) {
  const std::uint64_t ticket = PENDING_DICTATION_GEN.fetch_add(1) + 1;
  log::info(kShortcutActionsLog, "[fsm-trace] spawn_begin_session mode={} fsm_gen={} dictation_gen={}",
            mode_text, gen, ticket);
  auto task = [](Self self, AppHandle app, std::string mode, std::uint64_t gen,
                 std::uint64_t ticket) -> awaitable<void> {
    auto& services = self->services();
    if (co_await services.try_end_any_active(app)) {
      log::info(kShortcutActionsLog,
                "[fsm-trace] spawn_begin_session({}) → STOP (had active session/assistant from other source)",
                mode);
      self->force_idle();
      co_return;
    }
    auto begun = co_await services.session_begin_inner(ticket, app, mode);
    if (begun) {
      self->dispatch({FsmEvent::Kind::SessionReady}, true, gen);
      co_return;
    }
    log::error(kShortcutActionsLog, "[shortcut-machine] session_begin({}) failed: {}", mode, begun.error());
    (void)co_await services.session_cancel_inner_with_hide(app, false);
    // The start showed why it failed on the bar; the bar hides itself once that was read.
    self->force_idle(false);
  };
  spawn(task(shared_from_this(), *app_, std::move(mode_text), gen, ticket), "shortcut-begin-session");
}

void ShortcutMachine::spawn_assistant_begin() {
  auto task = [](Self self, AppHandle app) -> awaitable<void> {
    auto& services = self->services();
    auto session = services.current_bram_session();
    std::optional<std::string> greeting;
    if (session) greeting = std::string();
    auto begun = co_await services.assistant_begin_inner(app, std::move(greeting), std::move(session));
    if (begun) co_return;
    log::error(kShortcutActionsLog, "[shortcut-machine] assistant_begin failed: {}", begun.error());
    self->force_idle();
  };
  spawn(task(shared_from_this(), *app_), "shortcut-assistant-begin");
}

void ShortcutMachine::spawn_end_session() {
  auto task = [](Self self, AppHandle app) -> awaitable<void> {
    auto ended = co_await self->services().session_end_inner(app);
    if (!ended) log::error(kShortcutActionsLog, "[shortcut-machine] session_end failed: {}", ended.error());
  };
  spawn(task(shared_from_this(), *app_), "shortcut-end-session");
}

void ShortcutMachine::spawn_assistant_end() {
  auto task = [](Self self, AppHandle app) -> awaitable<void> {
    auto ended = co_await self->services().assistant_end_public(app);
    if (ended) co_return;
    log::error(kShortcutActionsLog, "[shortcut-machine] assistant_end failed: {}", ended.error());
    self->force_idle();
  };
  spawn(task(shared_from_this(), *app_), "shortcut-assistant-end");
}

void ShortcutMachine::spawn_switch_mode(std::string mode_text) {
  auto task = [](Self self, AppHandle app, std::string mode) -> awaitable<void> {
    self->services().session_switch_mode_inner(app, std::move(mode));
    co_return;
  };
  spawn(task(shared_from_this(), *app_, std::move(mode_text)), "shortcut-switch-mode");
}

void ShortcutMachine::spawn_stopping_timeout(std::uint64_t gen) {
  auto task = [](Self self, std::uint64_t gen, std::chrono::milliseconds limit) -> awaitable<void> {
    co_await quorix_core::runtime::sleep_for(limit);
    self->dispatch({FsmEvent::Kind::StoppingTimedOut, ShortcutMode::Transcript, gen}, true, gen);
  };
  spawn(task(shared_from_this(), gen, options_.timings.stopping), "shortcut-stopping-timeout");
}

void ShortcutMachine::spawn_prewarm_hint_timer(std::uint64_t gen) {
  auto task = [](Self self, std::uint64_t gen, std::chrono::milliseconds delay) -> awaitable<void> {
    co_await quorix_core::runtime::sleep_for(delay);
    self->dispatch({FsmEvent::Kind::PrewarmHintTimerFired, ShortcutMode::Transcript, gen}, true, gen);
  };
  spawn(task(shared_from_this(), gen, options_.timings.hint), "shortcut-hint-timer");
}

void ShortcutMachine::spawn_readiness_report(std::uint64_t gen) {
  auto task = [](Self self, std::uint64_t gen) -> awaitable<void> {
    self->dispatch({FsmEvent::Kind::SessionReady}, true, gen);
    co_return;
  };
  spawn(task(shared_from_this(), gen), "shortcut-readiness");
}

void ShortcutMachine::spawn_force_cleanup() {
  auto task = [](Self self, AppHandle app, quorix_core::runtime::BlockingPool* pool) -> awaitable<void> {
    // Whatever fails here is dropped: the machine is already Idle.
    try {
      // The call stands outside the co_await: g++ 12 destroys temporaries inside one twice,
      // which would drop the machine's reference held by the lambda twice.
      auto end_session = pool->run([self] { self->services().force_end_active_session(); });
      co_await std::move(end_session);
      (void)co_await self->services().assistant_end_public(app);
    } catch (...) {}
  };
  auto* pool = options_.blocking ? options_.blocking : &quorix_core::runtime::blocking_pool();
  spawn(task(shared_from_this(), *app_, pool), "shortcut-force-cleanup");
}

void ShortcutMachine::spawn_silent_cancel() {
  auto task = [](Self self, AppHandle app) -> awaitable<void> {
    (void)co_await self->services().session_cancel_inner_with_hide(app, true);
  };
  auto app = this->app();
  if (app) spawn(task(shared_from_this(), *app), "shortcut-silent-cancel");
}

}  // namespace quorix_app::plugins::input
