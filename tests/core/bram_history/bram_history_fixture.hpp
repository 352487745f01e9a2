#pragma once
// The agent history under a fresh HOME with a clock the test sets, plus raw SQL on the file.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "core/bram_history/bram_history.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

class BramHistoryTest : public TempHomeTest {
 public:
  static constexpr std::int64_t kNow = 1'700'000'000;  // the clock, in seconds

  void SetUp() override {
    TempHomeTest::SetUp();
    quorix_core::bram_history::reset_for_testing();
    clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    quorix_core::runtime::set_clock_for_testing(&clock_);
  }
  void TearDown() override {
    quorix_core::runtime::set_clock_for_testing(nullptr);
    quorix_core::bram_history::reset_for_testing();
    TempHomeTest::TearDown();
  }

  // Under the HOME in force now (a case may have set its own).
  std::filesystem::path folder() const { return std::filesystem::path(std::getenv("HOME")) / ".quorix"; }
  std::filesystem::path file() const { return folder() / "bram_history.db"; }
  quorix_core::sqlite::Connection sql() { return quorix_core::sqlite::Connection::open(file()).value(); }

  static quorix_core::bram_history::BramMessageRecord message(std::string session, std::string msg_id,
                                                              std::string role, std::int64_t created_at,
                                                              std::string text, std::string state = "done") {
    quorix_core::bram_history::BramMessageRecord r;
    r.session_id = std::move(session);
    r.msg_id = std::move(msg_id);
    r.role = std::move(role);
    r.created_at = created_at;
    r.state = std::move(state);
    r.text = text;
    r.payload = {{"text", text}};
    return r;
  }

  quorix_core::runtime::ManualClock clock_;
};

}  // namespace quorix_test
