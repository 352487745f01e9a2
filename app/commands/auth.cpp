// The account commands and the delivery of a completed browser sign-in.

// g++ 12 reports Asio's own frame allocator as a mismatched new/delete once a coroutine frame
// holds a large record; Asio allocates and frees the frames with the matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include "app/commands/auth.hpp"

#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/account/oauth_callback.hpp"
#include "core/account/session_store.hpp"
#include "core/account/tokens.hpp"
#include "core/runtime/runtime.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands {

namespace account = quorix_core::account;

void handle_oauth_localhost_callback(AccountState& state, std::string_view query) {
  auto payload = account::parse_oauth_callback_query(query);
  if (!payload) return;
  auto json = account::oauth_payload_to_json(*payload);
  {
    std::lock_guard lock(state.pending_oauth_mutex);
    state.pending_oauth = json;
  }
  if (state.emit) state.emit("auth:oauth-callback", json);
  if (state.show_hub) state.show_hub();
}

bool handle_oauth_deep_link(AccountState& state, std::string_view query) {
  if (!account::PendingSignIns::instance().take_any()) return false;
  handle_oauth_localhost_callback(state, query);
  return true;
}

namespace auth {

Outcome auth_restore_session() { return json_answer(account::auth_data_to_json(account::load_auth_data())); }

Outcome auth_store_session(const Args& args) {
  auto tokens = args.get<account::AuthTokens>("tokens");
  if (!tokens) return std::unexpected(tokens.error());
  auto user = args.get<account::AuthUser>("user");
  if (!user) return std::unexpected(user.error());
  auto saved = account::store_session(*tokens, *user);
  if (!saved) return std::unexpected(saved.error());
  return json_answer();
}

Outcome auth_clear_session() {
  auto cleared = account::clear_session();
  if (!cleared) return std::unexpected(cleared.error());
  return json_answer();
}

boost::asio::awaitable<Outcome> auth_refresh_token() {
  auto tokens = co_await account::refresh_and_save();
  if (!tokens) co_return std::unexpected(std::move(tokens.error()));
  co_return json_answer(quorix_core::serde::to_json_value(*tokens));
}

Outcome start_oauth(AccountState& state, const std::string& provider) {
  // The provider is checked before anything listens, so a bad one leaves no listener behind.
  auto checked = account::sign_in_start_url(provider, 0);
  if (!checked) return std::unexpected(checked.error());
  AccountState* target = &state;
  account::OAuthCallbackListener::OnCallback on_callback = [target](std::string query) {
    handle_oauth_localhost_callback(*target, query);
  };
  // A new sign-in ends the one before it: only the latest browser page may complete.
  std::lock_guard lock(state.sign_in_mutex);
  if (state.sign_in) {
    state.sign_in->stop();
    state.sign_in.reset();
  }
  auto options = state.listener_options;
  if (state.chinese_interface) options.chinese_page = state.chinese_interface();
  auto listener = account::OAuthCallbackListener::start(quorix_core::runtime::app_runtime().executor(),
                                                        std::move(on_callback), options);
  if (!listener) return std::unexpected(listener.error());
  state.sign_in = *listener;
  auto url = account::sign_in_start_url(provider, (*listener)->port());
  // The page shows the address at once, so the user can copy it or open it again when no
  // browser comes up.
  if (state.emit) state.emit("auth:sign-in-started", {{"provider", provider}, {"url", *url}});
  if (!state.browser) return std::unexpected(std::string("no browser available"));
  // On failure the listener keeps waiting: the user may open the page by hand.
  auto opened = state.browser->open_url(*url);
  if (!opened) return std::unexpected(opened.error());
  return json_answer();
}

Outcome get_pending_oauth_callback(AccountState& state) {
  std::lock_guard lock(state.pending_oauth_mutex);
  nlohmann::ordered_json taken =
      state.pending_oauth ? std::move(*state.pending_oauth) : nlohmann::ordered_json();
  state.pending_oauth.reset();
  return json_answer(std::move(taken));
}

boost::asio::awaitable<Outcome> fetch_remote_service_config(AccountState& state) {
  auto config = co_await state.remote.fetch();
  if (!config) co_return std::unexpected(std::move(config.error()));
  co_return json_answer(account::remote_service_config_to_json(*config));
}

}  // namespace auth

namespace {

const std::string kNotReady = "account services are not ready";

}  // namespace

void register_auth_commands(CommandTable& table) {
  table.add_sync("auth_restore_session",
                 [](CommandContext&, const Args&) { return auth::auth_restore_session(); });
  table.add_sync("auth_store_session",
                 [](CommandContext&, const Args& args) { return auth::auth_store_session(args); });
  table.add_sync("auth_clear_session",
                 [](CommandContext&, const Args&) { return auth::auth_clear_session(); });
  table.add_async("auth_refresh_token", [](CommandContext&, Payload) -> boost::asio::awaitable<Outcome> {
    co_return co_await auth::auth_refresh_token();
  });
  table.add_async("start_oauth", [](CommandContext& ctx, Payload payload) -> boost::asio::awaitable<Outcome> {
    Args args("start_oauth", payload);
    auto provider = args.get<std::string>("provider");
    if (!provider) co_return std::unexpected(provider.error());
    if (!ctx.state->account) co_return std::unexpected(kNotReady);
    co_return auth::start_oauth(*ctx.state->account, *provider);
  });
  table.add_sync("get_pending_oauth_callback", [](CommandContext& ctx, const Args&) -> Outcome {
    if (!ctx.state->account) return json_answer();
    return auth::get_pending_oauth_callback(*ctx.state->account);
  });
  table.add_async("fetch_remote_service_config",
                  [](CommandContext& ctx, Payload) -> boost::asio::awaitable<Outcome> {
                    if (!ctx.state->account) co_return std::unexpected(kNotReady);
                    co_return co_await auth::fetch_remote_service_config(*ctx.state->account);
                  });
}

}  // namespace quorix_app::commands
