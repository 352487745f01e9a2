// Where the dictation and the voice assistant meet: the shortcut machine's view of both, and
// the "end whatever runs" of the dictation's start command. The two sessions share only the
// microphone's owner (microphone.hpp); everything that needs both lives here.
#include <boost/asio/awaitable.hpp>

#include "app/commands/assistant/session.hpp"
#include "app/commands/session.hpp"
#include "app/framework/state.hpp"
#include "app/plugins/input/session_services.hpp"
#include "core/runtime/logging.hpp"

namespace quorix_app::commands::session {

namespace {

namespace log = quorix_core::runtime::log;
namespace input = plugins::input;
using boost::asio::awaitable;

constexpr std::string_view kSessionServicesLog = "quorix_app::session";

}  // namespace

awaitable<bool> try_end_any_active(AppHandle app) {
  const bool dictation = microphone::dictation_held();
  const bool assistant = ASSISTANT_ACTIVE.load();
  if (!dictation && !assistant) co_return false;
  log::info(kSessionServicesLog,
            "trigger: try_end_any_active — session_active={} assistant_active={} → ending", dictation,
            assistant);
  if (assistant) assistant::assistant_end_now(app);
  if (dictation) {
    auto ended = co_await session_end_inner(app);
    if (!ended) log::warn(kSessionServicesLog, "trigger: session_end failed: {}", ended.error());
  }
  co_return true;
}

namespace {

class DictationServices final : public input::SessionServices {
 public:
  awaitable<bool> try_end_any_active(const AppHandle& app) override {
    co_return co_await session::try_end_any_active(app);
  }
  awaitable<input::SessionResult> session_begin_inner(std::uint64_t ticket, const AppHandle& app,
                                                      std::string mode) override {
    auto begin =
        session::session_begin_inner(app, std::move(mode), std::nullopt, AudioSourceKind::NativeMic, ticket);
    co_return co_await std::move(begin);
  }
  awaitable<input::SessionResult> session_end_inner(const AppHandle& app) override {
    co_return co_await session::session_end_inner(app);
  }
  awaitable<input::SessionResult> session_cancel_inner_with_hide(const AppHandle& app, bool hide) override {
    co_return co_await session::session_cancel_inner_with_hide(app, hide);
  }
  void session_switch_mode_inner(const AppHandle& app, std::string mode) override {
    session::session_switch_mode_inner(app, mode);
  }
  void force_end_active_session() override { session::force_end_active_session(); }
  awaitable<input::SessionResult> assistant_begin_inner(const AppHandle& app,
                                                        std::optional<std::string> greeting,
                                                        std::optional<std::string> session_id) override {
    if (!app.state) co_return std::unexpected(std::string("application not running"));
    auto begin = assistant::assistant_begin_inner(app, *app.state, std::move(greeting), std::move(session_id),
                                                  false, false);
    co_return co_await std::move(begin);
  }
  awaitable<input::SessionResult> assistant_end_public(const AppHandle& app) override {
    co_return co_await assistant::assistant_end_public(app);
  }
  std::optional<std::string> current_bram_session() override { return assistant::current_bram_session(); }
  input::SessionSnapshot snapshot() override {
    input::SessionSnapshot s;
    s.assistant_generation = assistant::ASSISTANT_GENERATION.load();
    s.assistant_active = ASSISTANT_ACTIVE.load();
    {
      auto lock = lock_or_recover(assistant::active_assistant_mutex());
      s.assistant_held = assistant::active_assistant().has_value();
    }
    s.dictation_held = microphone::dictation_held();
    return s;
  }
};

}  // namespace

std::shared_ptr<input::SessionServices> dictation_services() {
  static auto services = std::make_shared<DictationServices>();
  return services;
}

}  // namespace quorix_app::commands::session
