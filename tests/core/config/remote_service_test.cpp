// The backend service configuration: the strict reading of the backend's bodies, the
// front-end's form, the assistant-role write and the refresh decision of a dictation start.
#include <chrono>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config/remote_service.hpp"
#include "core/runtime/clock.hpp"

namespace {

namespace config = quorix_core::config;
namespace rt = quorix_core::runtime;
using config::RemoteRefresh;
using config::RemoteServiceConfig;
using nlohmann::ordered_json;

constexpr const char* kFullBody = R"({
  "llm": {"provider": "relay", "base_url": "https://llm.example/v1/llm", "api_key": "k-llm", "model": "m1",
          "extra_params": {"z": 1, "a": [true, null]}},
  "asr": {"provider": "relay", "base_url": "wss://asr.example", "api_key": "", "model": "asr-1", "unknown": {"x": 1}},
  "dialog": {"provider": "d", "base_url": "https://dialog.example", "api_key": "k-d", "model": "dm",
             "extra_params": ["opus", 3]},
  "agent": null,
  "file_asr": {"provider": "f", "base_url": "https://files.example", "api_key": "k-f", "model": "fm",
               "extra_params": null},
  "pemu_token": {"token": "tok-123", "iat": 1700000000, "exp": 1700003600},
  "future_service": {"anything": [1, 2, 3]}
})";

TEST(RemoteServiceConfigTest, EmptyBodyGivesSevenNullsInOrder) {
  auto cfg = config::parse_remote_service_config("{}");
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(*cfg, RemoteServiceConfig{});
  EXPECT_EQ(
      config::remote_service_config_to_json(*cfg).dump(),
      R"({"llm":null,"asr":null,"dialog":null,"agent":null,"vision":null,"file_asr":null,"pemu_token":null})");
}

TEST(RemoteServiceConfigTest, FullBodyKeepsValuesAndSkipsUnknownKeys) {
  auto cfg = config::parse_remote_service_config(kFullBody);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  ASSERT_TRUE(cfg->llm && cfg->asr && cfg->dialog && cfg->file_asr && cfg->pemu_token);
  EXPECT_FALSE(cfg->agent.has_value());
  EXPECT_FALSE(cfg->vision.has_value());
  EXPECT_EQ(cfg->llm->api_key, "k-llm");
  EXPECT_EQ(cfg->asr->extra_params, ordered_json(nullptr));
  EXPECT_EQ(cfg->pemu_token->exp, 1700003600);

  // The front-end's form: declared order everywhere, extra_params exactly as received (its own
  // key order too), an absent or null extra_params written as null.
  const ordered_json out = config::remote_service_config_to_json(*cfg);
  EXPECT_EQ(out["llm"].dump(),
            R"({"provider":"relay","base_url":"https://llm.example/v1/llm","api_key":"k-llm","model":"m1",)"
            R"("extra_params":{"z":1,"a":[true,null]}})");
  EXPECT_EQ(
      out["asr"].dump(),
      R"({"provider":"relay","base_url":"wss://asr.example","api_key":"","model":"asr-1","extra_params":null})");
  EXPECT_EQ(out["dialog"]["extra_params"].dump(), R"(["opus",3])");
  EXPECT_EQ(out["file_asr"]["extra_params"].dump(), "null");
  EXPECT_EQ(out["pemu_token"].dump(), R"({"token":"tok-123","iat":1700000000,"exp":1700003600})");
  EXPECT_TRUE(out["agent"].is_null());
  EXPECT_TRUE(out["vision"].is_null());

  // What the front-end receives reads back to the same record.
  auto again = config::parse_remote_service_config(out.dump());
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(*again, *cfg);
}

TEST(RemoteServiceConfigTest, BadBodiesFailWithTheReadersText) {
  struct Case {
    const char* name;
    const char* body;
    const char* reason;
  };
  const Case cases[] = {
      {"section without model", R"({"llm": {"provider": "p", "base_url": "b", "api_key": "k"}})",
       "missing field `model`"},
      {"first missing key in declared order", R"({"asr": {"model": "m", "api_key": "k"}})",
       "missing field `provider`"},
      {"base_url before api_key", R"({"asr": {"provider": "p", "model": "m"}})", "missing field `base_url`"},
      {"top-level key twice", R"({"asr": null, "asr": null})", "duplicate field `asr`"},
      {"section key twice",
       R"({"llm": {"provider": "p", "provider": "q", "base_url": "b", "api_key": "k", "model": "m"}})",
       "duplicate field `provider`"},
      {"token without iat", R"({"pemu_token": {"token": "t", "exp": 5}})", "missing field `iat`"},
      {"token without anything", R"({"pemu_token": {}})", "missing field `token`"},
  };
  for (const auto& c : cases) {
    auto cfg = config::parse_remote_service_config(c.body);
    ASSERT_FALSE(cfg.has_value()) << c.name;
    EXPECT_EQ(cfg.error().reason(), c.reason) << c.name;
  }
}

TEST(RemoteServiceConfigTest, WrongValueTypesFailTheWholeBody) {
  const char* bodies[] = {
      R"({"llm": {"provider": "p", "base_url": 5, "api_key": "k", "model": "m"}})",
      R"({"llm": {"provider": "p", "base_url": "b", "api_key": "k", "model": null}})",
      R"({"pemu_token": {"token": "t", "iat": 1, "exp": "2000000000"}})",
      R"({"pemu_token": {"token": "t", "iat": 1, "exp": 9223372036854775808}})",
      R"({"dialog": "https://dialog.example"})",
      R"([)",
  };
  for (const char* body : bodies) {
    auto cfg = config::parse_remote_service_config(body);
    EXPECT_FALSE(cfg.has_value()) << body;
  }
}

TEST(RemoteServiceConfigTest, TokenBodyReadsByTheSameRules) {
  auto token = config::parse_pemu_token(R"({"exp": 20, "token": "abc", "iat": 10, "other": 1})");
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, (config::PemuToken{"abc", 10, 20}));

  auto missing = config::parse_pemu_token(R"({"token": "abc", "iat": 10})");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().reason(), "missing field `exp`");
}

TEST(RemoteServiceConfigTest, DialogRoleIsWrittenIntoExtraParams) {
  auto parsed = config::parse_remote_service_config(kFullBody);
  ASSERT_TRUE(parsed.has_value());
  const RemoteServiceConfig original = *parsed;

  // An array (or any non-object) becomes an object holding only the role.
  RemoteServiceConfig cfg = original;
  ASSERT_TRUE(config::write_dialog_role(cfg, "tutor"));
  EXPECT_EQ(cfg.dialog->extra_params.dump(), R"({"role":"tutor"})");
  // The copy it was taken from does not see the change.
  EXPECT_EQ(original.dialog->extra_params.dump(), R"(["opus",3])");

  // An object keeps its other members; a later role replaces the earlier one.
  cfg.dialog->extra_params = ordered_json::parse(R"({"codec":"pcm","role":"old","greeting":"hi"})");
  ASSERT_TRUE(config::write_dialog_role(cfg, "new"));
  EXPECT_EQ(cfg.dialog->extra_params.dump(), R"({"codec":"pcm","role":"new","greeting":"hi"})");

  // Without a dialog section nothing is written.
  RemoteServiceConfig no_dialog = original;
  no_dialog.dialog.reset();
  const RemoteServiceConfig before = no_dialog;
  EXPECT_FALSE(config::write_dialog_role(no_dialog, "tutor"));
  EXPECT_EQ(no_dialog, before);
}

class RefreshDecisionTest : public ::testing::Test {
 protected:
  static constexpr std::int64_t kNow = 1'800'000'000;
  void SetUp() override { rt::set_clock_for_testing(&clock_); }
  void TearDown() override { rt::set_clock_for_testing(nullptr); }

  static RemoteServiceConfig complete(std::int64_t exp) {
    RemoteServiceConfig cfg;
    cfg.llm = config::RemoteProviderConfig{"p", "https://llm", "k", "m", nullptr};
    cfg.asr = config::RemoteProviderConfig{"p", "wss://asr", "", "m", nullptr};
    cfg.pemu_token = config::PemuToken{"t", kNow - 3600, exp};
    return cfg;
  }

  // The wall clock stands a little after the whole second: only whole seconds count.
  rt::ManualClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(kNow)) +
                         std::chrono::milliseconds(999)};
};

TEST_F(RefreshDecisionTest, DecidesFromTheStoredCopyAndTheClock) {
  const std::int64_t now = config::now_unix_seconds();
  ASSERT_EQ(now, kNow);

  auto without = [](auto member) {
    RemoteServiceConfig cfg = complete(kNow + 3600);
    (cfg.*member).reset();
    return cfg;
  };
  struct Case {
    const char* name;
    std::optional<RemoteServiceConfig> stored;
    RemoteRefresh expected;
  };
  const Case cases[] = {
      {"nothing stored", std::nullopt, RemoteRefresh::FetchAll},
      {"no llm section", without(&RemoteServiceConfig::llm), RemoteRefresh::FetchAll},
      {"no asr section", without(&RemoteServiceConfig::asr), RemoteRefresh::FetchAll},
      {"no token", without(&RemoteServiceConfig::pemu_token), RemoteRefresh::FetchAll},
      {"expired long ago", complete(kNow - 100), RemoteRefresh::FetchAll},
      {"expires this very second", complete(kNow), RemoteRefresh::FetchAll},
      {"one second left", complete(kNow + 1), RemoteRefresh::RenewToken},
      {"59 s left", complete(kNow + 59), RemoteRefresh::RenewToken},
      {"60 s left", complete(kNow + 60), RemoteRefresh::None},
      {"an hour left", complete(kNow + 3600), RemoteRefresh::None},
      {"far future", complete(INT64_MAX), RemoteRefresh::None},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(config::remote_refresh_name(config::remote_refresh_decision(c.stored, now)),
              config::remote_refresh_name(c.expected))
        << c.name;
  }

  // As time passes, the token that had an hour left needs renewing 59 s before its expiry and
  // the whole record at its expiry second.
  clock_.advance(std::chrono::seconds(3600 - 59));
  EXPECT_EQ(config::remote_refresh_decision(complete(kNow + 3600), config::now_unix_seconds()),
            RemoteRefresh::RenewToken);
  clock_.advance(std::chrono::seconds(59));
  EXPECT_EQ(config::remote_refresh_decision(complete(kNow + 3600), config::now_unix_seconds()),
            RemoteRefresh::FetchAll);
}

TEST(RefreshDecisionExtremes, NoOverflowAtTheEndsOfTheRange) {
  RemoteServiceConfig cfg;
  cfg.llm = config::RemoteProviderConfig{};
  cfg.asr = config::RemoteProviderConfig{};
  cfg.pemu_token = config::PemuToken{"t", 0, INT64_MAX};
  EXPECT_EQ(config::remote_refresh_decision(cfg, INT64_MIN), RemoteRefresh::None);
  cfg.pemu_token->exp = INT64_MIN;
  EXPECT_EQ(config::remote_refresh_decision(cfg, INT64_MAX), RemoteRefresh::FetchAll);
}

}  // namespace
