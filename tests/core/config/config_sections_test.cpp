// Rules of single configuration sections beyond the document's: hot-key masks, the agent
// model choice, and the connection-test arguments.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config/config.hpp"
#include "core/serde/serde.hpp"
#include "hotkey_types/key_mask.hpp"

namespace config = quorix_core::config;
namespace serde = quorix_core::serde;
using config::CustomModel;
using config::SubAgentSection;

namespace {

TEST(HotkeySection, DefaultListsGiveTheShortcutMasks) {
  const config::HotkeySection h;
  EXPECT_EQ(hotkey_types::keys_to_mask(h.dictate_keys), 0x40);
  EXPECT_EQ(hotkey_types::keys_to_mask(h.translate_keys), 0xC0);
  EXPECT_EQ(hotkey_types::keys_to_mask(h.assistant_keys), 0x140);
  EXPECT_EQ(hotkey_types::keys_to_mask(h.mouse_dictate_keys), 0);
}

TEST(HotkeySection, ReadListsKeepUnknownNamesAndPrintInTableOrder) {
  auto h = serde::from_yaml<config::HotkeySection>(
      "dictate_keys: [space, Fn, right_shift, left_option, hyper]\nmouse_assistant_keys: [mouse_forward]\n");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  EXPECT_EQ(h->dictate_keys,
            (std::vector<std::string>{"space", "Fn", "right_shift", "left_option", "hyper"}));
  EXPECT_EQ(h->translate_keys, config::default_translate_keys());
  EXPECT_EQ(h->assistant_keys, config::default_assistant_keys());
  const auto mask = hotkey_types::keys_to_mask(h->dictate_keys);
  EXPECT_EQ(mask, 0x301);
  EXPECT_EQ(hotkey_types::mask_to_names(mask),
            (std::vector<std::string_view>{"left_option", "space", "right_shift"}));
  EXPECT_EQ(hotkey_types::keys_to_mask(h->mouse_assistant_keys), 0x800);
}

SubAgentSection with_models(std::string active) {
  SubAgentSection s;
  s.custom_models = {{"a", "openai", "A", "https://a.invalid", "ka", "model-a"},
                     {"b", "openai", "B", "https://b.invalid", "kb", "model-b"},
                     {"a", "openai", "A2", "https://a2.invalid", "ka2", "model-a2"}};
  s.active_model = std::move(active);
  return s;
}

TEST(SubAgentSection, ActiveModelChoice) {
  const struct {
    const char* active;
    const char* model;  // nullptr: the built-in model
  } cases[] = {
      {"", nullptr},     {"auto", nullptr}, {"b", "model-b"}, {"a", "model-a"},  // the first of two equal ids
      {"c", nullptr},  // names no entry: no error, the built-in model
      {"B", nullptr},  // byte for byte
      {"Auto", nullptr},
  };
  for (const auto& c : cases) {
    const auto chosen = config::active_custom_model(with_models(c.active));
    if (!c.model) {
      EXPECT_FALSE(chosen.has_value()) << c.active;
    } else {
      ASSERT_TRUE(chosen.has_value()) << c.active;
      EXPECT_EQ(chosen->model, c.model) << c.active;
    }
  }
  EXPECT_TRUE(config::names_builtin_model("auto"));
  EXPECT_FALSE(config::names_builtin_model("Auto"));
}

TEST(SubAgentSection, SavingAnIdAgainReplacesItInPlace) {
  SubAgentSection s;
  config::save_custom_model(s, {"x", "p", "X", "u1", "k1", "m1"});
  config::save_custom_model(s, {"y", "p", "Y", "u2", "k2", "m2"});
  config::save_custom_model(s, {"x", "p", "X", "u3", "k3", "m3"});
  ASSERT_EQ(s.custom_models.size(), 2u);
  EXPECT_EQ(s.custom_models[0], (CustomModel{"x", "p", "X", "u3", "k3", "m3"}));
  EXPECT_EQ(s.custom_models[1].id, "y");
}

TEST(SubAgentSection, DeletingRemovesEveryEntryAndClearsOnlyItsOwnChoice) {
  auto s = with_models("a");
  EXPECT_TRUE(config::delete_custom_model(s, "a"));
  EXPECT_EQ(s.active_model, "");
  ASSERT_EQ(s.custom_models.size(), 1u);
  EXPECT_EQ(s.custom_models[0].id, "b");

  auto t = with_models("b");
  EXPECT_FALSE(config::delete_custom_model(t, "a"));
  EXPECT_EQ(t.active_model, "b");

  auto u = with_models("");
  EXPECT_FALSE(config::delete_custom_model(u, "")) << "no choice was held";
}

TEST(TestLlmParams, EveryKeyIsRequired) {
  const struct {
    const char* json;
    const char* error;  // empty: reads
  } cases[] = {
      {R"({"base_url":"u","api_key":"","model":"m","x":1})", ""},
      {R"(["u","k","m"])", "invalid type: sequence, expected struct TestLlmParams at line 1 column 0"},
      {R"({"model":"m"})", "missing field `base_url` at line 1 column 13"},
      {R"({"base_url":"u","model":"m"})", "missing field `api_key` at line 1 column 28"},
      {R"({"base_url":"u","api_key":"k","model":"m","model":"n"})",
       "duplicate field `model` at line 1 column 49"},
      {R"({"base_url":"u","api_key":1,"model":"m"})",
       "invalid type: integer `1`, expected a string at line 1 column 27"},
  };
  for (const auto& c : cases) {
    auto r = serde::from_json<config::TestLlmParams>(c.json);
    if (*c.error == '\0') {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message(), c.error) << c.json;
    }
  }
}

}  // namespace
