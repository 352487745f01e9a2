// One-time codes that open a page without the bridge token on any command line.
#include <gtest/gtest.h>

#include "app/bridge/login_code.hpp"
#include "core/runtime/clock.hpp"

namespace {

using quorix_app::bridge::answer_login_code;
using quorix_app::bridge::LoginCodes;
namespace rt = quorix_core::runtime;

class LoginCodeTest : public ::testing::Test {
 protected:
  void SetUp() override { rt::set_clock_for_testing(&clock_); }
  void TearDown() override { rt::set_clock_for_testing(nullptr); }

  static quorix_core::net::ServerRequest page_request(const std::string& query) {
    quorix_core::net::ServerRequest r;
    r.method = "GET";
    r.path = "/";
    r.query = query;
    r.target = "/?" + query;
    return r;
  }

  rt::ManualClock clock_;
  LoginCodes codes_;
};

TEST_F(LoginCodeTest, ACodeOpensItsOwnPageOnceWithinItsTime) {
  struct Case {
    const char* name;
    std::string label;
    std::chrono::seconds wait;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"in time", "hub", std::chrono::seconds(0), true},
      {"just before the limit", "hub", LoginCodes::kLifetime - std::chrono::seconds(1), true},
      {"at the limit", "hub", LoginCodes::kLifetime, false},
      {"for another window", "floating-bar", std::chrono::seconds(0), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string code = codes_.issue("hub");
    EXPECT_EQ(code.size(), 64u);
    clock_.advance(c.wait);
    EXPECT_EQ(codes_.redeem(code, c.label).has_value(), c.opens);
    // Whatever the outcome, the code is spent.
    EXPECT_FALSE(codes_.redeem(code, "hub"));
  }
  EXPECT_FALSE(codes_.redeem("", "hub"));
  EXPECT_NE(codes_.issue("hub"), codes_.issue("hub"));
}

TEST_F(LoginCodeTest, OnlyTheNewestCodesAreKept) {
  const std::string first = codes_.issue("hub");
  std::vector<std::string> later;
  for (std::size_t i = 0; i < LoginCodes::kMaxOutstanding; ++i) {
    clock_.advance(std::chrono::milliseconds(1));
    later.push_back(codes_.issue("hub"));
  }
  EXPECT_FALSE(codes_.redeem(first, "hub"));
  for (const auto& code : later) EXPECT_TRUE(codes_.redeem(code, "hub"));
}

TEST_F(LoginCodeTest, PageRequestsWithACodeAreRedirectedOrRefused) {
  const std::string token = std::string(64, 'a');
  const std::string code = codes_.issue("hub");

  EXPECT_FALSE(answer_login_code(codes_, page_request("label=hub&token=" + token), token));
  auto other_path = page_request("label=hub&code=" + code);
  other_path.path = "/assets/app.js";
  EXPECT_FALSE(answer_login_code(codes_, other_path, token));

  auto redirect = answer_login_code(codes_, page_request("label=hub&code=" + code), token);
  ASSERT_TRUE(redirect);
  EXPECT_EQ(redirect->status, 303);
  EXPECT_EQ(redirect->headers.get("Location"), "/?label=hub&token=" + token);
  EXPECT_EQ(redirect->headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(redirect->headers.get("Referrer-Policy"), "no-referrer");

  auto again = answer_login_code(codes_, page_request("label=hub&code=" + code), token);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 403);
  EXPECT_EQ(again->body.find(token), std::string::npos);
  EXPECT_FALSE(again->headers.get("Location"));
}

}  // namespace
