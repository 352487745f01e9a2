// Outside JSON parsed into a tree: nesting is measured before the tree exists, so a text that
// would exhaust the stack in the tree library's recursive copy or writer is refused instead.

#include <gtest/gtest.h>

#include "core/serde/json_tree.hpp"
#include "core/serde/serde.hpp"

namespace serde = quorix_core::serde;

namespace {

std::string nested(std::size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  text.reserve(depth * (open.size() + close.size()));
  for (std::size_t i = 0; i < depth; ++i) text += open;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonTree, NestingIsCappedWhereverItHides) {
  struct Case {
    const char* label;
    std::string text;
    const char* error;  // null: accepted
  };
  const std::string deep_payload = R"({"id":1,"cmd":"x","args":)" + nested(100000) + "}";
  const Case cases[] = {
      {"at the limit", nested(serde::kMaxDepth), nullptr},
      {"one past the limit", nested(serde::kMaxDepth + 1), "recursion limit exceeded at line 1 column 129"},
      {"objects count like arrays", nested(serde::kMaxDepth + 1, "{\"a\":", "}"),
       "recursion limit exceeded at line 1 column 641"},
      {"a message's args 100000 deep", deep_payload, "recursion limit exceeded at line 1 column 153"},
      {"brackets inside strings do not count", "[\"" + std::string(100000, '[') + "\"]", nullptr},
      {"an escaped quote does not end the string", "[\"\\\"" + std::string(1000, '{') + "\"]", nullptr},
      {"the line of the error is counted", "[\n\n" + nested(serde::kMaxDepth) + "]",
       "recursion limit exceeded at line 3 column 128"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto tree = serde::parse_json_tree(c.text);
    auto ordered = serde::parse_ordered_json_tree(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(tree.has_value()) << tree.error();
      ASSERT_TRUE(ordered.has_value()) << ordered.error();
      // The tree can go where trees go: copied and written out again.
      nlohmann::json copy = *tree;
      EXPECT_EQ(nlohmann::json::parse(copy.dump()), *tree);
    } else {
      ASSERT_FALSE(tree.has_value());
      EXPECT_EQ(tree.error(), c.error);
      ASSERT_FALSE(ordered.has_value());
      EXPECT_EQ(ordered.error(), c.error);
    }
  }
}

TEST(JsonTree, SyntaxErrorsCarryTheParsersReason) {
  auto broken = serde::parse_json_tree(R"({"id": 1,)");
  ASSERT_FALSE(broken.has_value());
  EXPECT_NE(broken.error().find("parse error"), std::string::npos) << broken.error();
  // Unbalanced closing brackets are the parser's to refuse, not the depth count's to forgive.
  EXPECT_FALSE(serde::parse_json_tree("]]]][1]").has_value());
}

// The tree library's reader stops at a NUL byte; what follows it must not be ignored.
TEST(JsonTree, NulByteIsRefusedNotTheEndOfTheText) {
  using namespace std::string_view_literals;
  for (auto text : {"[1]\0["sv, "{\"a\":1}\0}"sv, "18446\0\0\0garbage"sv, "\0"sv, "[\"a\0b\"]"sv}) {
    SCOPED_TRACE(testing::PrintToString(std::string(text)));
    EXPECT_FALSE(serde::parse_json_tree(text).has_value());
    EXPECT_FALSE(serde::parse_json(text).has_value());
  }
  auto after_value = serde::parse_json("[1]\0["sv);
  ASSERT_FALSE(after_value.has_value());
  EXPECT_EQ(after_value.error().message(), "trailing characters at line 1 column 4");
}

TEST(JsonTree, CallbackSeesEveryKey) {
  int keys = 0;
  auto tree = serde::parse_json_tree(R"({"a":{"b":1},"c":[{"d":2}]})",
                                     [&](int, nlohmann::json::parse_event_t event, nlohmann::json&) {
                                       if (event == nlohmann::json::parse_event_t::key) ++keys;
                                       return true;
                                     });
  ASSERT_TRUE(tree.has_value()) << tree.error();
  EXPECT_EQ(keys, 4);
  EXPECT_FALSE(serde::parse_json_tree(nested(100000), [](int, auto, auto&) { return true; }).has_value());
}

TEST(JsonTree, TopLevelScalarsSurviveAnyDepth) {
  auto top = serde::json_top_level_scalars(R"({"id":7,"cmd":"save","args":)" + nested(100000) +
                                           R"(,"more":{"a":[1]},"flag":true})");
  ASSERT_TRUE(top.has_value());
  EXPECT_EQ(*top, (nlohmann::json{{"id", 7}, {"cmd", "save"}, {"flag", true}}));
  EXPECT_FALSE(serde::json_top_level_scalars(nested(100000)).has_value());
}

// A message the strict reader refuses still shows the members it can: what went wrong in one
// value costs that value only, and a broken structure ends the walk where it breaks.
TEST(JsonTree, TopLevelScalarsOfTextsThatDoNotParse) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    std::optional<nlohmann::json> members;
  };
  const Case cases[] = {
      {R"({"id":7,"cmd":"add","args":{"entry":"\ud83c"}})", nlohmann::json{{"id", 7}, {"cmd", "add"}}},
      {R"({"args":{"entry":"\ud83c"},"cmd":"add","id":7})", nlohmann::json{{"id", 7}, {"cmd", "add"}}},
      {R"({"id":7,"n":1e999,"cmd":"add"})", nlohmann::json{{"id", 7}, {"cmd", "add"}}},
      {R"({"id":7,"cmd":"\ud800","x":"caf\u00e9"})", nlohmann::json{{"id", 7}, {"x", "caf\u00e9"}}},
      {"{\"id\":7,\"cmd\":\"caf\xff\"}", nlohmann::json{{"id", 7}}},
      {"{\"id\":7,\"t\":\"a\0b\",\"cmd\":\"c\"}"sv, nlohmann::json{{"id", 7}, {"cmd", "c"}}},
      {R"({"id":7,)", nlohmann::json{{"id", 7}}},
      {R"({"id":7,"args":{"a":[1,"]}"],"b":{}},"cmd":"x"} trailing)",
       nlohmann::json{{"id", 7}, {"cmd", "x"}}},
      {R"({"id":7 "cmd":"x"})", nlohmann::json{{"id", 7}}},
      {R"({"id":7x,"cmd":"x"})", nlohmann::json{{"cmd", "x"}}},
      // A key given twice is nobody's: the strict reader would have taken the last one.
      {R"({"id":7,"id":8,"cmd":"x","bad":"\ud800"})", nlohmann::json{{"cmd", "x"}}},
      {R"({"id":7,"cmd":"x","id":[1]})", nlohmann::json{{"cmd", "x"}}},
      {R"({"id":7,"args":{"a":[1])", nlohmann::json{{"id", 7}}},
      {R"(  {})", nlohmann::json::object()},
      {R"([{"id":7}])", std::nullopt},
      {R"("id")", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
    EXPECT_EQ(serde::json_top_level_scalars(c.text), c.members);
  }
}

TEST(JsonTree, StrictRecordReaderRefusesTheSameDepthWithoutCrashing) {
  const std::string text = R"({"any":)" + nested(100000) + "}";
  auto read = serde::parse_json(text);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().reason(), "recursion limit exceeded");
}

}  // namespace
