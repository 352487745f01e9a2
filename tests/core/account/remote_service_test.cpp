#include <gtest/gtest.h>

#include <cstdlib>
#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/account/region.hpp"
#include "core/account/remote_service.hpp"
#include "tests/core/account/account_fixture.hpp"
#include "tests/support/temp_home.hpp"

namespace account = quorix_core::account;
using namespace std::chrono_literals;
using quorix_test::AccountTest;
using quorix_test::FakeRoute;
using quorix_test::json_route;

namespace {

using quorix_test::ScopedEnv;

// Stands in for the engine and the assistant's role store; records what reached it.
class RecordingSink : public account::RemoteConfigSink {
 public:
  quorix_core::net::HttpClient http_client() override { return client; }
  void set_remote_config(const account::RemoteServiceConfig& config) override { configs.push_back(config); }
  void set_pemu_token(const account::PemuToken& token) override { tokens.push_back(token); }
  bool apply_persisted_role(account::RemoteServiceConfig& config) override {
    if (!role || !config.dialog) return false;
    if (!config.dialog->extra_params.is_object())
      config.dialog->extra_params = nlohmann::ordered_json::object();
    config.dialog->extra_params["role"] = *role;
    return true;
  }

  quorix_core::net::HttpClient client;
  std::optional<std::string> role;
  std::vector<account::RemoteServiceConfig> configs;
  std::vector<account::PemuToken> tokens;
};

const char* kSection = R"({"provider": "p", "base_url": "http://relay", "api_key": "k", "model": "m"})";

std::string services_body(bool with_dialog) {
  std::string body = std::string(R"({"llm": )") + kSection + R"(, "asr": )" + kSection;
  if (with_dialog) body += std::string(R"(, "dialog": )") + kSection;
  body += R"(, "pemu_token": {"token": "t1", "iat": 1, "exp": 1700000600}, "future": [1]})";
  return body;
}

class RemoteServiceTest : public AccountTest {
 protected:
  void SetUp() override {
    AccountTest::SetUp();
    sign_in(3600);
    remote.set_sink(sink);
  }
  account::RemoteConfigResult fetch() { return run(remote.fetch()); }
  std::expected<void, std::string> renew() { return run(remote.refresh_pemu_token()); }
  std::string services_url() const { return backend.url("/api/v1/config/services"); }

  ScopedEnv region{"QUORIX_REGION", "test"};
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  account::RemoteServiceState remote;
};

}  // namespace

TEST(RegionTest, EnvironmentThenTimeZone) {
  struct Case {
    std::optional<std::string_view> env;
    std::optional<std::string> zone;
    std::string region;
  };
  const std::vector<Case> cases = {
      {"cn", "Europe/Berlin", "cn"},           {"test", "Asia/Shanghai", "test"},
      {"global", "Asia/Shanghai", "global"},   {"CN", "Europe/Berlin", "global"},
      {" cn", "Europe/Berlin", "global"},      {"", "Asia/Shanghai", "cn"},
      {std::nullopt, "Asia/Urumqi", "cn"},     {std::nullopt, "Asia/Chongqing", "cn"},
      {std::nullopt, "Asia/Harbin", "cn"},     {std::nullopt, "Asia/Hong_Kong", "global"},
      {std::nullopt, "Asia/Taipei", "global"}, {std::nullopt, "UTC", "global"},
      {std::nullopt, std::nullopt, "cn"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(account::region_for(c.env, c.zone), c.region)
        << (c.env ? *c.env : "<unset>") << " / " << c.zone.value_or("<none>");
}

TEST(RegionTest, ReadsTheProcessTimeZoneAndTheVariable) {
  ScopedEnv tz("TZ", ":Asia/Shanghai");
  EXPECT_EQ(account::system_time_zone_name(), "Asia/Shanghai");
  {
    ScopedEnv path_tz("TZ", "/usr/share/zoneinfo/Europe/Berlin");
    EXPECT_EQ(account::system_time_zone_name(), "Europe/Berlin");
    ScopedEnv upper("QUORIX_REGION", "CN");
    EXPECT_EQ(account::detect_region(), "global");
  }
  ScopedEnv lower("QUORIX_REGION", "cn");
  ScopedEnv berlin("TZ", "Europe/Berlin");
  EXPECT_EQ(account::detect_region(), "cn");
}

TEST_F(RemoteServiceTest, FetchKeepsTheCopyAndHandsItOnWithTheRole) {
  backend.on("GET", "/api/v1/config/services", json_route(200, services_body(true)));
  sink->role = "teacher";
  auto got = fetch();
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(got->dialog);
  EXPECT_EQ(got->dialog->extra_params["role"], "teacher");
  EXPECT_EQ(remote.current(), *got);
  ASSERT_FALSE(sink->configs.empty());
  EXPECT_EQ(sink->configs.back(), *got);
  EXPECT_EQ(backend.requests().at(0).query, "region=test");
  EXPECT_EQ(backend.requests().at(0).headers.get("Authorization"), "Bearer old-access");

  const auto json = account::remote_service_config_to_json(*got);
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"llm", "asr", "dialog", "agent", "vision", "file_asr", "pemu_token"}));
  EXPECT_TRUE(json["agent"].is_null());

  // Without a dialog section the role has nowhere to go: the answer is the parsed body.
  backend.on("GET", "/api/v1/config/services", json_route(200, services_body(false)));
  auto plain = fetch();
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_FALSE(plain->dialog);
  EXPECT_EQ(*plain, *account::parse_remote_service_config(services_body(false)));
}

TEST_F(RemoteServiceTest, FailuresChangeNothing) {
  backend.on("GET", "/api/v1/config/services", json_route(200, services_body(true)));
  ASSERT_TRUE(fetch());
  const auto before = remote.current();
  const auto handed = sink->configs.size();
  struct Case {
    FakeRoute route;
    std::string error;
  };
  const std::vector<Case> cases = {
      {json_route(500, ""), "fetch " + services_url() + ": HTTP 500 Internal Server Error"},
      {json_route(200, "not json"), "parse remote config: expected ident at line 1 column 2"},
      {json_route(200, std::string(R"({"llm": )") + kSection + R"(, "llm": )" + kSection + "}"),
       "parse remote config: duplicate field `llm` at line 1 column 90"},
  };
  for (const auto& c : cases) {
    backend.on("GET", "/api/v1/config/services", c.route);
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(remote.current(), before);
    EXPECT_EQ(sink->configs.size(), handed);
  }
  ASSERT_TRUE(account::clear_session());
  EXPECT_EQ(fetch().error(), "Not logged in");
}

TEST_F(RemoteServiceTest, OverlappingFetchesShareOneRequest) {
  struct Case {
    FakeRoute route;
    bool ok;
  };
  auto slow = [](FakeRoute r) {
    r.delay_before_headers = 1000ms;
    return r;
  };
  for (const Case& c :
       {Case{slow(json_route(200, services_body(true))), true}, Case{slow(json_route(500, "")), false}}) {
    const auto before = backend.request_count();
    backend.on("GET", "/api/v1/config/services", c.route);
    auto a = boost::asio::co_spawn(runtime.executor(), remote.fetch(), boost::asio::use_future);
    auto b = boost::asio::co_spawn(runtime.executor(), remote.fetch(), boost::asio::use_future);
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_EQ(backend.request_count() - before, 1u);
    EXPECT_EQ(ra.has_value(), c.ok);
    EXPECT_EQ(ra, rb);
  }
}

TEST_F(RemoteServiceTest, TokenRenewal) {
  // Nothing fetched yet: the request succeeds and the token is kept nowhere here.
  backend.on("GET", "/api/v1/config/pemu_token",
             json_route(200, R"({"token": "t2", "iat": 5, "exp": 1700000900, "extra": true})"));
  ASSERT_TRUE(renew());
  EXPECT_FALSE(remote.current());
  EXPECT_EQ(backend.requests().back().query, "region=test");

  backend.on("GET", "/api/v1/config/services", json_route(200, services_body(true)));
  ASSERT_TRUE(fetch());
  ASSERT_TRUE(renew());
  EXPECT_EQ(remote.current()->pemu_token, (account::PemuToken{"t2", 5, 1700000900}));
  EXPECT_EQ(sink->tokens.back().token, "t2");

  for (const char* bad : {R"({"token": "t3", "iat": 5})", R"({"token": "t3", "iat": "5", "exp": 9})"}) {
    backend.on("GET", "/api/v1/config/pemu_token", json_route(200, bad));
    auto got = renew();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().starts_with("parse pemu_token: ")) << got.error();
    EXPECT_EQ(remote.current()->pemu_token->token, "t2");
  }

  // A 401 renews the sign-in pair and repeats the GET.
  backend.on("POST", "/api/v1/auth/refresh",
             json_route(200, R"({"access_token": "n", "refresh_token": "m"})"));
  backend.on_sequence("GET", "/api/v1/config/pemu_token",
                      {json_route(401, ""), json_route(200, R"({"token": "t4", "iat": 6, "exp": 7})")});
  ASSERT_TRUE(renew());
  EXPECT_EQ(remote.current()->pemu_token->token, "t4");
}
