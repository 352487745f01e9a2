#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "core/account/tokens.hpp"
#include "tests/core/account/account_fixture.hpp"

namespace account = quorix_core::account;
using namespace std::chrono_literals;
using quorix_test::AccountTest;
using quorix_test::FakeRoute;
using quorix_test::json_route;

namespace {

class TokenTest : public AccountTest {
 protected:
  void answer_refresh(FakeRoute route) { backend.on("POST", "/api/v1/auth/refresh", std::move(route)); }
  std::size_t refresh_requests() const {
    std::size_t n = 0;
    for (const auto& r : backend.requests()) n += r.path == "/api/v1/auth/refresh";
    return n;
  }
};

using quorix_test::kNewPair;

}  // namespace

TEST_F(TokenTest, StoredTokenIsUsedOnlyWithMoreThanThirtySecondsLeft) {
  answer_refresh(json_route(200, kNewPair));
  struct Case {
    double seconds_left;
    std::string token;
    std::size_t requests;
  };
  for (const Case& c : {Case{31, "old-access", 0}, Case{30, "new-access", 1}, Case{-5, "new-access", 1}}) {
    const auto before = refresh_requests();
    sign_in(c.seconds_left);
    auto token = run(account::get_valid_access_token());
    ASSERT_TRUE(token) << token.error();
    EXPECT_EQ(*token, c.token) << c.seconds_left;
    EXPECT_EQ(refresh_requests() - before, c.requests) << c.seconds_left;
  }
}

TEST_F(TokenTest, RefreshSendsTheStoredRefreshTokenAndStoresTheNewPair) {
  sign_in(0);
  answer_refresh(json_route(200, kNewPair));
  auto result = run(account::refresh_and_save());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->access_token, "new-access");
  EXPECT_EQ(result->expires_at, kNow + 3600);

  const auto req = backend.requests().at(0);
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(nlohmann::json::parse(req.body), (nlohmann::json{{"refresh_token", "old-refresh"}}));
  EXPECT_EQ(req.headers.get("Content-Type"), "application/json");
  EXPECT_FALSE(req.headers.contains("Authorization"));

  const auto stored = account::load_auth_data();
  EXPECT_EQ(stored.tokens, *result);
  ASSERT_TRUE(stored.user);
  EXPECT_EQ(stored.user->name, "Ann");
}

TEST_F(TokenTest, ResponseVariants) {
  struct Case {
    const char* name;
    FakeRoute route;
    std::string error;              // empty: success
    double expires_in = 0;          // on success
    std::string user_name = "Ann";  // stored afterwards
  };
  const std::vector<Case> cases = {
      {"no expires_in", json_route(200, R"({"access_token": "x", "refresh_token": "y"})"), "", 900},
      {"expires_in as text",
       json_route(200, R"({"access_token": "x", "refresh_token": "y", "expires_in": "3600"})"), "", 900},
      {"fractional expires_in",
       json_route(200, R"({"access_token": "x", "refresh_token": "y", "expires_in": 1.5})"), "", 1.5},
      {"user without email",
       json_route(200, R"({"access_token": "x", "refresh_token": "y", "user": {"id": "2", "name": "Bo"}})"),
       "", 900},
      {"readable user",
       json_route(
           200,
           R"({"access_token": "x", "refresh_token": "y", "user": {"id": "2", "email": "b@x", "name": "Bo"}})"),
       "", 900, "Bo"},
      {"missing access token", json_route(200, R"({"refresh_token": "y"})"), "missing access_token"},
      {"access token not text", json_route(200, R"({"access_token": 5})"), "missing access_token"},
      {"missing refresh token", json_route(200, R"({"access_token": "x"})"), "missing refresh_token"},
      {"not json", json_route(200, "nope"), "parse response: expected ident at line 1 column 2"},
      {"unauthorized", json_route(401, kNewPair), "refresh failed with status 401 Unauthorized"},
      {"unknown status", json_route(599, ""), "refresh failed with status 599 <unknown status code>"},
  };
  for (const auto& c : cases) {
    sign_in(0);
    const std::string before = read_auth_file();
    answer_refresh(c.route);
    auto result = run(account::refresh_and_save());
    if (c.error.empty()) {
      ASSERT_TRUE(result) << c.name << ": " << result.error();
      EXPECT_EQ(result->expires_at, kNow + c.expires_in) << c.name;
      const auto stored = account::load_auth_data();
      EXPECT_EQ(stored.tokens, *result) << c.name;
      EXPECT_EQ(stored.user->name, c.user_name) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), c.error) << c.name;
      EXPECT_EQ(read_auth_file(), before) << c.name;
    }
  }
}

TEST_F(TokenTest, SignedOutSendsNothing) {
  answer_refresh(json_route(200, kNewPair));
  EXPECT_EQ(run(account::get_valid_access_token()).error(), "Not logged in");
  EXPECT_EQ(run(account::refresh_and_save()).error(), "Not logged in");
  EXPECT_EQ(backend.request_count(), 0u);
}

TEST_F(TokenTest, UnreachableBackendIsATransportError) {
  sign_in(0);
  backend.stop();
  auto result = run(account::refresh_and_save());
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().starts_with("refresh request failed: ")) << result.error();
  EXPECT_TRUE(account::load_auth_data().tokens);
}

TEST_F(TokenTest, ConcurrentCallersShareOneRefresh) {
  struct Case {
    FakeRoute route;
    std::string expected;  // token or error text
    bool ok;
  };
  auto slow = [](FakeRoute r) {
    r.delay_before_headers = 1000ms;
    return r;
  };
  const std::vector<Case> cases = {
      {slow(json_route(200, kNewPair)), "new-access", true},
      {slow(json_route(401, "")), "refresh failed with status 401 Unauthorized", false},
  };
  for (const auto& c : cases) {
    sign_in(0);
    const std::string before = read_auth_file();
    const auto requests_before = refresh_requests();
    answer_refresh(c.route);
    std::vector<std::future<std::expected<std::string, std::string>>> callers;
    for (int i = 0; i < 5; ++i)
      callers.push_back(boost::asio::co_spawn(runtime.executor(), account::get_valid_access_token(),
                                              boost::asio::use_future));
    for (auto& f : callers) {
      auto got = f.get();
      EXPECT_EQ(got.has_value(), c.ok);
      EXPECT_EQ(got ? *got : got.error(), c.expected);
    }
    EXPECT_EQ(refresh_requests() - requests_before, 1u);
    if (!c.ok) {
      EXPECT_EQ(read_auth_file(), before);
    }
  }
}

TEST_F(TokenTest, RefreshDoesNotUndoASessionChangeThatLandedMeanwhile) {
  // Sign-out while the request is out: the user stays signed out.
  sign_in(0);
  backend.on("POST", "/api/v1/auth/refresh", [](const quorix_test::RecordedRequest&) {
    EXPECT_TRUE(account::clear_session().has_value());
    return json_route(200, kNewPair);
  });
  EXPECT_EQ(run(account::refresh_and_save()).error(), "Not logged in");
  EXPECT_FALSE(std::filesystem::exists(auth_file()));

  // A new sign-in meanwhile: its session stays and is what the caller gets.
  sign_in(0);
  backend.on("POST", "/api/v1/auth/refresh", [](const quorix_test::RecordedRequest&) {
    EXPECT_TRUE(
        account::store_session({"fresh-access", "fresh-refresh", kNow + 600}, {"u2", "e", "Cy", std::nullopt})
            .has_value());
    return json_route(200, kNewPair);
  });
  auto result = run(account::refresh_and_save());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->access_token, "fresh-access");
  EXPECT_EQ(account::load_auth_data().tokens->refresh_token, "fresh-refresh");
  EXPECT_EQ(account::load_auth_data().user->name, "Cy");
}
