#include "core/history/json.hpp"

namespace quorix_core::history {

namespace {
nlohmann::ordered_json optional_text(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}
}  // namespace

void to_json(nlohmann::ordered_json& j, const HistoryRecord& r) {
  j = nlohmann::ordered_json::object();
  j["id"] = r.id;
  j["timestamp"] = r.timestamp;
  j["duration_ms"] = r.duration_ms;
  j["mode"] = r.mode;
  j["asr_text"] = r.asr_text;
  j["refined_text"] = r.refined_text;
  j["edited_text"] = optional_text(r.edited_text);
  j["has_reverted_ai"] = r.has_reverted_ai;
  j["detected_language"] = optional_text(r.detected_language);
  j["char_count"] = r.char_count;
  j["word_count"] = r.word_count;
  j["focused_app_name"] = optional_text(r.focused_app_name);
  j["focused_app_bundle_id"] = optional_text(r.focused_app_bundle_id);
  j["focused_window_title"] = optional_text(r.focused_window_title);
  j["audio_path"] = optional_text(r.audio_path);
  j["context_json"] = optional_text(r.context_json);
  j["app_version"] = optional_text(r.app_version);
}

void to_json(nlohmann::ordered_json& j, const AppInfo& a) {
  j = nlohmann::ordered_json::object();
  j["app_name"] = a.app_name;
  j["bundle_id"] = a.bundle_id;
}

void to_json(nlohmann::ordered_json& j, const AppUsageStat& s) {
  j = nlohmann::ordered_json::object();
  j["app_name"] = s.app_name;
  j["bundle_id"] = s.bundle_id;
  j["count"] = s.count;
  j["total_chars"] = s.total_chars;
  j["total_words"] = s.total_words;
  j["total_duration_ms"] = s.total_duration_ms;
}

void to_json(nlohmann::ordered_json& j, const DailyUsageStat& s) {
  j = nlohmann::ordered_json::object();
  j["date"] = s.date;
  j["count"] = s.count;
  j["total_chars"] = s.total_chars;
  j["total_words"] = s.total_words;
  j["total_duration_ms"] = s.total_duration_ms;
}

void to_json(nlohmann::ordered_json& j, const ModeUsageStat& s) {
  j = nlohmann::ordered_json::object();
  j["mode"] = s.mode;
  j["count"] = s.count;
}

void to_json(nlohmann::ordered_json& j, const LanguageUsageStat& s) {
  j = nlohmann::ordered_json::object();
  j["language"] = s.language;
  j["count"] = s.count;
  j["total_chars"] = s.total_chars;
  j["total_words"] = s.total_words;
}

void to_json(nlohmann::ordered_json& j, const HourlyUsageStat& s) {
  j = nlohmann::ordered_json::object();
  j["hour"] = s.hour;
  j["count"] = s.count;
}

void to_json(nlohmann::ordered_json& j, const EditStats& s) {
  j = nlohmann::ordered_json::object();
  j["total_edited_count"] = s.total_edited_count;
  j["total_reverted_count"] = s.total_reverted_count;
  j["ai_acceptance_rate"] = s.ai_acceptance_rate;
}

void to_json(nlohmann::ordered_json& j, const StreakStats& s) {
  j = nlohmann::ordered_json::object();
  j["current_streak_days"] = s.current_streak_days;
  j["longest_streak_days"] = s.longest_streak_days;
}

void to_json(nlohmann::ordered_json& j, const HistoryStats& s) {
  j = nlohmann::ordered_json::object();
  j["session_count"] = s.session_count;
  j["total_duration_ms"] = s.total_duration_ms;
  j["total_char_count"] = s.total_char_count;
  j["total_word_count"] = s.total_word_count;
  j["avg_words_per_minute"] = s.avg_words_per_minute;
  j["avg_session_duration_ms"] = s.avg_session_duration_ms;
  j["avg_words_per_session"] = s.avg_words_per_session;
  j["avg_chars_per_session"] = s.avg_chars_per_session;
  j["time_saved_ms"] = s.time_saved_ms;
  j["by_app"] = s.by_app;
  j["by_day"] = s.by_day;
  j["by_mode"] = s.by_mode;
  j["by_language"] = s.by_language;
  j["by_hour"] = s.by_hour;
  j["edit_stats"] = s.edit_stats;
  j["streak_stats"] = s.streak_stats;
}

}  // namespace quorix_core::history
