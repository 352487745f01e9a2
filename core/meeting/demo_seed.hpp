#pragma once
// The two guide meetings a new meeting store starts with: one on dictation, one on recording
// and organising a meeting. Display content only; the counts and times are fixed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/meeting/types.hpp"

namespace quorix_core::meeting::demo_seed {

inline constexpr std::string_view kMarker = "demo_meetings_v3";
inline constexpr std::string_view kDictationGuideId = "demo-dictation-guide-v3";
inline constexpr std::string_view kMeetingGuideId = "demo-meeting-guide-v3";

struct LegacySet {
  std::string_view marker;
  std::string_view dictation_id;
  std::string_view meeting_id;
};
inline constexpr LegacySet kLegacySets[] = {
    {"demo_meetings_v1", "demo-dictation-guide-v1", "demo-meeting-guide-v1"},
    {"demo_meetings_v2", "demo-dictation-guide-v2", "demo-meeting-guide-v2"},
};

struct Demo {
  Meeting meeting;  // status ready; ended_at, tldr and mind map are written after the insert
  std::string tldr;
  std::string mindmap_markdown;
  std::vector<Segment> segments;
  std::vector<Participant> participants;
  std::vector<ActionItem> action_items;
  std::vector<Decision> decisions;
  std::vector<Chapter> chapters;
  std::vector<Highlight> highlights;
};

Segment seg(std::string_view meeting_id, std::int32_t idx, std::int64_t start_ms, std::int64_t end_ms,
            std::string_view text);
Chapter chap(std::string_view meeting_id, std::int32_t idx, std::string_view title, std::int64_t start_ms,
             std::int64_t end_ms, std::optional<std::string> summary);
Highlight hl(std::string_view meeting_id, std::int64_t start_ms, std::int64_t end_ms, std::string_view text);
Decision dec(std::string_view text, std::int64_t source_ts_ms);

// The language the guides are written in: the interface's when the store is first opened.
enum class GuideLanguage { Chinese, English };

// Both guides, dictation guide first, placed in time relative to `now` (Unix seconds).
std::vector<Demo> demos(std::int64_t now, GuideLanguage language = GuideLanguage::Chinese);
// The same with the process clock read once.
std::vector<Demo> demos(GuideLanguage language = GuideLanguage::Chinese);

}  // namespace quorix_core::meeting::demo_seed
