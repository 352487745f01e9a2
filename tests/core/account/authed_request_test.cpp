#include <gtest/gtest.h>

#include "core/account/authed_request.hpp"
#include "core/net/http_client.hpp"
#include "tests/core/account/account_fixture.hpp"

namespace account = quorix_core::account;
namespace net = quorix_core::net;
using quorix_test::AccountTest;
using quorix_test::FakeRoute;
using quorix_test::json_route;

namespace {

using quorix_test::kNewPair;

class AuthedGetTest : public AccountTest {
 protected:
  std::expected<net::HttpResponse, std::string> get(account::QueryPairs query = {{"region", "cn"}}) {
    return run(account::authed_get(client, "/api/v1/x", std::move(query)));
  }
  std::string url() const { return backend.url("/api/v1/x"); }
  std::vector<quorix_test::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<quorix_test::RecordedRequest> out;
    for (auto& r : backend.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  net::HttpClient client;
};

}  // namespace

TEST_F(AuthedGetTest, StatusSequences) {
  struct Case {
    const char* name;
    std::vector<FakeRoute> gets;
    FakeRoute refresh;
    std::string result;  // the body on success, else the error text ("URL" is replaced)
    std::size_t get_count;
    std::size_t refresh_count;
  };
  const std::vector<Case> cases = {
      {"200", {json_route(200, "one")}, json_route(200, kNewPair), "one", 1, 0},
      {"401 then 200", {json_route(401, ""), json_route(200, "two")}, json_route(200, kNewPair), "two", 2, 1},
      {"401 then 401",
       {json_route(401, "")},
       json_route(200, kNewPair),
       "fetch URL: HTTP 401 Unauthorized",
       2,
       1},
      {"401 and the refresh fails",
       {json_route(401, "")},
       json_route(401, ""),
       "refresh failed with status 401 Unauthorized",
       1,
       1},
      {"403", {json_route(403, "")}, json_route(200, kNewPair), "fetch URL: HTTP 403 Forbidden", 1, 0},
      {"500",
       {json_route(500, "")},
       json_route(200, kNewPair),
       "fetch URL: HTTP 500 Internal Server Error",
       1,
       0},
      {"401 then 503",
       {json_route(401, ""), json_route(503, "")},
       json_route(200, kNewPair),
       "fetch URL: HTTP 503 Service Unavailable",
       2,
       1},
  };
  for (const auto& c : cases) {
    sign_in(3600);
    const auto gets_before = requests_to("/api/v1/x").size();
    const auto refresh_before = requests_to("/api/v1/auth/refresh").size();
    backend.on_sequence("GET", "/api/v1/x", c.gets);
    backend.on("POST", "/api/v1/auth/refresh", c.refresh);
    auto got = get();
    std::string expected = c.result;
    if (auto at = expected.find("URL"); at != std::string::npos) expected.replace(at, 3, url());
    EXPECT_EQ(got ? got->body : got.error(), expected) << c.name;
    auto gets = requests_to("/api/v1/x");
    EXPECT_EQ(gets.size() - gets_before, c.get_count) << c.name;
    EXPECT_EQ(requests_to("/api/v1/auth/refresh").size() - refresh_before, c.refresh_count) << c.name;
    EXPECT_EQ(gets.at(gets_before).headers.get("Authorization"), "Bearer old-access") << c.name;
    if (c.get_count == 2 && c.refresh_count == 1) {
      EXPECT_EQ(gets.back().headers.get("Authorization"), "Bearer new-access") << c.name;
    }
  }
}

TEST_F(AuthedGetTest, QueryPairsAreEncodedInOrderAndKeptOutOfErrors) {
  sign_in(3600);
  backend.on("GET", "/api/v1/x", json_route(200, "{}"));
  ASSERT_TRUE(get({{"region", "cn"}}));
  ASSERT_TRUE(get({{"a b", "x&y=z"}, {"region", "global"}}));
  const auto seen = backend.requests();
  EXPECT_EQ(seen.at(0).query, "region=cn");
  const std::string q = seen.at(1).query;
  EXPECT_TRUE(q == "a%20b=x%26y%3Dz&region=global" || q == "a+b=x%26y%3Dz&region=global") << q;

  backend.on("GET", "/api/v1/x", json_route(502, ""));
  EXPECT_EQ(get().error(), "fetch " + url() + ": HTTP 502 Bad Gateway");
}

TEST_F(AuthedGetTest, SignedOutAndUnreachable) {
  backend.on("GET", "/api/v1/x", json_route(200, "{}"));
  EXPECT_EQ(get().error(), "Not logged in");
  EXPECT_EQ(backend.request_count(), 0u);

  sign_in(3600);
  const std::string where = url();
  backend.stop();
  auto got = get();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().starts_with("fetch " + where + ": ")) << got.error();
  EXPECT_GT(got.error().size(), ("fetch " + where + ": ").size());
  EXPECT_EQ(got.error().find("old-access"), std::string::npos);
}
