#pragma once
// The plain records of the history store.
#include <cstdint>
#include <optional>
#include <string>

#include "core/serde/record.hpp"

namespace quorix_core::history {

// One `history` row as the reads return it; field order is the JSON key order.
struct HistoryRecord {
  std::int64_t id = 0;
  std::int64_t timestamp = 0;
  std::int64_t duration_ms = 0;
  std::string mode;
  std::string asr_text;
  std::string refined_text;
  std::optional<std::string> edited_text;
  bool has_reverted_ai = false;
  std::optional<std::string> detected_language;
  std::int32_t char_count = 0;
  std::int32_t word_count = 0;
  std::optional<std::string> focused_app_name;
  std::optional<std::string> focused_app_bundle_id;
  std::optional<std::string> focused_window_title;
  std::optional<std::string> audio_path;
  std::optional<std::string> context_json;
  std::optional<std::string> app_version;

  friend bool operator==(const HistoryRecord&, const HistoryRecord&) = default;
};
QUORIX_RECORD(HistoryRecord, id, timestamp, duration_ms, mode, asr_text, refined_text, edited_text,
              has_reverted_ai, detected_language, char_count, word_count, focused_app_name,
              focused_app_bundle_id, focused_window_title, audio_path, context_json, app_version)

// The values of one finished dictation, in the order `insert_history` binds them.
struct NewHistoryRecord {
  std::int64_t timestamp = 0;
  std::int64_t duration_ms = 0;
  std::string mode;
  std::string asr_text;
  std::string refined_text;
  std::int32_t char_count = 0;
  std::int32_t word_count = 0;
  std::optional<std::string> focused_app_name;
  std::optional<std::string> focused_app_bundle_id;
  std::optional<std::string> focused_window_title;
  std::optional<std::string> audio_path;
  std::optional<std::string> context_json;
  std::optional<std::string> error_message;
};

// Filter and page of a history listing; an absent filter is not applied.
struct HistoryQuery {
  std::optional<std::int64_t> date_from;  // inclusive, Unix seconds
  std::optional<std::int64_t> date_to;    // inclusive, Unix seconds
  std::optional<std::string> app_filter;  // exact bundle id
  std::optional<std::string> mode_filter;
  std::optional<std::string> search;  // LIKE pattern body, wildcards kept
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

// One distinct application of the history.
struct AppInfo {
  std::string app_name;
  std::string bundle_id;

  friend bool operator==(const AppInfo&, const AppInfo&) = default;
};
QUORIX_RECORD(AppInfo, app_name, bundle_id)

// One correction example for the correction prompt.
struct UserEditPair {
  std::string refined_text;
  std::string edited_text;
  double score = 0.0;
};

}  // namespace quorix_core::history
