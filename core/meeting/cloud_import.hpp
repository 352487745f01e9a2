#pragma once
// A meeting as the user's cloud account holds it, and its import into the local store. Every
// record reads from a JSON object, or from an array holding all of its values in field order
// (null for an absent optional one).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/meeting/storage.hpp"
#include "core/serde/record.hpp"

namespace quorix_core::meeting {

struct CloudSyncSeg {
  std::int32_t idx = 0;
  std::int64_t start_ms = 0;
  std::optional<std::string> speaker_id{};
  std::optional<std::string> speaker_label{};
  std::string text{};
};

struct CloudSyncPart {
  std::string speaker_id{};
  std::string label{};
  double talk_ratio = 0.0;
  std::int64_t talk_ms = 0;
};

struct CloudSyncAction {
  std::string text{};
  std::optional<std::string> assignee{};
  std::optional<std::string> due_date{};
  std::optional<std::int64_t> source_ts_ms{};
  bool completed = false;
};

struct CloudSyncDecision {
  std::string text{};
  std::optional<std::int64_t> source_ts_ms{};
};

struct CloudSyncChapter {
  std::int32_t idx = 0;
  std::string title{};
  std::int64_t start_ms = 0;
  std::optional<std::string> summary{};
};

struct CloudSyncHighlight {
  std::int64_t start_ms = 0;
  std::string text{};
  std::optional<std::string> note{};
  std::string kind{};
};

struct CloudSyncMeeting {
  std::string id{};
  std::string title{};
  std::int64_t started_at = 0;
  std::int64_t duration_ms = 0;
  std::string status{};
  std::string template_id{};  // key "template"
  std::string language{};
  std::string audio_format{};
  std::optional<std::string> audio_remote_url{};
  std::optional<std::string> error_message{};
  std::optional<std::string> tldr{};
  std::optional<std::string> mindmap_md{};
  std::vector<CloudSyncSeg> segments{};
  std::vector<CloudSyncPart> participants{};
  std::vector<CloudSyncAction> action_items{};
  std::vector<CloudSyncDecision> decisions{};
  std::vector<CloudSyncChapter> chapters{};
  std::vector<CloudSyncHighlight> highlights{};
};

#define QUORIX_CLOUD_FIELD(R, name) serde::field(#name, &R::name)

constexpr auto serde_record(serde::tag<CloudSyncSeg>) {
  using R = CloudSyncSeg;
  return serde::record<R>("CloudSyncSeg", serde::RecordOptions{.array_form = true},
                          QUORIX_CLOUD_FIELD(R, idx), QUORIX_CLOUD_FIELD(R, start_ms),
                          QUORIX_CLOUD_FIELD(R, speaker_id), QUORIX_CLOUD_FIELD(R, speaker_label),
                          QUORIX_CLOUD_FIELD(R, text));
}
constexpr auto serde_record(serde::tag<CloudSyncPart>) {
  using R = CloudSyncPart;
  return serde::record<R>("CloudSyncPart", serde::RecordOptions{.array_form = true},
                          QUORIX_CLOUD_FIELD(R, speaker_id), QUORIX_CLOUD_FIELD(R, label),
                          QUORIX_CLOUD_FIELD(R, talk_ratio), QUORIX_CLOUD_FIELD(R, talk_ms));
}
constexpr auto serde_record(serde::tag<CloudSyncAction>) {
  using R = CloudSyncAction;
  return serde::record<R>("CloudSyncAction", serde::RecordOptions{.array_form = true},
                          QUORIX_CLOUD_FIELD(R, text), QUORIX_CLOUD_FIELD(R, assignee),
                          QUORIX_CLOUD_FIELD(R, due_date), QUORIX_CLOUD_FIELD(R, source_ts_ms),
                          QUORIX_CLOUD_FIELD(R, completed));
}
constexpr auto serde_record(serde::tag<CloudSyncDecision>) {
  using R = CloudSyncDecision;
  return serde::record<R>("CloudSyncDecision", serde::RecordOptions{.array_form = true},
                          QUORIX_CLOUD_FIELD(R, text), QUORIX_CLOUD_FIELD(R, source_ts_ms));
}
constexpr auto serde_record(serde::tag<CloudSyncChapter>) {
  using R = CloudSyncChapter;
  return serde::record<R>("CloudSyncChapter", serde::RecordOptions{.array_form = true},
                          QUORIX_CLOUD_FIELD(R, idx), QUORIX_CLOUD_FIELD(R, title),
                          QUORIX_CLOUD_FIELD(R, start_ms), QUORIX_CLOUD_FIELD(R, summary));
}
constexpr auto serde_record(serde::tag<CloudSyncHighlight>) {
  using R = CloudSyncHighlight;
  return serde::record<R>("CloudSyncHighlight", serde::RecordOptions{.array_form = true},
                          QUORIX_CLOUD_FIELD(R, start_ms), QUORIX_CLOUD_FIELD(R, text),
                          QUORIX_CLOUD_FIELD(R, note), QUORIX_CLOUD_FIELD(R, kind));
}
constexpr auto serde_record(serde::tag<CloudSyncMeeting>) {
  using R = CloudSyncMeeting;
  return serde::record<R>(
      "CloudSyncMeeting", serde::RecordOptions{.array_form = true}, QUORIX_CLOUD_FIELD(R, id),
      QUORIX_CLOUD_FIELD(R, title), QUORIX_CLOUD_FIELD(R, started_at), QUORIX_CLOUD_FIELD(R, duration_ms),
      QUORIX_CLOUD_FIELD(R, status), serde::field("template", &R::template_id),
      QUORIX_CLOUD_FIELD(R, language), QUORIX_CLOUD_FIELD(R, audio_format),
      QUORIX_CLOUD_FIELD(R, audio_remote_url), QUORIX_CLOUD_FIELD(R, error_message),
      QUORIX_CLOUD_FIELD(R, tldr), QUORIX_CLOUD_FIELD(R, mindmap_md), QUORIX_CLOUD_FIELD(R, segments),
      QUORIX_CLOUD_FIELD(R, participants), QUORIX_CLOUD_FIELD(R, action_items),
      QUORIX_CLOUD_FIELD(R, decisions), QUORIX_CLOUD_FIELD(R, chapters), QUORIX_CLOUD_FIELD(R, highlights));
}

#undef QUORIX_CLOUD_FIELD

// Replaces the local meeting of the same id, its rows and its pending upload with the cloud
// record, all in one transaction: on failure the local meeting stays as it was.
Result<void> import_cloud_meeting(MeetingsDb& db, const CloudSyncMeeting& cloud);

}  // namespace quorix_core::meeting
