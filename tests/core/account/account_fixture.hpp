#pragma once
// A data folder of its own, a loopback backend the account services point at, and a clock
// that moves only when told to.
#include <filesystem>
#include <fstream>
#include <string>

#include "core/account/backend.hpp"
#include "core/account/session_store.hpp"
#include "core/runtime/clock.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_http_server.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

// The token pair a successful refresh answers with.
inline constexpr const char* kNewPair =
    R"({"access_token": "new-access", "refresh_token": "new-refresh", "expires_in": 3600})";

class AccountTest : public TempHomeTest {
 protected:
  static constexpr double kNow = 1'700'000'000.0;

  void SetUp() override {
    TempHomeTest::SetUp();
    std::filesystem::create_directories(data_dir());
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
    quorix_core::runtime::set_clock_for_testing(&clock_);
    quorix_core::account::set_api_base_url("http://127.0.0.1:" + std::to_string(backend.port()));
  }
  void TearDown() override {
    quorix_core::runtime::set_clock_for_testing(nullptr);
    TempHomeTest::TearDown();
  }

  std::filesystem::path auth_file() const { return data_dir() / "auth.json"; }
  std::string read_auth_file() const {
    std::ifstream in(auth_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  void write_auth_file(const std::string& text) const {
    std::ofstream(auth_file(), std::ios::binary) << text;
  }

  // Stores a session whose access token expires `seconds_left` from now.
  void sign_in(double seconds_left, std::string access = "old-access", std::string refresh = "old-refresh") {
    quorix_core::account::AuthTokens tokens{std::move(access), std::move(refresh), kNow + seconds_left};
    quorix_core::account::AuthUser user{"u1", "a@example.com", "Ann", std::nullopt};
    ASSERT_TRUE(quorix_core::account::store_session(tokens, user).has_value());
  }

  template <typename T>
  T run(boost::asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  quorix_core::runtime::ManualClock clock_;
  FakeHttpServer backend;
  quorix_core::runtime::Runtime runtime{"account-test", 4};
};

inline FakeRoute json_route(int status, std::string body) {
  FakeRoute r;
  r.status = status;
  r.body = std::move(body);
  r.headers.set("Content-Type", "application/json");
  return r;
}

}  // namespace quorix_test
