#pragma once
// The handle on `meetings.db`: meetings, their transcript and notes, ask-AI turns, summary
// templates, the meeting settings, seeding marks and uploads in progress.
// One connection and no lock of its own: its owner serialises every call.
// Every failure is QuorixError::Database with the failing step's prefix ("insert part: …").
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors/errors.hpp"
#include "core/meeting/demo_seed.hpp"
#include "core/meeting/types.hpp"
#include "core/sqlite/connection.hpp"

namespace quorix_core::meeting {

using errors::QuorixError;

template <typename T>
using Result = std::expected<T, QuorixError>;

// The ten columns `update_meeting_fields` may set; an absent value leaves its column alone.
struct MeetingFieldUpdate {
  std::optional<std::string> title{};
  std::optional<std::int64_t> ended_at{};
  std::optional<std::int64_t> duration_ms{};
  std::optional<std::string> audio_local_path{};
  std::optional<std::string> audio_format{};
  std::optional<std::string> audio_remote_url{};
  std::optional<std::string> asr_task_id{};
  std::optional<std::string> asr_logid{};
  std::optional<std::string> error_message{};
  std::optional<std::string> tldr{};
  std::optional<std::string> raw_asr_json{};
};

// A failure while reading a column of a meeting row.
QuorixError db_err(const sqlite::Error& error);

class MeetingsDb {
 public:
  // Opens or creates the file (no folders are created), applies the pragmas, creates the
  // schema and adds `highlights.image_path` to files made before it existed.
  static Result<MeetingsDb> open(const std::filesystem::path& path);

  // Meetings.
  Result<void> insert_meeting(const Meeting& meeting);
  Result<std::optional<Meeting>> get_meeting(std::string_view id);
  Result<std::vector<MeetingListItem>> list_meetings(const std::optional<std::string>& template_id,
                                                     const std::optional<std::string>& search,
                                                     std::int64_t offset, std::int64_t limit);
  Result<void> update_meeting_fields(std::string_view id, const MeetingFieldUpdate& fields);
  Result<void> update_meeting_status(std::string_view id, MeetingStatus status);
  Result<void> set_meeting_template(std::string_view id, std::string_view template_id);
  Result<void> set_mindmap(std::string_view id, std::string_view mindmap_json);
  Result<void> delete_meeting(std::string_view id);
  Result<std::vector<std::string>> list_meeting_ids_by_status(std::span<const std::string> statuses);

  // Settings and templates.
  Result<MeetingSettings> get_settings();
  Result<void> save_settings(const MeetingSettings& settings, std::int64_t now);
  Result<std::vector<MeetingTemplate>> list_templates();
  Result<void> upsert_template(const MeetingTemplate& tpl, std::int64_t now);
  Result<void> seed_builtin_templates(std::int64_t now);

  // Transcript and notes. A replace swaps the whole list in one transaction (a savepoint
  // when the caller already has one open), so readers see the old list or the new one.
  Result<std::vector<Segment>> list_segments(std::string_view meeting_id);
  Result<std::vector<Participant>> list_participants(std::string_view meeting_id);
  Result<std::vector<ActionItem>> list_action_items(std::string_view meeting_id);
  Result<std::vector<Decision>> list_decisions(std::string_view meeting_id);
  Result<std::vector<Highlight>> list_highlights(std::string_view meeting_id);
  Result<std::vector<Chapter>> list_chapters(std::string_view meeting_id);
  Result<void> replace_segments(std::string_view meeting_id, std::span<const Segment> rows);
  Result<void> replace_participants(std::string_view meeting_id, std::span<const Participant> rows);
  Result<void> replace_action_items(std::string_view meeting_id, std::span<const ActionItem> rows);
  Result<void> replace_decisions(std::string_view meeting_id, std::span<const Decision> rows);
  Result<void> replace_highlights(std::string_view meeting_id, std::span<const Highlight> rows);
  Result<void> replace_chapters(std::string_view meeting_id, std::span<const Chapter> rows);
  Result<void> rename_speaker(std::string_view meeting_id, std::string_view speaker_id,
                              std::string_view label);
  Result<void> toggle_action_item(std::int64_t id, bool completed);
  Result<std::int64_t> add_highlight(const Highlight& highlight);
  Result<void> delete_highlight(std::int64_t id);

  // Ask-AI turns and uploads in progress.
  Result<std::vector<AiChatMessage>> list_chats(std::string_view meeting_id);
  Result<std::int64_t> append_chat(std::string_view meeting_id, std::string_view role,
                                   std::string_view content, std::int64_t created_at);
  Result<void> upsert_pending_upload(std::string_view meeting_id, std::string_view summary_mode,
                                     std::int64_t created_at);
  Result<std::vector<PendingUpload>> list_pending_uploads();
  Result<void> delete_pending_upload(std::string_view meeting_id);

  // Writes the guide meetings once (marker "demo_meetings_v3"): true when written, false when
  // the marker was there. Legacy sets, both guides and the marker go in one transaction. The
  // guides are written in `language`.
  Result<bool> seed_demo_meetings(std::int64_t now,
                                  demo_seed::GuideLanguage language = demo_seed::GuideLanguage::Chinese);

  sqlite::Connection& connection() { return conn_; }

 private:
  explicit MeetingsDb(sqlite::Connection conn) : conn_(std::move(conn)) {}

  sqlite::Connection conn_;
};

}  // namespace quorix_core::meeting
