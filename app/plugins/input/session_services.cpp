#include "app/plugins/input/session_services.hpp"

#include "app/framework/windows.hpp"

namespace quorix_app::plugins::input {
namespace {

class Unavailable final : public SessionServices {
 public:
  boost::asio::awaitable<bool> try_end_any_active(const AppHandle&) override { co_return false; }
  boost::asio::awaitable<SessionResult> session_begin_inner(std::uint64_t, const AppHandle& app,
                                                            std::string) override {
    // Like every start that fails, it says so on the bar, which then hides itself.
    const std::string why = "dictation is not available in this build";
    app.emit_event("session:failure", nlohmann::ordered_json{{"reason", "unknown"}, {"message", why}});
    co_return std::unexpected(why);
  }
  boost::asio::awaitable<SessionResult> session_end_inner(const AppHandle&) override {
    co_return std::unexpected(std::string("no active session"));
  }
  boost::asio::awaitable<SessionResult> session_cancel_inner_with_hide(const AppHandle& app, bool) override {
    app.emit_event("session:state-changed", "idle");
    co_return SessionResult{};
  }
  void session_switch_mode_inner(const AppHandle&, std::string) override {}
  void force_end_active_session() override {}
  boost::asio::awaitable<SessionResult> assistant_begin_inner(const AppHandle&, std::optional<std::string>,
                                                              std::optional<std::string>) override {
    co_return std::unexpected(std::string("the voice assistant is not available in this build"));
  }
  boost::asio::awaitable<SessionResult> assistant_end_public(const AppHandle&) override {
    co_return std::unexpected(std::string("no active assistant"));
  }
  std::optional<std::string> current_bram_session() override { return std::nullopt; }
  SessionSnapshot snapshot() override { return {}; }
};

}  // namespace

std::shared_ptr<SessionServices> unavailable_sessions() { return std::make_shared<Unavailable>(); }

void hide_floating_bar_unless_copying(const AppHandle& app) {
  if (!COPY_DIALOG_OPEN.load()) windows::toggle_floating_bar(app, false);
}

}  // namespace quorix_app::plugins::input
