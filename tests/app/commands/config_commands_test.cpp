// The settings screen's save_config command through the dispatcher, over a real engine and
// a real config.yaml in a temporary data folder.
#include <gtest/gtest.h>

#include "tests/app/commands/command_fixture.hpp"
#include "tests/support/child_process.hpp"

namespace {

using nlohmann::json;

class ConfigCommandsTest : public quorix_test::CommandFixture {};

// A value where the configuration (or one of its sections) belongs that is not an object is
// refused; before, an array read by position reset everything it left out to the defaults.
TEST_F(ConfigCommandsTest, SaveConfigRefusesAnythingButAnObjectAndChangesNothing) {
  auto current = call("get_config", json::object());
  ASSERT_TRUE(current.has_value()) << current.error();
  json config = std::get<nlohmann::ordered_json>(*current);
  config["primary_language"] = "English";
  config["onboarding_completed"] = true;
  config["modes"]["translation_target_language"] = "Français";
  auto saved = call("save_config", {{"config", config}});
  ASSERT_TRUE(saved.has_value()) << saved.error();
  const auto file = data_dir() / "config.yaml";
  const std::string written = quorix_test::read_text_file(file);
  ASSERT_NE(written.find("Français"), std::string::npos);

  struct Case {
    const char* name;
    json value;
    const char* error;
  };
  const Case cases[] = {
      {"empty array", json::array(), "invalid type: sequence, expected struct Config"},
      {"array of values", json::array({"English"}), "invalid type: sequence, expected struct Config"},
      {"array for a section",
       {{"modes", json::array({"Deutsch"})}},
       "invalid type: sequence, expected struct ModesSection"},
      {"text", "English", "invalid type: string \"English\", expected struct Config"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = call("save_config", {{"config", c.value}});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), std::string("invalid args `config` for command `save_config`: ") + c.error);
    EXPECT_EQ(quorix_test::read_text_file(file), written);
    auto now = call("get_config", json::object());
    ASSERT_TRUE(now.has_value());
    EXPECT_EQ(json(std::get<nlohmann::ordered_json>(*now)), config);
  }
}

}  // namespace
