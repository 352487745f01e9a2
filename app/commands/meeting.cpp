// The meeting commands: the process-wide store, the command handlers and their registration.
#include "app/commands/meeting.hpp"

#include <time.h>

#include <array>
#include <chrono>
#include <filesystem>

#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>

#include "app/commands/meeting_recording.hpp"
#include "app/commands/registry.hpp"
#include "app/commands/text_limits.hpp"
#include "core/config/config.hpp"
#include "core/config/remote_service.hpp"
#include "core/runtime/logging.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands::meeting {

namespace {

namespace m = quorix_core::meeting;
using quorix_core::serde::field;
using quorix_core::serde::record;
using quorix_core::serde::tag;

struct Store {
  std::mutex mutex;
  std::optional<MeetingsDb> db{};
};

Store& store() {
  static Store s;
  return s;
}

// `seconds` in the machine's time zone; empty when the calendar cannot hold it.
std::string local_time_text(std::int64_t seconds, const char* pattern) {
  ::tzset();  // a changed TZ applies from the next call on
  const auto at = static_cast<time_t>(seconds);
  struct tm local {};
  if (!::localtime_r(&at, &local)) return {};
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, pattern, &local);
  return std::string(buf, n);
}

// Opens the file, then puts the built-in templates and the guide meetings in. Seeding failures
// leave a usable store: the templates are written again at the next start, the guides too.
std::expected<MeetingsDb, std::string> open_store() {
  const auto path = quorix_core::config::config_dir() / "meetings.db";
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  auto opened = MeetingsDb::open(path);
  if (!opened) return std::unexpected("open meetings.db: " + opened.error().message());
  const std::int64_t now = quorix_core::config::now_unix_seconds();
  if (auto r = opened->seed_builtin_templates(now); !r)
    quorix_core::runtime::log::warn("quorix_app::commands::meeting", "seeding built-in templates failed: {}",
                                    r.error().message());
  // The guides are written in the interface's language of the moment the store is first made.
  auto config = quorix_core::config::load_config();
  const std::string language =
      config ? config->primary_language : quorix_core::config::default_primary_language();
  const bool chinese = language == "简体中文" || language == "繁體中文";
  if (auto r =
          opened->seed_demo_meetings(now, chinese ? quorix_core::meeting::demo_seed::GuideLanguage::Chinese
                                                  : quorix_core::meeting::demo_seed::GuideLanguage::English);
      !r)
    quorix_core::runtime::log::warn("quorix_app::commands::meeting", "seeding guide meetings failed: {}",
                                    r.error().message());
  return std::move(*opened);
}

}  // namespace

std::expected<DbGuard, std::string> db() {
  Store& s = store();
  std::unique_lock lock(s.mutex);
  if (!s.db) {
    auto opened = open_store();
    if (!opened) return std::unexpected(std::move(opened.error()));
    s.db.emplace(std::move(*opened));
  }
  return DbGuard(std::move(lock), *s.db);
}

void close_meetings_db() {
  Store& s = store();
  std::lock_guard lock(s.mutex);
  s.db.reset();
}

namespace {

// Whether the meeting's recording is still on disk, so that its upload can be tried again.
bool recording_on_disk(MeetingsDb& store, std::string_view meeting_id) {
  auto found = store.get_meeting(meeting_id);
  if (!found || !*found || !(*found)->audio_local_path) return false;
  std::error_code ec;
  return std::filesystem::is_regular_file(*(*found)->audio_local_path, ec);
}

std::expected<void, std::string> record_failure(std::string_view meeting_id, std::string_view message,
                                                bool keep_recorded_upload) {
  auto guard = db();
  if (!guard) return std::unexpected(guard.error());
  m::MeetingFieldUpdate fields;
  fields.error_message = std::string(message);
  if (auto r = (*guard)->update_meeting_fields(meeting_id, fields); !r) return failed(r.error());
  if (auto r = (*guard)->update_meeting_status(meeting_id, m::MeetingStatus::Failed); !r)
    return failed(r.error());
  if (keep_recorded_upload && recording_on_disk(**guard, meeting_id)) return {};
  // The meeting no longer counts as an interrupted upload; a leftover row is harmless.
  (void)(*guard)->delete_pending_upload(meeting_id);
  return {};
}

}  // namespace

std::expected<void, std::string> mark_failed(std::string_view meeting_id, std::string_view message) {
  return record_failure(meeting_id, message, false);
}

std::string new_uuid() {
  // One generator per thread: it is not safe to share, and seeding one per call is slow.
  thread_local boost::uuids::random_generator generator;
  return boost::uuids::to_string(generator());
}

std::unexpected<std::string> failed(const quorix_core::errors::QuorixError& e) {
  return std::unexpected(e.message());
}

std::string format_duration(std::int64_t ms) {
  const std::int64_t hours = ms / 3'600'000;
  const std::int64_t total_seconds = ms / 1000;
  const std::int64_t minutes = (total_seconds - hours * 3600) / 60;
  const std::int64_t seconds = total_seconds % 60;
  if (ms >= 3'600'000) return fmt::format("{}h{:02}m", hours, minutes);
  if (total_seconds >= 60) return fmt::format("{}m{:02}s", minutes, seconds);
  return fmt::format("{}s", seconds);
}

std::expected<std::string, std::string> export_markdown(std::string_view meeting_id) {
  m::Meeting meeting{};
  std::vector<m::Segment> segments{};
  std::vector<m::Participant> participants{};
  std::vector<m::ActionItem> actions{};
  std::vector<m::Decision> decisions{};
  std::vector<m::Chapter> chapters{};
  {
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    MeetingsDb& store = **guard;
    auto found = store.get_meeting(meeting_id);
    if (!found) return failed(found.error());
    if (!*found) return std::unexpected(std::string("meeting not found"));
    meeting = std::move(**found);
    auto take = [](auto result, auto& out) -> std::expected<void, std::string> {
      if (!result) return failed(result.error());
      out = std::move(*result);
      return {};
    };
    if (auto r = take(store.list_segments(meeting_id), segments); !r) return std::unexpected(r.error());
    if (auto r = take(store.list_participants(meeting_id), participants); !r)
      return std::unexpected(r.error());
    if (auto r = take(store.list_action_items(meeting_id), actions); !r) return std::unexpected(r.error());
    if (auto r = take(store.list_decisions(meeting_id), decisions); !r) return std::unexpected(r.error());
    if (auto r = take(store.list_chapters(meeting_id), chapters); !r) return std::unexpected(r.error());
  }  // the lock ends here; the text is built from the copies

  std::string out{};
  auto add = [&out](std::string_view text) { out += text; };
  add(fmt::format("# {}\n\n", meeting.title));
  add(fmt::format("- 时间：{}\n- 时长：{}\n- 模板：{}\n\n",
                  local_time_text(meeting.started_at, "%Y-%m-%d %H:%M"), format_duration(meeting.duration_ms),
                  meeting.template_id));
  if (meeting.summary) add(fmt::format("## TL;DR\n\n{}\n\n", meeting.summary->tldr));
  if (!participants.empty()) {
    add("## 参会人\n\n");
    // "%.0f" and not an integer cast: a ratio from the cloud may be NaN or huge.
    for (const auto& p : participants)
      add(fmt::format("- {} （{:.0f}% · {}）\n", p.label, p.talk_ratio * 100, format_duration(p.talk_ms)));
    add("\n");
  }
  if (!actions.empty()) {
    add("## 待办\n\n");
    for (const auto& a : actions) {
      const std::string due = a.due_date && !a.due_date->empty() ? " · " + *a.due_date : "";
      add(fmt::format("- [{}] {} _(@{}{})_\n", a.completed ? "x" : " ", a.text, a.assignee.value_or("未指派"),
                      due));
    }
    add("\n");
  }
  if (!decisions.empty()) {
    add("## 关键决策\n\n");
    for (const auto& d : decisions) add(fmt::format("- {}\n", d.text));
    add("\n");
  }
  if (!chapters.empty()) {
    add("## 章节\n\n");
    for (const auto& c : chapters)
      add(fmt::format("### {} · {}-{}\n\n{}\n\n", c.title, format_duration(c.start_ms),
                      format_duration(c.end_ms), c.summary.value_or("")));
  }
  if (!segments.empty()) {
    add("## 完整转写\n\n");
    for (const auto& s : segments)
      add(fmt::format("**[{}] {}**：{}\n\n", format_duration(s.start_ms),
                      s.speaker_label ? *s.speaker_label : s.speaker_id.value_or("?"), s.text));
  }
  return out;
}

namespace {

// The complete view of one meeting, the answer of meeting_get.
struct MeetingDetail {
  m::Meeting meeting{};
  std::vector<m::Segment> segments{};
  std::vector<m::Participant> participants{};
  std::vector<m::ActionItem> action_items{};
  std::vector<m::Decision> decisions{};
  std::vector<m::Chapter> chapters{};
  std::vector<m::Highlight> highlights{};
};
QUORIX_RECORD(MeetingDetail, meeting, segments, participants, action_items, decisions, chapters, highlights)

struct IdArgs {
  std::int64_t id = 0;
};
constexpr auto serde_record(tag<IdArgs>) { return record<IdArgs>("IdArgs", field("id", &IdArgs::id)); }

struct ListArgs {
  std::optional<std::string> template_id{};
  std::optional<std::string> search{};
  std::optional<std::int64_t> offset{};
  std::optional<std::int64_t> limit{};
};
constexpr auto serde_record(tag<ListArgs>) {
  return record<ListArgs>("ListArgs", field("template", &ListArgs::template_id),
                          field("search", &ListArgs::search), field("offset", &ListArgs::offset),
                          field("limit", &ListArgs::limit));
}

struct RenameArgs {
  std::string meeting_id{};
  std::string title{};
};
constexpr auto serde_record(tag<RenameArgs>) {
  return record<RenameArgs>("RenameArgs", field("meetingId", &RenameArgs::meeting_id),
                            field("title", &RenameArgs::title));
}

struct MarkFailedArgs {
  std::string meeting_id{};
  std::string message{};
};
constexpr auto serde_record(tag<MarkFailedArgs>) {
  return record<MarkFailedArgs>("MarkFailedArgs", field("meetingId", &MarkFailedArgs::meeting_id),
                                field("message", &MarkFailedArgs::message));
}

struct HighlightArgs {
  AddHighlightInput input;
};
constexpr auto serde_record(tag<HighlightArgs>) {
  return record<HighlightArgs>("HighlightArgs", field("input", &HighlightArgs::input));
}

struct ToggleArgs {
  std::int64_t id = 0;
  bool completed = false;
};
constexpr auto serde_record(tag<ToggleArgs>) {
  return record<ToggleArgs>("ToggleArgs", field("id", &ToggleArgs::id),
                            field("completed", &ToggleArgs::completed));
}

struct RenameSpeakerArgs {
  std::string meeting_id{};
  std::string speaker_id{};
  std::string label{};
};
constexpr auto serde_record(tag<RenameSpeakerArgs>) {
  return record<RenameSpeakerArgs>("RenameSpeakerArgs", field("meetingId", &RenameSpeakerArgs::meeting_id),
                                   field("speakerId", &RenameSpeakerArgs::speaker_id),
                                   field("label", &RenameSpeakerArgs::label));
}

struct SettingsArgs {
  m::MeetingSettings settings;
};
constexpr auto serde_record(tag<SettingsArgs>) {
  return record<SettingsArgs>("SettingsArgs", field("settings", &SettingsArgs::settings));
}

struct SaveTemplateArgs {
  SaveTemplateInput input;
};
constexpr auto serde_record(tag<SaveTemplateArgs>) {
  return record<SaveTemplateArgs>("SaveTemplateArgs", field("input", &SaveTemplateArgs::input));
}

struct SetTemplateArgs {
  std::string meeting_id{};
  std::string template_id{};
};
constexpr auto serde_record(tag<SetTemplateArgs>) {
  return record<SetTemplateArgs>("SetTemplateArgs", field("meetingId", &SetTemplateArgs::meeting_id),
                                 field("template", &SetTemplateArgs::template_id));
}

// A store result as the command's answer: its JSON (null for nothing), or the error's text.
template <typename T>
Outcome answer(std::expected<T, quorix_core::errors::QuorixError> result) {
  if (!result) return std::unexpected(result.error().message());
  if constexpr (std::is_void_v<T>)
    return json_answer();
  else
    return json_answer(quorix_core::serde::to_json_value(*result));
}

// A command whose arguments decode into `ArgRecord` and that then runs `op` on the locked store
// (held for the whole of `op`); a decoding failure answers before the store is touched.
template <typename ArgRecord, typename Op>
void add_store_command(CommandTable& table, std::string_view name, Op op) {
  table.add_sync(name, [op](CommandContext&, const Args& args) -> Outcome {
    auto decoded = args.decode<ArgRecord>();
    if (!decoded) return std::unexpected(decoded.error());
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    return answer(op(**guard, *decoded));
  });
}

// The listing commands: one store read of a meeting's rows.
template <auto List>
void add_list_command(CommandTable& table, std::string_view name) {
  add_store_command<MeetingIdArgs>(
      table, name, [](MeetingsDb& db, const MeetingIdArgs& a) { return (db.*List)(a.meeting_id); });
}

}  // namespace

void register_commands(CommandTable& table) {
  table.add_sync("meeting_create", [](CommandContext&, const Args& args) -> Outcome {
    auto decoded = args.decode<InputArgs<CreateMeetingInput>>();
    if (!decoded) return std::unexpected(decoded.error());
    CreateMeetingInput& in = decoded->input;
    if (in.title)
      if (auto refused = too_long("meeting title", *in.title, kMaxMeetingTitleChars))
        return std::unexpected(*refused);
    m::Meeting meeting;
    meeting.id = new_uuid();
    const std::int64_t now = quorix_core::config::now_unix_seconds();
    meeting.title = in.title ? *in.title : "会议 " + local_time_text(now, "%m-%d %H:%M");
    meeting.created_at = now;
    meeting.started_at = now;
    meeting.status = m::MeetingStatus::Recording;
    meeting.template_id = in.template_id.value_or("general");
    meeting.language = in.language.value_or("auto");
    meeting.audio_format = in.audio_format.value_or("wav");
    meeting.audio_local_path = in.audio_local_path;
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    if (auto r = (*guard)->insert_meeting(meeting); !r) return std::unexpected(r.error().message());
    return json_answer(meeting.id);
  });
  add_store_command<MeetingIdArgs>(
      table, "meeting_get",
      [](MeetingsDb& db, const MeetingIdArgs& a) -> m::Result<std::optional<MeetingDetail>> {
        auto found = db.get_meeting(a.meeting_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<MeetingDetail>();
        MeetingDetail d{.meeting = std::move(**found)};
        auto take = [](auto result, auto& out) -> m::Result<void> {
          if (!result) return std::unexpected(result.error());
          out = std::move(*result);
          return {};
        };
        const std::string& id = a.meeting_id;
        if (auto r = take(db.list_segments(id), d.segments); !r) return std::unexpected(r.error());
        if (auto r = take(db.list_participants(id), d.participants); !r) return std::unexpected(r.error());
        if (auto r = take(db.list_action_items(id), d.action_items); !r) return std::unexpected(r.error());
        if (auto r = take(db.list_decisions(id), d.decisions); !r) return std::unexpected(r.error());
        if (auto r = take(db.list_chapters(id), d.chapters); !r) return std::unexpected(r.error());
        if (auto r = take(db.list_highlights(id), d.highlights); !r) return std::unexpected(r.error());
        return std::optional<MeetingDetail>(std::move(d));
      });
  add_store_command<ListArgs>(table, "meeting_list", [](MeetingsDb& db, const ListArgs& a) {
    return db.list_meetings(a.template_id, a.search, a.offset.value_or(0), a.limit.value_or(50));
  });
  table.add_sync("meeting_rename", [](CommandContext&, const Args& args) -> Outcome {
    auto decoded = args.decode<RenameArgs>();
    if (!decoded) return std::unexpected(decoded.error());
    if (auto refused = too_long("meeting title", decoded->title, kMaxMeetingTitleChars))
      return std::unexpected(*refused);
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    m::MeetingFieldUpdate fields;
    fields.title = decoded->title;
    return answer((*guard)->update_meeting_fields(decoded->meeting_id, fields));
  });
  // The meeting's folder goes with its row: recordings and screenshots are the meeting's own.
  add_store_command<MeetingIdArgs>(table, "meeting_delete", [](MeetingsDb& db, const MeetingIdArgs& a) {
    auto deleted = db.delete_meeting(a.meeting_id);
    if (deleted) {
      if (auto removed = meeting::remove_meeting_folder(a.meeting_id); !removed)
        quorix_core::runtime::log::warn("quorix_app::commands::meeting",
                                        "meeting_delete: remove folder of {}: {}", a.meeting_id,
                                        removed.error());
    }
    return deleted;
  });
  // The front-end reports a failed upload here. A recording still on disk keeps its pending-upload
  // row: the upload is tried again at the next start rather than the recording being given up.
  table.add_sync("meeting_mark_failed", [](CommandContext&, const Args& args) -> Outcome {
    auto decoded = args.decode<MarkFailedArgs>();
    if (!decoded) return std::unexpected(decoded.error());
    if (auto r = record_failure(decoded->meeting_id, decoded->message, true); !r)
      return std::unexpected(r.error());
    return json_answer();
  });
  add_store_command<MeetingIdArgs>(
      table, "meeting_get_mindmap",
      [](MeetingsDb& db, const MeetingIdArgs& a) -> m::Result<std::optional<m::MindMap>> {
        auto found = db.get_meeting(a.meeting_id);
        if (!found) return std::unexpected(found.error());
        if (!*found) return std::optional<m::MindMap>();
        return (*found)->mindmap;
      });
  add_list_command<&MeetingsDb::list_segments>(table, "meeting_list_segments");
  add_list_command<&MeetingsDb::list_participants>(table, "meeting_list_participants");
  add_list_command<&MeetingsDb::list_action_items>(table, "meeting_list_action_items");
  add_list_command<&MeetingsDb::list_decisions>(table, "meeting_list_decisions");
  add_list_command<&MeetingsDb::list_chapters>(table, "meeting_list_chapters");
  add_list_command<&MeetingsDb::list_highlights>(table, "meeting_list_highlights");
  add_list_command<&MeetingsDb::list_chats>(table, "meeting_list_chats");
  add_store_command<HighlightArgs>(table, "meeting_add_highlight",
                                   [](MeetingsDb& db, const HighlightArgs& a) {
                                     const AddHighlightInput& in = a.input;
                                     // The span is stored as given; the image path is only a name the
                                     // front-end shows.
                                     return db.add_highlight(m::Highlight{.meeting_id = in.meeting_id,
                                                                          .start_ms = in.start_ms,
                                                                          .end_ms = in.end_ms,
                                                                          .text = in.text,
                                                                          .note = in.note,
                                                                          .kind = in.kind.value_or("flag"),
                                                                          .image_path = in.image_path});
                                   });
  add_store_command<IdArgs>(table, "meeting_delete_highlight",
                            [](MeetingsDb& db, const IdArgs& a) { return db.delete_highlight(a.id); });
  add_store_command<ToggleArgs>(table, "meeting_toggle_action_item", [](MeetingsDb& db, const ToggleArgs& a) {
    return db.toggle_action_item(a.id, a.completed);
  });
  add_store_command<RenameSpeakerArgs>(table, "meeting_rename_speaker",
                                       [](MeetingsDb& db, const RenameSpeakerArgs& a) {
                                         return db.rename_speaker(a.meeting_id, a.speaker_id, a.label);
                                       });
  table.add_sync("meeting_export_markdown", [](CommandContext&, const Args& args) -> Outcome {
    auto decoded = args.decode<MeetingIdArgs>();
    if (!decoded) return std::unexpected(decoded.error());
    auto text = export_markdown(decoded->meeting_id);
    if (!text) return std::unexpected(text.error());
    return json_answer(std::move(*text));
  });
  add_store_command<NoArgs>(table, "meeting_get_settings",
                            [](MeetingsDb& db, NoArgs) { return db.get_settings(); });
  add_store_command<SettingsArgs>(table, "meeting_save_settings", [](MeetingsDb& db, const SettingsArgs& a) {
    return db.save_settings(a.settings, quorix_core::config::now_unix_seconds());
  });
  add_store_command<NoArgs>(table, "meeting_list_templates",
                            [](MeetingsDb& db, NoArgs) { return db.list_templates(); });
  table.add_sync("meeting_save_template", [](CommandContext&, const Args& args) -> Outcome {
    auto decoded = args.decode<SaveTemplateArgs>();
    if (!decoded) return std::unexpected(decoded.error());
    SaveTemplateInput& in = decoded->input;
    m::MeetingTemplate tpl{.id = in.id ? *in.id : new_uuid(),
                           .name = std::move(in.name),
                           .icon = std::move(in.icon),
                           .system_prompt = std::move(in.system_prompt),
                           .user_prompt = std::move(in.user_prompt),
                           .builtin = false};
    auto guard = db();
    if (!guard) return std::unexpected(guard.error());
    if (auto r = (*guard)->upsert_template(tpl, quorix_core::config::now_unix_seconds()); !r)
      return std::unexpected(r.error().message());
    return json_answer(tpl.id);
  });
  add_store_command<SetTemplateArgs>(table, "meeting_set_template",
                                     [](MeetingsDb& db, const SetTemplateArgs& a) {
                                       return db.set_meeting_template(a.meeting_id, a.template_id);
                                     });
}

}  // namespace quorix_app::commands::meeting

namespace quorix_app::commands {

void register_meeting_commands(CommandTable& table) { meeting::register_commands(table); }

}  // namespace quorix_app::commands
