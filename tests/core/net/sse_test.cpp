#include "core/net/sse.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quorix_core::net::SseEvent;
using quorix_core::net::SseParser;
using namespace std::string_literals;

SseEvent ev(std::vector<std::string> lines, std::string name = "", std::string id = "") {
  SseEvent e;
  e.event = std::move(name);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) e.data += '\n';
    e.data += lines[i];
  }
  e.data_lines = std::move(lines);
  e.id = std::move(id);
  return e;
}

std::string show(const std::vector<SseEvent>& events) {
  std::string s;
  for (const auto& e : events) {
    s += "{event=" + e.event + " id=" + e.id + " data=[";
    for (const auto& l : e.data_lines) s += "<" + l + ">";
    s += "]}";
  }
  return s;
}

// Feeds the pieces in order, then ends the stream.
std::vector<SseEvent> parse(const std::vector<std::string_view>& pieces, bool finish = true) {
  SseParser parser;
  std::vector<SseEvent> out;
  for (auto piece : pieces) {
    auto r = parser.push(piece, [&](SseEvent&& e) { out.push_back(std::move(e)); });
    EXPECT_TRUE(r.has_value());
  }
  if (finish)
    if (auto last = parser.finish()) out.push_back(std::move(*last));
  return out;
}

struct Case {
  const char* name;
  std::string stream;
  std::vector<SseEvent> expected;
};

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"single", "data: hello\n\n", {ev({"hello"})}},
      {"two data lines", "data: a\ndata: b\n\n", {ev({"a", "b"})}},
      {"name and id", "event: ping\nid: 7\ndata: x\n\n", {ev({"x"}, "ping", "7")}},
      {"crlf", "data: a\r\ndata: b\r\n\r\ndata: c\r\n\r\n", {ev({"a", "b"}), ev({"c"})}},
      {"cr only", "data: a\r\rdata: b\r\r", {ev({"a"}), ev({"b"})}},
      {"mixed line ends", "data: a\r\n\ndata: b\n\r", {ev({"a"}), ev({"b"})}},
      {"comments", ": keep-alive\n\n:x\ndata: y\n: between\n\n", {ev({"y"})}},
      {"one leading blank dropped", "data:x\n\ndata:  x \n\n", {ev({"x"}), ev({" x "})}},
      {"field without colon", "data\n\n", {ev({""})}},
      {"empty data lines", "data:\ndata:\n\n", {ev({"", ""})}},
      {"block without data is no event", "event: a\n\ndata: b\n\n", {ev({"b"})}},
      {"id carries over",
       "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
       {ev({"a"}, "", "1"), ev({"b"}, "", "1"), ev({"c"})}},
      {"id with nul ignored",
       "id: 5\ndata: a\n\nid: 6\0x\ndata: b\n\n"s,
       {ev({"a"}, "", "5"), ev({"b"}, "", "5")}},
      {"unknown fields ignored", "foo: bar\nretry: 10\ndata: a\n\n", {ev({"a"})}},
      {"byte-order mark at start",
       "\xEF\xBB\xBF"
       "data: a\n\n",
       {ev({"a"})}},
      {"mark later is part of the field name",
       "data: a\n\n\xEF\xBB\xBF"
       "data: b\n\n",
       {ev({"a"})}},
      {"final event without blank line", "data: a\n\ndata: tail", {ev({"a"}), ev({"tail"})}},
      {"final event ending in one line end", "data: tail\r", {ev({"tail"})}},
      {"utf-8 content", "data: 中文😀é\n\n", {ev({"中文😀é"})}},
      {"chat completion stream",
       "data: {\"choices\":[{\"delta\":{\"content\":\"Hi\"}}]}\n\n"
       "data: {\"choices\":[],\"usage\":{\"prompt_tokens\":3}}\n\n"
       "data: [DONE]\n\n",
       {ev({R"({"choices":[{"delta":{"content":"Hi"}}]})"}),
        ev({R"({"choices":[],"usage":{"prompt_tokens":3}})"}), ev({"[DONE]"})}},
      {"empty stream", "", {}},
      {"only blank lines", "\n\n\r\n\r", {}},
  };
  return all;
}

TEST(SseParser, ParsesWholeStreams) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(show(parse({c.stream})), show(c.expected));
  }
}

// Every way of cutting a stream in two or three pieces must give the same events; this covers
// a CRLF pair split between chunks (which must not count as two line ends) and a byte-order
// mark split at its first or second byte.
TEST(SseParser, EverySplitPositionGivesTheSameEvents) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string_view s = c.stream;
    const std::string want = show(c.expected);
    for (std::size_t i = 0; i <= s.size(); ++i) {
      ASSERT_EQ(show(parse({s.substr(0, i), s.substr(i)})), want) << c.name << " split at " << i;
      for (std::size_t j = i; j <= s.size(); ++j)
        ASSERT_EQ(show(parse({s.substr(0, i), s.substr(i, j - i), s.substr(j)})), want)
            << c.name << " split at " << i << "," << j;
    }
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i) bytes.push_back(s.substr(i, 1));
    EXPECT_EQ(show(parse(bytes)), want) << c.name << " byte by byte";
  }
}

TEST(SseParser, DeliversEachEventWithTheChunkThatCompletesIt) {
  SseParser parser;
  auto r = parser.push("data: a\n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->empty());
  r = parser.push("\ndata: b\n\ndata: c");
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), show({ev({"a"}), ev({"b"})}));
  // A CR ends its line at once; the event does not wait for a possible LF in the next chunk.
  r = parser.push("\r\r");
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), show({ev({"c"})}));
  r = parser.push("\ndata: d\n\n");  // the LF completes the earlier CRLF, not a new blank line
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), show({ev({"d"})}));
  EXPECT_FALSE(parser.finish().has_value());
}

TEST(SseParser, FinishStartsAFreshStreamButKeepsIdAndRetry) {
  SseParser parser;
  ASSERT_TRUE(parser.push("retry: 2500\nid: 9\nevent: x\ndata: partial"));
  auto last = parser.finish();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(show({*last}), show({ev({"partial"}, "x", "9")}));
  EXPECT_EQ(parser.retry_ms(), 2500u);

  auto r = parser.push(
      "\xEF\xBB\xBF"
      "data: next\n\n");  // a new stream may start with a mark
  ASSERT_TRUE(r);
  EXPECT_EQ(show(*r), show({ev({"next"}, "", "9")}));
  EXPECT_EQ(parser.last_event_id(), "9");

  ASSERT_TRUE(parser.push("retry: 12x\nretry: 99999999999999999999999\ndata: y\n\n"));
  EXPECT_EQ(parser.retry_ms(), 2500u);  // invalid values leave the last good one
}

TEST(SseParser, RefusesAnEventLargerThanItsBound) {
  SseParser parser(64);
  ASSERT_TRUE(parser.push("data: " + std::string(40, 'a') + "\n"));
  auto r = parser.push("data: " + std::string(30, 'b'));  // unfinished line on top of the data
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "server-sent event larger than 64 bytes");
  EXPECT_FALSE(parser.push("\n\n").has_value());  // stays failed
  EXPECT_FALSE(parser.finish().has_value());
  auto after = parser.push("data: ok\n\n");  // finish() recovers for a new stream
  ASSERT_TRUE(after);
  EXPECT_EQ(show(*after), show({ev({"ok"})}));

  SseParser line_only(16);
  EXPECT_FALSE(line_only.push(std::string(17, 'x')).has_value());
}

}  // namespace
