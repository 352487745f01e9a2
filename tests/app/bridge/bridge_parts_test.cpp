#include <gtest/gtest.h>

#include "app/bridge/frame.hpp"
#include "app/bridge/security.hpp"
#include "app/framework/window_host.hpp"

namespace {

using namespace quorix_app::bridge;
using quorix_app::WindowHost;
using quorix_app::WindowRecord;

TEST(BridgeSecurity, TokensAreRandomHexAndComparedWhole) {
  auto a = generate_token();
  auto b = generate_token();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
  EXPECT_TRUE(tokens_equal(a, a));
  EXPECT_FALSE(tokens_equal(a, b));
  EXPECT_FALSE(tokens_equal(a, a.substr(0, 63)));
  EXPECT_FALSE(tokens_equal(a, a + "0"));
  EXPECT_FALSE(tokens_equal("", ""));
}

TEST(BridgeSecurity, HostAndOriginMustBeTheBridgesOwn) {
  struct Case {
    const char* value;
    bool host_ok;
    bool origin_ok;
  } cases[] = {
      {"127.0.0.1:4100", true, false},
      {"localhost:4100", true, false},
      {"http://127.0.0.1:4100", false, true},
      {"http://localhost:4100", false, true},
      {"127.0.0.1:4101", false, false},
      {"evil.example:4100", false, false},
      {"http://127.0.0.1:4100.evil.example", false, false},
      {"https://127.0.0.1:4100", false, false},
      {"127.0.0.1", false, false},
      {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(host_allowed(c.value, 4100), c.host_ok) << c.value;
    EXPECT_EQ(origin_allowed(c.value, 4100), c.origin_ok) << c.value;
  }
}

TEST(BridgeSecurity, QueryParametersArePercentDecoded) {
  EXPECT_EQ(query_param("label=hub&token=ab", "token"), "ab");
  EXPECT_EQ(query_param("label=floating%2Dbar", "label"), "floating-bar");
  EXPECT_EQ(query_param("label=", "label"), "");
  EXPECT_EQ(query_param("labelx=hub", "label"), std::nullopt);
  EXPECT_EQ(query_param("", "label"), std::nullopt);
  // A bad escape anywhere leaves the query without parameters instead of throwing.
  EXPECT_EQ(query_param("token=ab&label=%ZZ", "token"), std::nullopt);
}

TEST(BridgeFrame, RoundTripAndMalformedFrames) {
  std::vector<std::uint8_t> body{0, 1, 2, 255};
  auto encoded = encode_binary_frame({{"id", 7}, {"cmd", "meeting_save_audio"}}, body);
  auto decoded = decode_binary_frame(encoded);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->header["id"], 7);
  EXPECT_EQ(decoded->body, body);
  EXPECT_EQ(static_cast<unsigned char>(encoded[3]), decoded->header.dump().size());

  EXPECT_FALSE(decode_binary_frame("ab").has_value());
  EXPECT_FALSE(decode_binary_frame(std::string("\0\0\0\x10{}", 6)).has_value());
  EXPECT_FALSE(decode_binary_frame(std::string("\0\0\0\x02[]", 6)).has_value());
  auto empty_body = decode_binary_frame(std::string("\0\0\0\x02{}", 6));
  ASSERT_TRUE(empty_body.has_value());
  EXPECT_TRUE(empty_body->body.empty());
}

TEST(WindowHost, OperationsChangeRecordsAndPushOnlyKnownWindows) {
  WindowHost host;
  std::vector<std::string> pushed;
  host.on_change([&](const WindowRecord& w) { pushed.push_back(w.label + (w.focused ? "*" : "")); });

  EXPECT_EQ(host.all().size(), 8u);
  auto hub = host.get("hub");
  ASSERT_TRUE(hub.has_value());
  EXPECT_FALSE(hub->visible);

  EXPECT_FALSE(host.show("no-such-window"));
  EXPECT_TRUE(pushed.empty());

  EXPECT_TRUE(host.focus("hub"));
  EXPECT_TRUE(host.get("hub")->visible);
  auto other = host.all()[1].label;
  EXPECT_TRUE(host.focus(other));
  EXPECT_FALSE(host.get("hub")->focused);
  EXPECT_EQ(pushed, (std::vector<std::string>{"hub*", "hub", other + "*"}));

  EXPECT_TRUE(host.set_size("hub", 1, 1));
  auto resized = host.get("hub");
  EXPECT_EQ(resized->width, resized->min_width.value_or(1));
  EXPECT_EQ(resized->height, resized->min_height.value_or(1));
  EXPECT_TRUE(host.hide("hub"));
  EXPECT_FALSE(host.get("hub")->visible);
  EXPECT_EQ(to_json(*host.get("hub"))["label"], "hub");
}

}  // namespace
