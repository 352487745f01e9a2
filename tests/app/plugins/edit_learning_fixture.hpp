#pragma once
// A real engine over a temporary data folder, an application handle that records the events
// it sends, and plain reads of the history store's tables.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "app/plugins/system/edit_learning.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "tests/support/recorded_events.hpp"
#include "tests/support/temp_home.hpp"

namespace quorix_test {

class EditLearningFixture : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    quorix_core::engine::EngineOptions options;
    options.runtime_threads = 1;
    auto engine = quorix_core::QuorixEngine::create(std::move(options));
    ASSERT_TRUE(engine.has_value()) << engine.error().message();
    state_.engine.emplace(std::move(*engine));
    app_.state = &state_;
    app_.emit = [this](std::string_view event, const nlohmann::json& payload) {
      events_.record(event, payload);
    };
    quorix_app::plugins::system::edit_monitor::tracking().state.reset();
  }
  void TearDown() override {
    quorix_app::plugins::system::edit_monitor::tracking().state.reset();
    {
      std::lock_guard lock(state_.engine_mutex);
      state_.engine.reset();
    }
    TempHomeTest::TearDown();
  }

  quorix_core::QuorixEngine& engine() { return *state_.engine; }

  std::int64_t add_record(const std::string& text) {
    std::lock_guard lock(state_.engine_mutex);
    quorix_core::history::NewHistoryRecord record;
    record.timestamp = 1'700'000'000;
    record.mode = "transcript";
    record.asr_text = text;
    record.refined_text = text;
    auto id = engine().history_db().insert_history(record);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }

  void set_dictionary(std::vector<std::string> terms) {
    std::lock_guard lock(state_.engine_mutex);
    ASSERT_TRUE(engine().update_dictionary(std::move(terms)));
  }

  // Every row of a query, each column as text ("NULL" for a null).
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    std::lock_guard lock(state_.engine_mutex);
    sqlite3* db = engine().history_db().connection().handle();
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::string>> out;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sqlite3_errmsg(db) << " in " << sql;
      return out;
    }
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        auto* text = sqlite3_column_text(stmt, i);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
      out.push_back(std::move(row));
    }
    sqlite3_finalize(stmt);
    return out;
  }
  void exec(const std::string& sql) {
    std::lock_guard lock(state_.engine_mutex);
    ASSERT_TRUE(engine().history_db().connection().exec(sql));
  }

  std::vector<std::vector<std::string>> tracks() {
    return rows("SELECT trigger_type, original_text, edited_text FROM edit_tracks ORDER BY id");
  }
  // edited_text and has_reverted_ai of one dictation.
  std::vector<std::string> record_edit(std::int64_t id) {
    auto r = rows("SELECT edited_text, has_reverted_ai FROM history WHERE id = " + std::to_string(id));
    return r.empty() ? std::vector<std::string>{} : r.front();
  }

  quorix_app::AppState state_;
  quorix_app::AppHandle app_;
  RecordedEvents events_;
};

}  // namespace quorix_test
