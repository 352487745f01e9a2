#pragma once
// The meeting records as the store returns them and the front-end receives them: each record
// writes its fields in declared order, an absent value as null.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/serde/record.hpp"

namespace quorix_core::meeting {

enum class MeetingStatus { Recording, Uploading, AsrSubmitted, AsrDone, Summarizing, Ready, Failed };
QUORIX_ENUM(MeetingStatus, "recording", "uploading", "asr_submitted", "asr_done", "summarizing", "ready",
            "failed")

// The stored text of a status.
std::string_view status_text(MeetingStatus status);
// The status whose text is exactly `text`; anything else (a damaged row, "Ready", "") is Failed.
MeetingStatus status_from_str(std::string_view text);

enum class RecordingMode { Manual, Prompt, Auto };
QUORIX_ENUM(RecordingMode, "manual", "prompt", "auto")

struct Segment {
  std::int64_t id = 0;
  std::string meeting_id{};
  std::int32_t idx = 0;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> speaker_id{};
  std::optional<std::string> speaker_label{};
  std::string text{};
  std::optional<std::string> words_json{};
  std::optional<std::string> additions_json{};
};
QUORIX_RECORD(Segment, id, meeting_id, idx, start_ms, end_ms, speaker_id, speaker_label, text, words_json,
              additions_json)

struct Participant {
  std::int64_t id = 0;
  std::string meeting_id{};
  std::string speaker_id{};
  std::string label{};
  double talk_ratio = 0.0;  // a ratio that is not finite is written as null
  std::int64_t talk_ms = 0;
  std::optional<std::string> note{};
};
QUORIX_RECORD(Participant, id, meeting_id, speaker_id, label, talk_ratio, talk_ms, note)

struct ActionItem {
  std::int64_t id = 0;
  std::string meeting_id{};
  std::string text{};
  std::optional<std::string> assignee{};
  std::optional<std::string> due_date{};
  std::optional<std::int32_t> source_segment_idx{};
  std::optional<std::int64_t> source_ts_ms{};
  bool completed = false;
};
QUORIX_RECORD(ActionItem, id, meeting_id, text, assignee, due_date, source_segment_idx, source_ts_ms,
              completed)

struct Decision {
  std::int64_t id = 0;
  std::string meeting_id{};
  std::string text{};
  std::optional<std::int64_t> source_ts_ms{};
};
QUORIX_RECORD(Decision, id, meeting_id, text, source_ts_ms)

struct Highlight {
  std::int64_t id = 0;
  std::string meeting_id{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text{};
  std::optional<std::string> note{};
  std::string kind{};
  std::optional<std::string> image_path{};
};
QUORIX_RECORD(Highlight, id, meeting_id, start_ms, end_ms, text, note, kind, image_path)

struct Chapter {
  std::int64_t id = 0;
  std::string meeting_id{};
  std::int32_t idx = 0;
  std::string title{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::optional<std::string> summary{};
};
QUORIX_RECORD(Chapter, id, meeting_id, idx, title, start_ms, end_ms, summary)

struct MeetingSummary {
  std::string tldr{};
  std::vector<ActionItem> action_items{};
  std::vector<Decision> decisions{};
  std::vector<Participant> participants{};
  std::vector<Chapter> chapters{};
  std::vector<Highlight> highlights{};
};
QUORIX_RECORD(MeetingSummary, tldr, action_items, decisions, participants, chapters, highlights)

// Stored in `mindmap_json` as its compact JSON text.
struct MindMap {
  std::string markdown{};
};
QUORIX_RECORD(MindMap, markdown)

struct Meeting {
  std::string id{};
  std::string title{};
  std::int64_t created_at = 0;
  std::int64_t started_at = 0;
  std::optional<std::int64_t> ended_at{};
  std::int64_t duration_ms = 0;
  MeetingStatus status = MeetingStatus::Recording;
  std::string template_id = "general";  // JSON key and column "template"
  std::string language = "auto";
  std::optional<std::string> audio_local_path{};
  std::optional<std::string> audio_remote_url{};
  std::string audio_format = "wav";
  std::optional<std::string> asr_task_id{};
  std::optional<std::string> asr_logid{};
  std::optional<std::string> error_message{};
  std::optional<MeetingSummary> summary;  // stored as its tldr only
  std::optional<MindMap> mindmap{};
  std::optional<std::string> raw_asr_json{};
};
constexpr auto serde_record(serde::tag<Meeting>) {
  using serde::field;
  return serde::record<Meeting>(
      "Meeting", field("id", &Meeting::id), field("title", &Meeting::title),
      field("created_at", &Meeting::created_at), field("started_at", &Meeting::started_at),
      field("ended_at", &Meeting::ended_at), field("duration_ms", &Meeting::duration_ms),
      field("status", &Meeting::status), field("template", &Meeting::template_id),
      field("language", &Meeting::language), field("audio_local_path", &Meeting::audio_local_path),
      field("audio_remote_url", &Meeting::audio_remote_url), field("audio_format", &Meeting::audio_format),
      field("asr_task_id", &Meeting::asr_task_id), field("asr_logid", &Meeting::asr_logid),
      field("error_message", &Meeting::error_message), field("summary", &Meeting::summary),
      field("mindmap", &Meeting::mindmap), field("raw_asr_json", &Meeting::raw_asr_json));
}

struct MeetingListItem {
  std::string id{};
  std::string title{};
  std::int64_t started_at = 0;
  std::int64_t duration_ms = 0;
  MeetingStatus status = MeetingStatus::Failed;
  std::string template_id{};
  std::optional<std::string> tldr{};
  std::int32_t action_count = 0;
  std::int32_t decision_count = 0;
  std::int32_t participant_count = 0;
};
constexpr auto serde_record(serde::tag<MeetingListItem>) {
  using serde::field;
  using M = MeetingListItem;
  return serde::record<M>(
      "MeetingListItem", field("id", &M::id), field("title", &M::title), field("started_at", &M::started_at),
      field("duration_ms", &M::duration_ms), field("status", &M::status), field("template", &M::template_id),
      field("tldr", &M::tldr), field("action_count", &M::action_count),
      field("decision_count", &M::decision_count), field("participant_count", &M::participant_count));
}

struct MeetingSettings {
  RecordingMode recording_mode = RecordingMode::Prompt;
  bool record_microphone = true;
  bool record_system_audio = true;
  bool live_caption_enabled = false;
  std::vector<std::string> detect_apps{"us.zoom.xos", "com.microsoft.teams", "com.electron.lark",
                                       "com.tencent.meeting"};
  bool notify_ready = true;
  bool notify_detect = true;
  bool notify_upload_failed = true;
};
QUORIX_RECORD(MeetingSettings, recording_mode, record_microphone, record_system_audio, live_caption_enabled,
              detect_apps, notify_ready, notify_detect, notify_upload_failed)

struct MeetingTemplate {
  std::string id{};
  std::string name{};
  std::string icon{};
  std::string system_prompt{};
  std::string user_prompt{};
  bool builtin = false;

  // The twelve shipped templates, in the order they are seeded.
  static std::vector<MeetingTemplate> builtins();
};
QUORIX_RECORD(MeetingTemplate, id, name, icon, system_prompt, user_prompt, builtin)

struct AiChatMessage {
  std::int64_t id = 0;
  std::string meeting_id{};
  std::string role{};
  std::string content{};
  std::int64_t created_at = 0;
};
QUORIX_RECORD(AiChatMessage, id, meeting_id, role, content, created_at)

struct PendingUpload {
  std::string meeting_id{};
  std::string audio_format{};
  std::int64_t duration_ms = 0;
  std::optional<std::string> audio_local_path{};
  std::string summary_mode{};
};
QUORIX_RECORD(PendingUpload, meeting_id, audio_format, duration_ms, audio_local_path, summary_mode)

}  // namespace quorix_core::meeting
