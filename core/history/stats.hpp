#pragma once
// Usage statistics of the history, computed on demand; field order is the JSON key order.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace quorix_core::history {

struct AppUsageStat {
  std::string app_name;
  std::string bundle_id;
  std::uint64_t count = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t total_words = 0;
  std::uint64_t total_duration_ms = 0;
};

struct DailyUsageStat {
  std::string date;  // local date, "%Y-%m-%d"
  std::uint64_t count = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t total_words = 0;
  std::uint64_t total_duration_ms = 0;
};

struct ModeUsageStat {
  std::string mode;
  std::uint64_t count = 0;
};

struct LanguageUsageStat {
  std::string language;
  std::uint64_t count = 0;
  std::uint64_t total_chars = 0;
  std::uint64_t total_words = 0;
};

struct HourlyUsageStat {
  std::uint32_t hour = 0;  // local hour of day, 0 to 23
  std::uint64_t count = 0;
};

struct EditStats {
  std::uint64_t total_edited_count = 0;
  std::uint64_t total_reverted_count = 0;
  double ai_acceptance_rate = 1.0;
};

struct StreakStats {
  std::uint64_t current_streak_days = 0;
  std::uint64_t longest_streak_days = 0;
};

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

// Typing at 40 words per minute minus speaking at 200, in whole milliseconds (never negative).
std::uint64_t time_saved_ms(std::uint64_t words);

// Streaks over distinct dictation days (any order, duplicates allowed) as seen on `today`.
StreakStats compute_streaks(std::vector<std::chrono::sys_days> dates, std::chrono::sys_days today);

}  // namespace quorix_core::history
