#include <gtest/gtest.h>

#include "core/net/http_client.hpp"
#include "core/net/http_types.hpp"

namespace net = quorix_core::net;

TEST(HttpStatusText, StandardCodesCarryTheirPhraseAndOthersAreMarkedUnknown) {
  const std::vector<std::pair<int, std::string>> cases = {
      {100, "100 Continue"},
      {200, "200 OK"},
      {204, "204 No Content"},
      {206, "206 Partial Content"},
      {301, "301 Moved Permanently"},
      {400, "400 Bad Request"},
      {401, "401 Unauthorized"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {413, "413 Payload Too Large"},
      {416, "416 Range Not Satisfiable"},
      {429, "429 Too Many Requests"},
      {431, "431 Request Header Fields Too Large"},
      {500, "500 Internal Server Error"},
      {502, "502 Bad Gateway"},
      {503, "503 Service Unavailable"},
      {504, "504 Gateway Timeout"},
      {599, "599 <unknown status code>"},
      {299, "299 <unknown status code>"},
  };
  for (const auto& [code, text] : cases) EXPECT_EQ(net::status_text(code), text) << code;
  EXPECT_TRUE(net::reason_phrase(599).empty());
}

TEST(HttpHeaders, LookupIgnoresCaseAndKeepsRepeatedValuesInOrder) {
  net::Headers h;
  h.add("Set-Cookie", "a=1");
  h.add("content-type", "text/plain");
  h.add("SET-COOKIE", "b=2");
  EXPECT_EQ(h.get("Content-Type"), "text/plain");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"a=1", "b=2"}));
  EXPECT_FALSE(h.get("content-length").has_value());
  h.set("Set-cookie", "c=3");
  EXPECT_EQ(h.get_all("set-cookie"), (std::vector<std::string_view>{"c=3"}));
  h.remove("CONTENT-TYPE");
  EXPECT_FALSE(h.contains("content-type"));
  EXPECT_EQ(h.size(), 1u);
}

TEST(HttpQuery, ParametersArePercentEncodedAndJoinedToAnyExistingQuery) {
  EXPECT_EQ(net::with_query("http://h/p", {{"a", "1 2"}, {"b", "x&y=z/é"}}),
            "http://h/p?a=1%202&b=x%26y%3Dz%2F%C3%A9");
  EXPECT_EQ(net::with_query("http://h/p?k=v", {{"a", "b"}}), "http://h/p?k=v&a=b");
  EXPECT_EQ(net::with_query("http://h/p?", {{"a", "b"}}), "http://h/p?a=b");
  EXPECT_EQ(net::with_query("http://h/p#frag", {{"a", "b"}}), "http://h/p?a=b#frag");
  EXPECT_EQ(net::with_query("http://h/p", {}), "http://h/p");
}

TEST(HttpCancelToken, CallbacksRunOnceAndForgottenOnesNever) {
  net::CancelToken token;
  int first = 0;
  int second = 0;
  token.on_cancel([&] { ++first; });
  const auto id = token.on_cancel([&] { ++second; });
  token.forget(id);
  net::CancelToken copy = token;
  copy.cancel();
  token.cancel();
  EXPECT_TRUE(token.cancelled());
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0);
  int late = 0;
  token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}
