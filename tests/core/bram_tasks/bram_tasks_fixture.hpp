#pragma once
// The task store under a fresh HOME, in the Berlin time zone, with a clock the test sets.
#include <gtest/gtest.h>
#include <time.h>

#include <optional>
#include <string>

#include "core/bram_tasks/store.hpp"
#include "core/runtime/clock.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

inline quorix_core::bram_tasks::UtcTime at(std::string_view rfc3339) {
  auto t = quorix_core::bram_tasks::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return t.value_or(quorix_core::bram_tasks::UtcTime{});
}

inline std::string text_of(const std::optional<quorix_core::bram_tasks::UtcTime>& t) {
  return t ? quorix_core::bram_tasks::format_rfc3339(*t) : std::string("none");
}

// Sets TZ for the object's lifetime (the C library reads it again at once).
class ScopedZone {
 public:
  explicit ScopedZone(const std::string& zone) : env_("TZ", zone) { tzset(); }
  ~ScopedZone() { tzset(); }

 private:
  ScopedEnv env_;
};

class BramTasksTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    zone_.emplace("Europe/Berlin");
    quorix_core::bram_tasks::reset_for_testing();
    set_now("2025-06-10T10:07:00+02:00");
    quorix_core::runtime::set_clock_for_testing(&clock_);
  }
  void TearDown() override {
    quorix_core::runtime::set_clock_for_testing(nullptr);
    quorix_core::bram_tasks::reset_for_testing();
    zone_.reset();
    TempHomeTest::TearDown();
  }

  void set_now(std::string_view rfc3339) {
    clock_.set_wall(std::chrono::time_point_cast<std::chrono::system_clock::duration>(at(rfc3339)));
  }
  std::filesystem::path tasks_file() const { return data_dir() / "bram_tasks.json"; }

  quorix_core::bram_tasks::BramTask make(quorix_core::bram_tasks::TaskTrigger trigger,
                                         std::string name = "task") {
    quorix_core::bram_tasks::CreateTaskArgs args{std::move(name), "do it", {}, std::move(trigger)};
    auto t = quorix_core::bram_tasks::create(args);
    EXPECT_TRUE(t) << (t ? "" : t.error());
    return t.value_or(quorix_core::bram_tasks::BramTask{});
  }
  quorix_core::bram_tasks::BramTask reload(const std::string& id) {
    auto t = quorix_core::bram_tasks::get(id);
    EXPECT_TRUE(t && *t);
    return t && *t ? **t : quorix_core::bram_tasks::BramTask{};
  }

  quorix_core::runtime::ManualClock clock_;
  std::optional<ScopedZone> zone_;
};

}  // namespace quorix_test
