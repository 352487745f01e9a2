// Writers: declared and sorted JSON, YAML that reads back, number texts, and the
// debug renderings used in messages.

#include <gtest/gtest.h>

#include <cmath>

#include "core/serde/debug.hpp"
#include "core/serde/serde.hpp"
#include "tests/core/serde/serde_records.hpp"

namespace serde = quorix_core::serde;
using serde_test::Everything;

namespace {

Everything full_record() {
  Everything e;
  e.text = "multi\nline\n  indented\n";
  e.flag = true;
  e.i8 = -128;
  e.i16 = -300;
  e.i32 = 2147483647;
  e.i64 = -9223372036854775807 - 1;
  e.u8 = 255;
  e.u16 = 65535;
  e.u32 = 4294967295u;
  e.u64 = 18446744073709551615ull;
  e.f32 = 0.1f;
  e.f64 = 1700000000.0;
  e.maybe = "";
  e.list = {"true",      "null",  "123",    "",     "yes", "a: b", "# c", "- d",    "简体中文",
            "tab\there", " lead", "trail ", "0123", "1.5", "~",    "'q'", "\"dq\"", "line\n"};
  e.map = {{"b", 2}, {"a", -1}, {"true", 3}};
  e.ordered = {{"zeta", "1"}, {"alpha", "2"}};
  e.inner = {"in", 8080};
  e.maybe_inner = serde_test::Inner{"x", 1};
  e.color = serde_test::Color::DarkBlue;
  e.any = nlohmann::json::parse(R"({"k":[1,-2,2.5,"s",null,{"z":{}}],"e":[]})");
  e.any_ordered = nlohmann::ordered_json::parse(R"({"z":1,"a":[]})");
  e.section = {false, "p", {}};
  e.renamed_member = "r";
  return e;
}

TEST(SerdeWrite, EveryFieldKindRoundTripsThroughEveryForm) {
  const Everything e = full_record();

  auto from_text = serde::from_json<Everything>(serde::to_json(e));
  ASSERT_TRUE(from_text.has_value()) << from_text.error().message();
  EXPECT_EQ(*from_text, e);

  auto from_pretty_sorted = serde::from_json<Everything>(serde::to_json_sorted(e, 2));
  ASSERT_TRUE(from_pretty_sorted.has_value()) << from_pretty_sorted.error().message();
  // Sorting reorders the ordered map and the ordered passthrough; nothing else changes.
  EXPECT_EQ(serde::to_json_sorted(*from_pretty_sorted), serde::to_json_sorted(e));
  EXPECT_EQ(from_pretty_sorted->ordered.front().first, "alpha");

  auto from_tree = serde::from_json_value<Everything>(serde::to_json_value(e));
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().message();
  EXPECT_EQ(*from_tree, e);

  auto yaml = serde::to_yaml(e);
  ASSERT_TRUE(yaml.has_value()) << yaml.error().message();
  auto from_yaml = serde::from_yaml<Everything>(*yaml);
  ASSERT_TRUE(from_yaml.has_value()) << from_yaml.error().message() << "\n" << *yaml;
  EXPECT_EQ(*from_yaml, e) << *yaml << "\n" << serde::to_json(*from_yaml);
}

TEST(SerdeWrite, DefaultRecordRoundTripsThroughYaml) {
  auto yaml = serde::to_yaml(Everything{});
  ASSERT_TRUE(yaml.has_value());
  auto back = serde::from_yaml<Everything>(*yaml);
  ASSERT_TRUE(back.has_value()) << back.error().message() << "\n" << *yaml;
  EXPECT_EQ(*back, Everything{});
}

TEST(SerdeWrite, JsonKeepsDeclaredOrderOrSortsAndSkipsNone) {
  serde_test::Inner in{"n", 5};
  EXPECT_EQ(serde::to_json(in), R"({"name":"n","port":5})");

  Everything e;
  e.maybe_inner = in;
  std::string compact = serde::to_json(e);
  EXPECT_EQ(compact.find("\"skipped\""), std::string::npos);  // an empty optional marked skip-if-none
  EXPECT_NE(compact.find(R"("maybe":null)"), std::string::npos);
  EXPECT_LT(compact.find("\"text\""), compact.find("\"flag\""));
  EXPECT_NE(compact.find(R"("renamed":"")"), std::string::npos);

  std::string sorted = serde::to_json_sorted(e);
  EXPECT_LT(sorted.find("\"any\""), sorted.find("\"color\""));
  EXPECT_LT(sorted.find("\"u64\""), sorted.find("\"u8\""));  // byte order, not declared order
}

TEST(SerdeWrite, PrettyJsonLayout) {
  auto v = nlohmann::ordered_json::parse(R"({"b":{"x":[1,2],"e":[],"o":{}},"a":null})");
  EXPECT_EQ(serde::dump_json(v, 2),
            "{\n  \"b\": {\n    \"x\": [\n      1,\n      2\n    ],\n    \"e\": [],\n    \"o\": {}\n  },\n"
            "  \"a\": null\n}");
}

TEST(SerdeWrite, JsonStringsAreEscapedOnlyWhereRequired) {
  nlohmann::ordered_json v = std::string("q\"b\\ \n\t\x01\x7f é 中");
  EXPECT_EQ(serde::dump_json(v), "\"q\\\"b\\\\ \\n\\t\\u0001\x7f é 中\"");
  nlohmann::ordered_json bad = std::string(
      "a\xff"
      "b");
  EXPECT_EQ(serde::dump_json(bad),
            "\"a\xEF\xBF\xBD"
            "b\"");
}

TEST(SerdeWrite, JsonStringsReplaceEachIllFormedSubpartOnce) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      {"truncated three-byte character",
       "\xE2\x82"
       "x",
       r + "x"},
      {"truncated four-byte character at the end", "a\xF0\x9F\x98", "a" + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"overlong slash", "\xC0\xAF", r + r},
      {"above U+10FFFF", "\xF4\x90\x80\x80", r + r + r + r},
      {"well-formed four-byte character", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serde::dump_json(nlohmann::ordered_json(c.in)), "\"" + c.out + "\"");
  }
}

TEST(SerdeWrite, NumberTexts) {
  struct Case {
    double value;
    const char* text;
  };
  for (const auto& c : {Case{1700000000.0, "1700000000.0"}, Case{0.1, "0.1"}, Case{0.0, "0.0"},
                        Case{-2.5, "-2.5"}, Case{1e21, "1e21"}, Case{1.5e-7, "1.5e-7"}, Case{1e16, "1e16"},
                        Case{123456789.125, "123456789.125"}, Case{0.0001, "0.0001"}}) {
    EXPECT_EQ(serde::format_double(c.value), c.text);
  }
  EXPECT_EQ(serde::format_float(0.1f), "0.1");
  EXPECT_EQ(serde::format_float(16777216.0f), "16777216.0");
  EXPECT_EQ(serde::format_double_plain(1e21), "1000000000000000000000.0");

  Everything e;
  e.f32 = 0.1f;
  e.f64 = std::nan("");
  std::string json = serde::to_json(e);
  EXPECT_NE(json.find(R"("f32":0.1,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("f64":null,)"), std::string::npos) << json;
}

TEST(SerdeWrite, YamlLayoutQuotesWhatWouldReadAsAnotherType) {
  serde_test::Section s{true, "true", {"yes", "123", "", "plain", "two\nlines"}};
  auto yaml = serde::to_yaml(s);
  ASSERT_TRUE(yaml.has_value());
  EXPECT_EQ(*yaml,
            "enabled: true\n"
            "path: 'true'\n"
            "items:\n"
            "- 'yes'\n"
            "- '123'\n"
            "- ''\n"
            "- plain\n"
            "- |-\n"
            "  two\n"
            "  lines\n");
  EXPECT_EQ(*serde::to_yaml(serde_test::Section{true, "p", {}}), "enabled: true\npath: p\nitems: []\n");
}

TEST(SerdeWrite, YamlWriterRefusesTextThatIsNotUtf8) {
  auto r = serde::to_yaml(serde_test::Section{true, "a\xff", {}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "text is not valid UTF-8: \"a\xEF\xBF\xBD\"");
}

TEST(SerdeDebug, Renderings) {
  EXPECT_EQ(serde::debug(std::optional<std::string>("x")), R"(Some("x"))");
  EXPECT_EQ(serde::debug(std::optional<std::string>()), "None");
  EXPECT_EQ(serde::debug(std::vector<std::string>{"a", "b"}), R"(["a", "b"])");
  EXPECT_EQ(serde::debug(std::vector<std::string>{}), "[]");
  EXPECT_EQ(serde::debug_str("q\"b\\\n\r\t\x01\x7f"
                             "é"),
            "\"q\\\"b\\\\\\n\\r\\t\\u{1}\\u{7f}é\"");
  EXPECT_EQ(serde::debug_str(std::string_view("\0a\xff", 3)), "\"\\0a\xEF\xBF\xBD\"");
  EXPECT_EQ(serde::debug(std::optional<std::int64_t>(-3)), "Some(-3)");
  EXPECT_EQ(serde::debug(1.0), "1.0");
  EXPECT_EQ(serde::debug(1e20), "1e20");
}

}  // namespace
