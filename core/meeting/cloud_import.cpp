#include "core/meeting/cloud_import.hpp"

#include "core/sqlite/transaction.hpp"

namespace quorix_core::meeting {

namespace {

Meeting meeting_row(const CloudSyncMeeting& c) {
  Meeting m;
  m.id = c.id;
  m.title = c.title;
  m.created_at = c.started_at;  // the cloud form keeps no creation time
  m.started_at = c.started_at;
  m.duration_ms = c.duration_ms;
  m.status = status_from_str(c.status);
  m.template_id = c.template_id;
  m.language = c.language;
  m.audio_format = c.audio_format;
  m.audio_remote_url = c.audio_remote_url;
  m.error_message = c.error_message;
  if (c.tldr) m.summary = MeetingSummary{.tldr = *c.tldr};
  if (c.mindmap_md) m.mindmap = MindMap{.markdown = *c.mindmap_md};
  return m;
}

template <typename Row, typename Cloud, typename Map>
std::vector<Row> rows_of(const std::vector<Cloud>& cloud, Map map) {
  std::vector<Row> rows;
  rows.reserve(cloud.size());
  for (const Cloud& c : cloud) rows.push_back(map(c));
  return rows;
}

}  // namespace

Result<void> import_cloud_meeting(MeetingsDb& db, const CloudSyncMeeting& cloud) {
  const std::string& id = cloud.id;
  auto tx = sqlite::Transaction::begin(db.connection());
  if (!tx) return std::unexpected(QuorixError::database("tx: " + tx.error().message));

  // The child rows go with the meeting (foreign keys); a meeting that is not there is fine.
  (void)db.delete_meeting(id);
  // The imported meeting is complete: an upload still listed for it would be taken for an
  // interrupted one at the next start and the meeting marked failed.
  if (auto r = db.delete_pending_upload(id); !r) return r;
  if (auto r = db.insert_meeting(meeting_row(cloud)); !r) return r;

  const auto segments = rows_of<Segment>(cloud.segments, [&](const CloudSyncSeg& s) {
    return Segment{.meeting_id = id,
                   .idx = s.idx,
                   .start_ms = s.start_ms,
                   .end_ms = s.start_ms,
                   .speaker_id = s.speaker_id,
                   .speaker_label = s.speaker_label,
                   .text = s.text};
  });
  if (auto r = db.replace_segments(id, segments); !r) return r;
  const auto participants = rows_of<Participant>(cloud.participants, [&](const CloudSyncPart& p) {
    return Participant{.meeting_id = id,
                       .speaker_id = p.speaker_id,
                       .label = p.label,
                       .talk_ratio = p.talk_ratio,
                       .talk_ms = p.talk_ms};
  });
  if (auto r = db.replace_participants(id, participants); !r) return r;
  const auto actions = rows_of<ActionItem>(cloud.action_items, [&](const CloudSyncAction& a) {
    return ActionItem{.meeting_id = id,
                      .text = a.text,
                      .assignee = a.assignee,
                      .due_date = a.due_date,
                      .source_ts_ms = a.source_ts_ms,
                      .completed = a.completed};
  });
  if (auto r = db.replace_action_items(id, actions); !r) return r;
  const auto decisions = rows_of<Decision>(cloud.decisions, [&](const CloudSyncDecision& d) {
    return Decision{.meeting_id = id, .text = d.text, .source_ts_ms = d.source_ts_ms};
  });
  if (auto r = db.replace_decisions(id, decisions); !r) return r;
  const auto chapters = rows_of<Chapter>(cloud.chapters, [&](const CloudSyncChapter& c) {
    return Chapter{.meeting_id = id,
                   .idx = c.idx,
                   .title = c.title,
                   .start_ms = c.start_ms,
                   .end_ms = c.start_ms,
                   .summary = c.summary};
  });
  if (auto r = db.replace_chapters(id, chapters); !r) return r;
  const auto highlights = rows_of<Highlight>(cloud.highlights, [&](const CloudSyncHighlight& h) {
    return Highlight{.meeting_id = id,
                     .start_ms = h.start_ms,
                     .end_ms = h.start_ms,
                     .text = h.text,
                     .note = h.note,
                     .kind = h.kind};
  });
  if (auto r = db.replace_highlights(id, highlights); !r) return r;

  if (auto r = tx->commit(); !r)
    return std::unexpected(QuorixError::database("commit: " + r.error().message));
  return {};
}

}  // namespace quorix_core::meeting
