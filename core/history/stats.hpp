#pragma once
// Usage statistics of the history, computed on demand; field order is the JSON key order.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_core::history {

struct AppUsageStat {
  std::string app_name;
  std::string bundle_id;
  std::uint64_t count = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t total_words = 0;
  std::uint64_t total_duration_ms = 0;
};
QUORIX_RECORD(AppUsageStat, app_name, bundle_id, count, total_chars, total_words, total_duration_ms)

struct DailyUsageStat {
  std::string date;  // local date, "%Y-%m-%d"
  std::uint64_t count = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t total_words = 0;
  std::uint64_t total_duration_ms = 0;
};
QUORIX_RECORD(DailyUsageStat, date, count, total_chars, total_words, total_duration_ms)

struct ModeUsageStat {
  std::string mode;
  std::uint64_t count = 0;
};
QUORIX_RECORD(ModeUsageStat, mode, count)

struct LanguageUsageStat {
  std::string language;
  std::uint64_t count = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t total_words = 0;
};
QUORIX_RECORD(LanguageUsageStat, language, count, total_chars, total_words)

struct HourlyUsageStat {
  std::uint32_t hour = 0;  // local hour of day, 0 to 23
  std::uint64_t count = 0;
};
QUORIX_RECORD(HourlyUsageStat, hour, count)

struct EditStats {
  std::uint64_t total_edited_count = 0;
  std::uint64_t total_reverted_count = 0;
  double ai_acceptance_rate = 1.0;
};
QUORIX_RECORD(EditStats, total_edited_count, total_reverted_count, ai_acceptance_rate)

struct StreakStats {
  std::uint64_t current_streak_days = 0;
  std::uint64_t longest_streak_days = 0;
};
QUORIX_RECORD(StreakStats, current_streak_days, longest_streak_days)

struct HistoryStats {
  std::uint64_t session_count = 0;
  std::uint64_t total_duration_ms = 0;
  std::uint64_t total_char_count = 0;
  std::uint64_t total_word_count = 0;
  double avg_words_per_minute = 0.0;
  double avg_session_duration_ms = 0.0;
  double avg_words_per_session = 0.0;
  double avg_chars_per_session = 0.0;
  std::uint64_t time_saved_ms = 0;
  std::vector<AppUsageStat> by_app;
  std::vector<DailyUsageStat> by_day;
  std::vector<ModeUsageStat> by_mode;
  std::vector<LanguageUsageStat> by_language;
  std::vector<HourlyUsageStat> by_hour;
  EditStats edit_stats;
  StreakStats streak_stats;
};
QUORIX_RECORD(HistoryStats, session_count, total_duration_ms, total_char_count, total_word_count,
              avg_words_per_minute, avg_session_duration_ms, avg_words_per_session, avg_chars_per_session,
              time_saved_ms, by_app, by_day, by_mode, by_language, by_hour, edit_stats, streak_stats)

// Typing at 40 words per minute minus speaking at 200, in whole milliseconds (never negative).
std::uint64_t time_saved_ms(std::uint64_t words);

// Streaks over distinct dictation days (any order, duplicates allowed) as seen on `today`.
StreakStats compute_streaks(std::vector<std::chrono::sys_days> dates, std::chrono::sys_days today);

}  // namespace quorix_core::history
