// Decoding rules and their exact messages, JSON text, JSON tree and YAML side by side.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/case_name.hpp"

#include "core/serde/serde.hpp"
#include "tests/core/serde/serde_records.hpp"

namespace serde = quorix_core::serde;
using serde_test::Color;
using serde_test::Probe;

namespace {

enum class Fmt { JsonText, JsonTree, Yaml };

std::expected<Probe, serde::Error> decode(Fmt fmt, const std::string& input) {
  switch (fmt) {
    case Fmt::JsonText:
      return serde::from_json<Probe>(input);
    case Fmt::JsonTree:
      return serde::from_json_value<Probe>(nlohmann::json::parse(input));
    case Fmt::Yaml:
      return serde::from_yaml<Probe>(input);
  }
  return std::unexpected(serde::Error("unreachable"));
}

struct ErrorCase {
  const char* rule;
  Fmt fmt;
  const char* input;
  const char* error;
};

class DecodeErrors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(DecodeErrors, GivesTheExactText) {
  const auto& c = GetParam();
  auto r = decode(c.fmt, c.input);
  ASSERT_FALSE(r.has_value()) << c.rule;
  EXPECT_EQ(r.error().message(), c.error) << c.rule;
}

const ErrorCase kErrorCases[] = {
    // missing required key: after the closing brace (JSON text), at the mapping (YAML)
    {"missing", Fmt::JsonText, R"({"count":1})", "missing field `name` at line 1 column 11"},
    {"missing", Fmt::JsonTree, R"({"count":1})", "missing field `name`"},
    {"missing", Fmt::Yaml, "count: 1\n", "missing field `name` at line 1 column 1"},
    {"map in a list of strings", Fmt::JsonText, "{\"name\":\"a\",\n \"section\":{}, \"tags\":[{}]}",
     "invalid type: map, expected a string at line 2 column 23"},
    // a key twice
    {"duplicate", Fmt::JsonText, R"({"name":"a","name":"b"})", "duplicate field `name` at line 1 column 18"},
    {"duplicate", Fmt::Yaml, "name: a\nname: b\n", "duplicate field `name` at line 1 column 1"},
    {"duplicate nested", Fmt::Yaml, "name: a\nsection:\n  path: x\n  path: y\n",
     "section: duplicate field `path` at line 3 column 3"},
    // wrong kinds
    {"string for u32", Fmt::JsonText, R"({"name":"a","count":"5"})",
     "invalid type: string \"5\", expected u32 at line 1 column 23"},
    {"string for u32", Fmt::Yaml, "name: a\ncount: \"5\"\n",
     "count: invalid type: string \"5\", expected u32 at line 2 column 8"},
    {"float for u32", Fmt::JsonText, R"({"name":"a","count":1.0})",
     "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
    {"float for u32", Fmt::JsonTree, R"({"name":"a","count":1e3})",
     "invalid type: floating point `1000.0`, expected u32"},
    {"float for u32", Fmt::Yaml, "name: a\ncount: 1.0\n",
     "count: invalid type: floating point `1.0`, expected u32 at line 2 column 8"},
    {"null for string", Fmt::JsonText, R"({"name":null})",
     "invalid type: null, expected a string at line 1 column 12"},
    {"null for section", Fmt::Yaml, "name: a\nsection: ~\n",
     "section: invalid type: unit value, expected struct Section at line 2 column 10"},
    {"quoted empty for section", Fmt::Yaml, "name: a\nsection: ''\n",
     "section: invalid type: string \"\", expected struct Section at line 2 column 10"},
    {"list for section", Fmt::Yaml, "name: a\nsection: [1]\n",
     "section: invalid type: sequence, expected struct Section at line 2 column 10"},
    {"yes is text", Fmt::Yaml, "name: a\nsection:\n  enabled: yes\n",
     "section.enabled: invalid type: string \"yes\", expected a boolean at line 3 column 12"},
    {"list item", Fmt::Yaml, "name: a\ntags: [x, [y]]\n",
     "tags[1]: invalid type: sequence, expected a string at line 2 column 11"},
    {"not a record", Fmt::JsonText, R"("x")",
     "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
    {"not a record", Fmt::JsonTree, "[1]", "invalid type: sequence, expected struct Probe"},
    // the first bad value decides: document order for text, key order for a tree
    {"first bad value", Fmt::JsonText, R"({"note":1,"count":"x","name":"a"})",
     "invalid type: integer `1`, expected a string at line 1 column 9"},
    {"first bad value", Fmt::JsonTree, R"({"note":1,"count":"x","name":"a"})",
     "invalid type: string \"x\", expected u32"},
    {"number out of range", Fmt::JsonText, R"({"name":"a","count":1e400})",
     "number out of range at line 1 column 25"},
    // integers in range
    {"negative u32", Fmt::JsonText, R"({"name":"a","count":-1})",
     "invalid value: integer `-1`, expected u32 at line 1 column 22"},
    {"too large u32", Fmt::JsonTree, R"({"name":"a","count":4294967296})",
     "invalid value: integer `4294967296`, expected u32"},
    {"too large u32", Fmt::Yaml, "name: a\ncount: 0x100000000\n",
     "count: invalid value: integer `4294967296`, expected u32 at line 2 column 8"},
    // enumerations
    {"unknown variant", Fmt::JsonText, R"({"name":"a","color":"blue"})",
     "unknown variant `blue`, expected `red` or `dark_blue` at line 1 column 26"},
    {"unknown variant", Fmt::Yaml, "name: a\ncolor: Red\n",
     "color: unknown variant `Red`, expected `red` or `dark_blue` at line 2 column 8"},
    {"variant of wrong type", Fmt::JsonTree, R"({"name":"a","color":3})",
     "invalid type: integer `3`, expected string or map"},
    {"variant map of two keys", Fmt::JsonTree, R"({"name":"a","color":{"red":null,"dark_blue":null}})",
     "invalid value: map, expected map with a single key"},
    {"variant with content", Fmt::JsonTree, R"({"name":"a","color":{"red":1}})",
     "invalid type: integer `1`, expected unit"},
    // only an object is a record: read by position, an array would default what it leaves out
    {"array for a record", Fmt::JsonTree, "[]", "invalid type: sequence, expected struct Probe"},
    {"array for a record", Fmt::JsonTree, R"(["a", 2])", "invalid type: sequence, expected struct Probe"},
    {"array for a record", Fmt::JsonText, R"(["a",1,null,"red",[],{},"extra"])",
     "invalid type: sequence, expected struct Probe at line 1 column 0"},
    {"array for a nested record", Fmt::JsonText, R"({"name":"a","section":[false]})",
     "invalid type: sequence, expected struct Section at line 1 column 22"},
    {"sequence for a record", Fmt::Yaml, "[a, 1]\n",
     "invalid type: sequence, expected struct Probe at line 1 column 1"},
    // document level
    {"two documents", Fmt::Yaml, "name: a\n---\nname: b\n",
     "deserializing from YAML containing more than one document is not supported"},
    {"json syntax", Fmt::JsonText, R"({"name":"a",})", "key must be a string at line 1 column 13"},
    {"json eof", Fmt::JsonText, R"({"name":"a")", "EOF while parsing an object at line 1 column 11"},
    {"json trailing", Fmt::JsonText, R"({"name":"a"} x)", "trailing characters at line 1 column 14"},
    {"yaml syntax", Fmt::Yaml, "name: [a\n",
     "did not find expected ',' or ']' at line 2 column 1, while parsing a flow sequence at line 1 column 7"},
    {"unknown anchor", Fmt::Yaml, "name: *nope\n", "unknown anchor at line 1 column 7"},
};

INSTANTIATE_TEST_SUITE_P(Rules, DecodeErrors, ::testing::ValuesIn(kErrorCases), [](const auto& info) {
  return quorix_test::case_name(info.index, info.param.rule);
});

struct OkCase {
  const char* rule;
  Fmt fmt;
  const char* input;
  Probe expected;
};

class DecodeOk : public ::testing::TestWithParam<OkCase> {};

TEST_P(DecodeOk, GivesTheRecord) {
  const auto& c = GetParam();
  auto r = decode(c.fmt, c.input);
  ASSERT_TRUE(r.has_value()) << c.rule << ": " << r.error().message();
  EXPECT_EQ(*r, c.expected) << c.rule;
}

Probe probe(std::string name, std::uint32_t count = 7, std::optional<std::string> note = std::nullopt,
            Color color = Color::Red, std::vector<std::string> tags = {}, serde_test::Section section = {}) {
  return Probe{std::move(name), count, std::move(note), color, std::move(tags), std::move(section)};
}

const OkCase kOkCases[] = {
    {"defaults", Fmt::JsonText, R"({"name":"a"})", probe("a")},
    {"unknown keys at every level", Fmt::JsonText, R"({"x":{"y":[1,{"z":2}]},"name":"a","section":{"q":1}})",
     probe("a")},
    {"null optional", Fmt::JsonText, R"({"name":"a","note":null})", probe("a")},
    {"given optional", Fmt::JsonTree, R"({"name":"a","note":"n"})", probe("a", 7, "n")},
    {"enum one-key map", Fmt::JsonText, R"({"name":"a","color":{"dark_blue":null}})",
     probe("a", 7, {}, Color::DarkBlue)},
    {"largest u32", Fmt::JsonText, R"({"name":"a","count":4294967295})", probe("a", 4294967295u)},
    {"yaml scalars as text", Fmt::Yaml, "name: 123\ntags: [true, ~, 1.5, yes]\n",
     probe("123", 7, {}, Color::Red, {"true", "~", "1.5", "yes"})},
    {"yaml key with nothing", Fmt::Yaml, "name: a\nsection:\ntags:\nnote:\n", probe("a")},
    {"yaml tilde optional", Fmt::Yaml, "name: a\nnote: ~\n", probe("a")},
    {"yaml quoted tilde", Fmt::Yaml, "name: a\nnote: '~'\n", probe("a", 7, "~")},
    {"yaml core booleans", Fmt::Yaml, "name: a\nsection: {enabled: False}\n",
     probe("a", 7, {}, Color::Red, {}, {false, "dictionary.txt", {}})},
    {"yaml hex and alias", Fmt::Yaml, "base: &b dark_blue\nname: a\ncount: 0x1F\ncolor: *b\n",
     probe("a", 31, {}, Color::DarkBlue)},
    {"yaml alias to a map", Fmt::Yaml, "x: &s {path: p}\nname: a\nsection: *s\n",
     probe("a", 7, {}, Color::Red, {}, {true, "p", {}})},
    {"yaml literal block", Fmt::Yaml, "name: |\n  two\n  lines\n", probe("two\nlines\n")},
    {"yaml enum as one-key map", Fmt::Yaml, "name: a\ncolor: {dark_blue: ~}\n",
     probe("a", 7, {}, Color::DarkBlue)},
};

INSTANTIATE_TEST_SUITE_P(Rules, DecodeOk, ::testing::ValuesIn(kOkCases), [](const auto& info) {
  return quorix_test::case_name(info.index, info.param.rule);
});

TEST(SerdeDecode, EmptyYamlDocumentGivesTheDefaults) {
  for (const char* text : {"", "# only a comment\n", "---\n"}) {
    auto r = serde::from_yaml<serde_test::Section>(text);
    ASSERT_TRUE(r.has_value()) << text << ": " << r.error().message();
    EXPECT_EQ(*r, serde_test::Section{}) << text;
  }
}

TEST(SerdeDecode, DenyUnknownFieldsNamesTheKeyAndTheChoices) {
  auto r = serde::from_json<serde_test::Strict>(R"({"id":"a","other":1})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "unknown field `other`, expected `id` at line 1 column 17");
}

TEST(SerdeDecode, TreeKeepsTheLaterOfTwoEqualKeys) {
  // A parsed tree holds each key once; reading it is not an error.
  auto tree = serde::parse_json(R"({"name":"a","name":"b"})");
  ASSERT_TRUE(tree.has_value());
  auto r = serde::from_json_value<Probe>(*tree);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name, "b");
}

// The text reader builds its tree from the parser's events: every value must land under its
// own key or at its own index however containers nest, open and close.
TEST(SerdeDecode, TextTreeKeepsEveryValueWhereItStood) {
  std::string many = R"({"items":[)";
  for (int i = 0; i < 300; ++i)
    many += (i ? "," : "") + fmt::format(R"({{"i":{},"l":[{},[]],"o":{{}}}})", i, i);
  many += R"(],"after":"end"})";
  const std::string texts[] = {
      "[]",
      "{}",
      R"([[],{},[[]],[{}]])",
      R"({"a":{"b":{"c":[1,{"d":[]}]}},"e":2})",
      R"([{"k":[1,2,{"x":"y"}],"after":true},{"k":[],"after":null},3.5,-4,18446744073709551615])",
      R"({"first":[{"inner":{}}],"second":"s","third":[[["deep"]],"back"],"last":{}})",
      "{\n \"line\": [\n  {\"two\": 2},\n  {\"three\": [3]}\n ],\n \"end\": \"e\"\n}",
      many,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    auto r = serde::from_json<nlohmann::ordered_json>(text);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->dump(), nlohmann::ordered_json::parse(text).dump());
  }
}

TEST(SerdeDecode, IntegerWidthsAndTheirLimits) {
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  using E = serde_test::Everything;
  const Case cases[] = {
      {R"({"i8":-128,"i16":32767,"i32":-2147483648,"i64":-9223372036854775808})", ""},
      {R"({"u8":255,"u16":65535,"u64":18446744073709551615})", ""},
      {R"({"i8":128})", "invalid value: integer `128`, expected i8 at line 1 column 9"},
      {R"({"i32":2147483648})", "invalid value: integer `2147483648`, expected i32 at line 1 column 17"},
      {R"({"u64":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 9"},
      {R"({"u64":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 27"},
      {R"({"i64":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 10"},
      {R"({"f64":3})", ""},
      {R"({"f32":"1"})", "invalid type: string \"1\", expected f32 at line 1 column 10"},
      {R"({"flag":"true"})", "invalid type: string \"true\", expected a boolean at line 1 column 14"},
  };
  for (const auto& c : cases) {
    auto r = serde::from_json<E>(c.json);
    if (*c.error == 0) {
      EXPECT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(SerdeDecode, PassthroughKeepsIntegersFloatsAndOrder) {
  auto r = serde::from_json<serde_test::Everything>(
      R"({"any":{"b":1,"a":1.0},"any_ordered":{"b":[true,null],"a":"x"}})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_TRUE(r->any["b"].is_number_unsigned());
  EXPECT_TRUE(r->any["a"].is_number_float());
  EXPECT_EQ(serde::dump_json(r->any_ordered), R"({"b":[true,null],"a":"x"})");

  auto y = serde::from_yaml<serde_test::Everything>("any: {k: [1, 1.5, yes, ~, '2']}\n");
  ASSERT_TRUE(y.has_value()) << y.error().message();
  EXPECT_EQ(y->any, nlohmann::json::parse(R"({"k":[1,1.5,"yes",null,"2"]})"));
}

TEST(SerdeDecode, DeepNestingIsRefused) {
  std::string json(200, '[');
  json += std::string(200, ']');
  auto r = serde::parse_json(json);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "recursion limit exceeded at line 1 column 129");

  std::string yaml = "any: " + std::string(200, '[') + std::string(200, ']') + "\n";
  auto y = serde::from_yaml<serde_test::Everything>(yaml);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error().message(), "recursion limit exceeded at line 1 column 133");
}

TEST(SerdeDecode, AliasesCannotExpandWithoutBound) {
  // Three levels of ten aliases each, aliased twenty times: within the cap on the bytes aliases
  // add, but reading `any` would visit some 22,000 nodes of a document of about 70.
  std::string yaml = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'd'; ++c) {
    std::string name(1, c);
    yaml += name + ": &" + name + " [";
    for (int i = 0; i < 10; ++i) yaml += (i ? ", *" : "*") + prev;
    yaml += "]\n";
    prev = name;
  }
  yaml += "any: [";
  for (int i = 0; i < 20; ++i) yaml += i ? ", *d" : "*d";
  yaml += "]\n";
  auto r = serde::from_yaml<serde_test::Everything>(yaml);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("repetition limit exceeded"), std::string::npos) << r.error().message();
  // The same document is fine while nothing reads the expanded value.
  auto skipped = serde::from_yaml<serde_test::Section>(yaml);
  EXPECT_TRUE(skipped.has_value()) << skipped.error().message();
}

}  // namespace

namespace {

TEST(SerdeDecode, HandWrittenTaggedUnion) {
  using serde_test::Trigger;
  struct Case {
    const char* json;
    const char* error;  // empty: accepted
  };
  const Case cases[] = {
      {R"({"cron":"0 0 * * * * *","kind":"recurring","x":1})", ""},
      {R"({"kind":"weekly"})",
       "unknown variant `weekly`, expected one of `manual`, `once`, `recurring` at line 1 column 16"},
      {R"({"at":"t"})", "missing field `kind` at line 1 column 10"},
      {R"({"kind":"once"})", "missing field `at` at line 1 column 15"},
      {R"({"kind":"manual","kind":"once"})", "duplicate field `kind` at line 1 column 23"},
      {R"({"kind":null})", "invalid type: null, expected variant identifier at line 1 column 12"},
      {R"("once")",
       "invalid type: string \"once\", expected internally tagged enum TaskTrigger at line 1 column 6"},
  };
  for (const auto& c : cases) {
    auto r = serde::from_json<Trigger>(c.json);
    if (*c.error == 0) {
      ASSERT_TRUE(r.has_value()) << c.json << ": " << r.error().message();
      EXPECT_EQ(r->kind, Trigger::Kind::Recurring);
      EXPECT_EQ(serde::to_json(*r), R"({"kind":"recurring","cron":"0 0 * * * * *"})");
    } else {
      ASSERT_FALSE(r.has_value()) << c.json;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace

namespace level_test {
enum class Level { Low = 10, High = 20 };
constexpr auto serde_enum(quorix_core::serde::tag<Level>) {
  return quorix_core::serde::enum_variants<Level>("Level", {{Level::Low, "low"}, {Level::High, "high"}});
}
}  // namespace level_test

namespace {

TEST(SerdeDecode, EnumerationWithExplicitValues) {
  using level_test::Level;
  EXPECT_EQ(serde::from_json<Level>(R"("high")").value(), Level::High);
  EXPECT_EQ(serde::to_json(Level::Low), R"("low")");
  EXPECT_EQ(serde::from_yaml<std::vector<Level>>("[low, high]\n").value(),
            (std::vector{Level::Low, Level::High}));
  EXPECT_EQ(serde::from_json<Level>(R"("mid")").error().message(),
            "unknown variant `mid`, expected `low` or `high` at line 1 column 5");
}

}  // namespace

namespace {

// "<key>: &a <anchored>\n<list>: [*a, *a, ...]" with `aliases` aliases.
std::string aliased(const std::string& anchored, int aliases) {
  std::string text = "big: &a " + anchored + "\nrepeats: [";
  for (int i = 0; i < aliases; ++i) text += i ? ", *a" : "*a";
  return text + "]\n";
}

// Nine levels of ten aliases each: a few hundred bytes that expand to a billion strings.
std::string nested_laughs() {
  std::string text = "l0: &l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  for (int level = 1; level <= 9; ++level) {
    const auto prev = "*l" + std::to_string(level - 1);
    text += "l" + std::to_string(level) + ": &l" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + prev;
    text += "]\n";
  }
  return text;
}

}  // namespace

// A reader copies an anchor's content at every alias: their total is capped in bytes, so a
// megabyte string aliased a few hundred times cannot take hundreds of megabytes.
TEST(SerdeDecode, AliasExpansionIsCappedInBytes) {
  const std::string mib = "\"" + std::string(1 << 20, 'x') + "\"";
  struct Case {
    const char* name;
    std::string text;
    bool reads;
  };
  const Case cases[] = {
      {"1 MiB string aliased 200 times", aliased(mib, 200), false},
      {"1 MiB string aliased 3 times", aliased(mib, 3), true},
      {"small map aliased 1000 times", aliased("{path: p, enabled: true}", 1000), true},
      {"nested aliases", nested_laughs(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = serde::from_yaml<nlohmann::json>(c.text);
    if (c.reads) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ((*r)["repeats"].back(), (*r)["big"]);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const auto budget = std::to_string(c.text.size() + serde::kAliasAllowance);
    EXPECT_TRUE(r.error().message().starts_with(
        "alias expansion limit exceeded: the aliases would add more than " + budget + " bytes at line "))
        << r.error().message();
  }
}
