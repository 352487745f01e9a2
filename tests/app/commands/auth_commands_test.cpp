#include <gtest/gtest.h>

#include <mutex>

#include "app/commands/auth.hpp"
#include "core/account/backend.hpp"
#include "core/account/oauth_callback.hpp"
#include "core/net/http_client.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/recording_browser.hpp"
#include "tests/support/temp_home.hpp"

namespace account = quorix_core::account;
namespace auth = quorix_app::commands::auth;
using quorix_app::commands::Args;
using quorix_app::commands::Outcome;
using quorix_app::commands::Payload;

namespace {

class AuthCommandsTest : public quorix_test::TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(data_dir());
    account::set_api_base_url("http://127.0.0.1:" + std::to_string(backend.port()));
    state.browser = browser;
    state.emit = [this](std::string_view event, const nlohmann::ordered_json& payload) {
      std::lock_guard lock(mutex);
      events.emplace_back(std::string(event), payload);
    };
    state.show_hub = [this] {
      std::lock_guard lock(mutex);
      ++hub_shown;
    };
  }

  static nlohmann::ordered_json ok(const Outcome& outcome) {
    EXPECT_TRUE(outcome.has_value()) << (outcome ? "" : outcome.error());
    if (!outcome) return nullptr;
    return std::get<nlohmann::ordered_json>(*outcome);
  }
  static Outcome store(nlohmann::json args) {
    Payload payload{std::move(args), {}};
    return auth::auth_store_session(Args("auth_store_session", payload));
  }
  std::uint16_t port_of(const std::string& url) {
    return static_cast<std::uint16_t>(std::stoi(url.substr(url.rfind('=') + 1)));
  }
  std::expected<quorix_core::net::HttpResponse, quorix_core::net::HttpError> visit(
      std::uint16_t port, const std::string& target) {
    quorix_core::net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    return client.request_blocking(request);
  }

  quorix_test::FakeHttpServer backend;
  std::shared_ptr<quorix_test::RecordingBrowser> browser = std::make_shared<quorix_test::RecordingBrowser>();
  quorix_app::commands::AccountState state;
  quorix_core::net::HttpClient client;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  int hub_shown = 0;
};

const nlohmann::json kTokens = {{"access_token", "a"}, {"refresh_token", "r"}, {"expires_at", 1700000000}};
const nlohmann::json kUser = {{"id", "u1"}, {"email", "a@b"}, {"name", "Ann"}};
const std::string kUserQuery =
    "%7B%22id%22%3A%22u1%22%2C%22email%22%3A%22a%40b%22%2C%22name%22%3A%22Ann%22%7D";

}  // namespace

TEST_F(AuthCommandsTest, StoreRestoreAndClear) {
  EXPECT_EQ(ok(auth::auth_restore_session()).dump(), R"({"tokens":null,"user":null})");
  EXPECT_EQ(ok(store({{"tokens", kTokens}, {"user", kUser}})), nullptr);
  EXPECT_EQ(ok(auth::auth_restore_session()).dump(),
            R"({"tokens":{"access_token":"a","refresh_token":"r","expires_at":1700000000.0},)"
            R"("user":{"id":"u1","email":"a@b","name":"Ann","avatar":null}})");

  auto bad_user = store({{"tokens", kTokens}, {"user", {{"id", "u2"}, {"email", "x"}}}});
  ASSERT_FALSE(bad_user);
  EXPECT_EQ(bad_user.error(), "invalid args `user` for command `auth_store_session`: missing field `name`");
  auto bad_tokens = store({{"tokens", {{"access_token", "z"}}}, {"user", 5}});
  ASSERT_FALSE(bad_tokens);
  EXPECT_TRUE(bad_tokens.error().starts_with("invalid args `tokens`")) << bad_tokens.error();
  EXPECT_EQ(account::load_auth_data().user->id, "u1");

  EXPECT_EQ(ok(auth::auth_clear_session()), nullptr);
  EXPECT_EQ(ok(auth::auth_clear_session()), nullptr);
  EXPECT_EQ(ok(auth::auth_restore_session()).dump(), R"({"tokens":null,"user":null})");
}

TEST_F(AuthCommandsTest, RefreshCommandAnswersTheNewPair) {
  ASSERT_TRUE(store({{"tokens", kTokens}, {"user", kUser}}));
  quorix_test::FakeRoute route;
  route.body = R"({"access_token": "n", "refresh_token": "m", "expires_in": 10})";
  backend.on("POST", "/api/v1/auth/refresh", route);
  quorix_core::runtime::Runtime runtime("auth-commands", 2);
  auto answer = ok(runtime.block_on(auth::auth_refresh_token()));
  EXPECT_EQ(answer["access_token"], "n");
  EXPECT_EQ(answer["refresh_token"], "m");
  EXPECT_TRUE(answer["expires_at"].is_number_float());
}

TEST_F(AuthCommandsTest, UnknownProviderLeavesNoListener) {
  auto answer = auth::start_oauth(state, "Apple");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "Unknown provider: Apple");
  EXPECT_TRUE(browser->opened().empty());
  EXPECT_FALSE(account::PendingSignIns::instance().pending());
}

TEST_F(AuthCommandsTest, BrowserSignInDeliversThePayloadOnce) {
  EXPECT_EQ(ok(auth::start_oauth(state, "google")), nullptr);
  ASSERT_EQ(browser->opened().size(), 1u);
  const std::string url = browser->opened()[0];
  EXPECT_TRUE(url.starts_with(backend.url("/api/_auth/google/start?source=desktop&port="))) << url;
  const auto port = port_of(url);

  // The page hears the address as soon as the sign-in starts.
  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "auth:sign-in-started");
    EXPECT_EQ(events[0].second["url"], url);
    EXPECT_EQ(events[0].second["provider"], "google");
  }
  EXPECT_EQ(visit(port, "/favicon.ico")->status, 404);
  auto page = visit(port, "/callback?access_token=a&refresh_token=r&expires_in=60&user=" + kUserQuery);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->body, account::oauth_success_page());

  {
    std::lock_guard lock(mutex);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "auth:oauth-callback");
    EXPECT_EQ(events[1].second["user"]["name"], "Ann");
    EXPECT_EQ(events[1].second["tokens"]["access_token"], "a");
    EXPECT_EQ(hub_shown, 1);
  }
  const auto pending = ok(auth::get_pending_oauth_callback(state));
  EXPECT_EQ(pending, events[1].second);
  EXPECT_EQ(ok(auth::get_pending_oauth_callback(state)), nullptr);
  // Nothing was stored: the front-end decides that with auth_store_session.
  EXPECT_FALSE(std::filesystem::exists(data_dir() / "auth.json"));
}

TEST_F(AuthCommandsTest, TheSuccessPageFollowsTheInterfaceLanguage) {
  for (const bool chinese : {true, false}) {
    SCOPED_TRACE(chinese);
    state.chinese_interface = [chinese] { return chinese; };
    ASSERT_EQ(ok(auth::start_oauth(state, "apple")), nullptr);
    auto page = visit(port_of(browser->opened().back()),
                      "/callback?access_token=a&refresh_token=r&user=" + kUserQuery);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->body, account::oauth_success_page(chinese));
    EXPECT_EQ(page->body.find("登录成功") != std::string::npos, chinese);
    EXPECT_EQ(page->body.find("Login successful") != std::string::npos, !chinese);
  }
}

TEST_F(AuthCommandsTest, DeepLinkNeedsAPendingSignIn) {
  const std::string query = "access_token=a&refresh_token=r&user=" + kUserQuery;
  EXPECT_FALSE(quorix_app::commands::handle_oauth_deep_link(state, query));
  EXPECT_EQ(ok(auth::get_pending_oauth_callback(state)), nullptr);

  // A browser that cannot be opened is an error, yet the sign-in stays open for the link.
  browser->failure = "No such file or directory (os error 2)";
  auto answer = auth::start_oauth(state, "apple");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "No such file or directory (os error 2)");
  EXPECT_TRUE(quorix_app::commands::handle_oauth_deep_link(state, query));
  EXPECT_EQ(ok(auth::get_pending_oauth_callback(state))["tokens"]["refresh_token"], "r");
  EXPECT_FALSE(quorix_app::commands::handle_oauth_deep_link(state, query));

  // The listener of that sign-in refuses a late callback.
  auto late = visit(port_of(browser->opened().back()), "/callback?" + query);
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 403);
  EXPECT_EQ(ok(auth::get_pending_oauth_callback(state)), nullptr);
}

TEST_F(AuthCommandsTest, ANewSignInReplacesTheOneBefore) {
  for (int i = 0; i < 50; ++i) ASSERT_EQ(ok(auth::start_oauth(state, "google")), nullptr);
  const auto opened = browser->opened();
  ASSERT_EQ(opened.size(), 50u);
  // Only the latest sign-in is still open; the earlier listeners have stopped.
  EXPECT_TRUE(account::PendingSignIns::instance().pending());
  auto page = visit(port_of(opened.back()), "/callback?access_token=a&refresh_token=r&user=" + kUserQuery);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_FALSE(account::PendingSignIns::instance().pending());
  EXPECT_FALSE(quorix_app::commands::handle_oauth_deep_link(
      state, "access_token=a&refresh_token=r&user=" + kUserQuery));
  // Fifty addresses and one completed sign-in.
  std::lock_guard lock(mutex);
  ASSERT_EQ(events.size(), 51u);
  EXPECT_EQ(events.back().first, "auth:oauth-callback");
  EXPECT_EQ(events[49].second["url"], opened.back());
}
