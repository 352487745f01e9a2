#include <gtest/gtest.h>

#include <mutex>

#include "core/account/oauth_callback.hpp"
#include "core/account/oauth_listener.hpp"
#include "core/net/http_client.hpp"
#include "tests/core/account/account_fixture.hpp"

namespace account = quorix_core::account;
namespace net = quorix_core::net;
using namespace std::chrono_literals;
using quorix_test::AccountTest;

namespace {

class OAuthTest : public AccountTest {
 protected:
  std::expected<net::HttpResponse, net::HttpError> get(std::uint16_t port, const std::string& target) {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    return client.request_blocking(request);
  }

  std::shared_ptr<account::OAuthCallbackListener> listen() {
    auto listener = account::OAuthCallbackListener::start(runtime.executor(), [this](std::string query) {
      std::lock_guard lock(mutex);
      queries.push_back(std::move(query));
    });
    EXPECT_TRUE(listener) << listener.error();
    return *listener;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return queries;
  }

  net::HttpClient client;
  std::mutex mutex;
  std::vector<std::string> queries;
};

const std::string kUser = "%7B%22id%22%3A%22u1%22%2C%22email%22%3A%22a%40b%22%2C%22name%22%3A%22Ann%22%7D";

}  // namespace

TEST_F(OAuthTest, CallbackQueries) {
  struct Case {
    std::string query;
    bool accepted;
    std::string access = "";
    double expires_in = 900;
  };
  const std::vector<Case> cases = {
      {"access_token=a&refresh_token=r&expires_in=60&user=" + kUser, true, "a", 60},
      {"access_token=a&refresh_token=r&user=" + kUser, true, "a", 900},
      {"access_token=a&refresh_token=r&expires_in=soon&user=" + kUser, true, "a", 900},
      {"access_token=a&refresh_token=r&expires_in=1.5e2&user=" + kUser, true, "a", 150},
      {"access_token=&refresh_token=r&user=" + kUser, true, "", 900},
      {"access_token=x&access_token=a+b&refresh_token=r&user=" + kUser, true, "a b", 900},
      {"refresh_token=r&user=" + kUser, false},
      {"access_token=a&user=" + kUser, false},
      {"access_token=a&refresh_token=r", false},
      {"access_token=a&refresh_token=r&user=%7Bnot", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto payload = account::parse_oauth_callback_query(c.query);
    ASSERT_EQ(payload.has_value(), c.accepted) << c.query;
    if (!payload) continue;
    EXPECT_EQ(payload->tokens.access_token, c.access) << c.query;
    EXPECT_EQ(payload->tokens.refresh_token, "r");
    EXPECT_EQ(payload->tokens.expires_at, kNow + c.expires_in) << c.query;
    EXPECT_EQ(payload->user["email"], "a@b");
  }
  auto payload = account::parse_oauth_callback_query("access_token=a&refresh_token=r&user=%5B1%5D");
  ASSERT_TRUE(payload);
  EXPECT_EQ(account::oauth_payload_to_json(*payload).dump(),
            R"({"tokens":{"access_token":"a","refresh_token":"r","expires_at":1700000900.0},"user":[1]})");
}

TEST_F(OAuthTest, StartPageByProvider) {
  const std::string base = "http://127.0.0.1:" + std::to_string(backend.port());
  EXPECT_EQ(account::sign_in_start_url("apple", 4242),
            base + "/api/_auth/apple/start?source=desktop&port=4242");
  EXPECT_EQ(account::sign_in_start_url("google", 7), base + "/api/_auth/google/start?source=desktop&port=7");
  EXPECT_EQ(account::sign_in_start_url("Apple", 7).error(), "Unknown provider: Apple");
}

TEST_F(OAuthTest, ListenerTakesTheCallbackAfterAnUnrelatedRequestOnce) {
  auto listener = listen();
  const auto port = listener->port();
  EXPECT_EQ(get(port, "/favicon.ico")->status, 404);
  EXPECT_TRUE(received().empty());

  const std::string query = "access_token=a&refresh_token=r&user=" + kUser;
  auto page = get(port, "/callback?" + query);
  ASSERT_TRUE(page) << page.error().message;
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->headers.get("Content-Length"), "427");
  EXPECT_EQ(page->body, account::oauth_success_page());
  EXPECT_EQ(page->body.size(), 427u);
  EXPECT_EQ(received(), std::vector<std::string>{query});

  // Stopped after the one callback (its port is not tried again: another test may hold it by now).
  listener->wait_stopped();
  EXPECT_EQ(received().size(), 1u);
  EXPECT_FALSE(account::PendingSignIns::instance().take(listener->sign_in_id()));
}

TEST_F(OAuthTest, AForeignHostNeitherFinishesNorEndsTheSignIn) {
  auto listener = listen();
  const auto port = listener->port();
  const std::string target = "/callback?access_token=a&refresh_token=r&user=" + kUser;
  auto with_host = [&](const std::string& host) {
    net::HttpRequest request;
    request.url = "http://127.0.0.1:" + std::to_string(port) + target;
    request.headers.set("Host", host);
    return client.request_blocking(request);
  };
  for (const std::string& host :
       {"evil.example:" + std::to_string(port), "127.0.0.1:" + std::to_string(port + 1),
        std::string("localhost"), "127.0.0.1.evil.example:" + std::to_string(port)}) {
    SCOPED_TRACE(host);
    auto answer = with_host(host);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(answer->status, 403);
    EXPECT_TRUE(received().empty());
    EXPECT_TRUE(account::PendingSignIns::instance().pending());
  }
  // The listener's own name still completes the sign-in.
  auto answer = with_host("localhost:" + std::to_string(port));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(received().size(), 1u);
  listener->wait_stopped();
}

TEST_F(OAuthTest, CallbackWithoutAPendingSignInIsRefused) {
  struct Case {
    const char* name;
    std::function<void(account::OAuthCallbackListener&)> before;
  };
  const std::vector<Case> cases = {
      {"taken by a deep link",
       [](account::OAuthCallbackListener&) { EXPECT_TRUE(account::PendingSignIns::instance().take_any()); }},
      {"time limit passed",
       [this](account::OAuthCallbackListener&) { clock_.advance(std::chrono::minutes(11)); }},
  };
  for (const auto& c : cases) {
    auto listener = listen();
    c.before(*listener);
    EXPECT_FALSE(account::PendingSignIns::instance().pending()) << c.name;
    auto answer = get(listener->port(), "/callback?access_token=a&refresh_token=r&user=" + kUser);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(answer->status, 403) << c.name;
    EXPECT_TRUE(received().empty()) << c.name;
    listener->wait_stopped();
  }
}

TEST(PendingSignInsTest, EachSignInIsTakenOnce) {
  auto& pending = account::PendingSignIns::instance();
  const auto a = pending.begin(1min);
  const auto b = pending.begin(1min);
  EXPECT_TRUE(pending.take(b));
  EXPECT_FALSE(pending.take(b));
  EXPECT_TRUE(pending.pending());
  EXPECT_TRUE(pending.take_any());
  EXPECT_FALSE(pending.take(a));
  EXPECT_FALSE(pending.take_any());
  EXPECT_FALSE(pending.pending());
}
