#pragma once
// The meeting commands and the one process-wide meeting store they share.
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/meeting/storage.hpp"
#include "core/serde/record.hpp"

namespace quorix_app::commands::meeting {

using quorix_core::meeting::MeetingsDb;

// The locked store: hold it for the whole of one store operation, never across a co_await.
class DbGuard {
 public:
  DbGuard(std::unique_lock<std::mutex> lock, MeetingsDb& db) : lock_(std::move(lock)), db_(&db) {}
  MeetingsDb& operator*() const { return *db_; }
  MeetingsDb* operator->() const { return db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  MeetingsDb* db_;
};

// The store, opened (and seeded) on first use at `config_dir()/meetings.db`. A store that
// cannot open gives "open meetings.db: " and the error; the next call tries again.
std::expected<DbGuard, std::string> db();
// Drops the open store; the next call of db() opens it again (from the current data folder).
void close_meetings_db();

// Records the error message, sets the meeting failed and forgets its pending upload.
std::expected<void, std::string> mark_failed(std::string_view meeting_id, std::string_view message);

// A fresh random (version 4) UUID for a new meeting or template.
std::string new_uuid();
// A store error as the answer of a command.
std::unexpected<std::string> failed(const quorix_core::errors::QuorixError& e);

// "1h05m", "12m07s" or "7s".
std::string format_duration(std::int64_t ms);

// The meeting as one Markdown document, from the store's current rows.
std::expected<std::string, std::string> export_markdown(std::string_view meeting_id);

// Command inputs.
struct MeetingIdArgs {
  std::string meeting_id{};
};
constexpr auto serde_record(quorix_core::serde::tag<MeetingIdArgs>) {
  return quorix_core::serde::record<MeetingIdArgs>(
      "MeetingIdArgs", quorix_core::serde::field("meetingId", &MeetingIdArgs::meeting_id));
}

template <typename T>
struct InputArgs {
  T input;
};
template <typename T>
constexpr auto serde_record(quorix_core::serde::tag<InputArgs<T>>) {
  return quorix_core::serde::record<InputArgs<T>>("InputArgs",
                                                  quorix_core::serde::field("input", &InputArgs<T>::input));
}

struct CreateMeetingInput {
  std::optional<std::string> title{};
  std::optional<std::string> template_id{};
  std::optional<std::string> language{};
  std::optional<std::string> audio_format{};
  std::optional<std::string> audio_local_path{};
};
constexpr auto serde_record(quorix_core::serde::tag<CreateMeetingInput>) {
  using quorix_core::serde::field;
  using I = CreateMeetingInput;
  return quorix_core::serde::record<I>("CreateMeetingInput", field("title", &I::title),
                                       field("template", &I::template_id), field("language", &I::language),
                                       field("audio_format", &I::audio_format),
                                       field("audio_local_path", &I::audio_local_path));
}

struct SaveTemplateInput {
  std::optional<std::string> id{};
  std::string name{};
  std::string icon{};
  std::string system_prompt{};
  std::string user_prompt{};
};
QUORIX_RECORD(SaveTemplateInput, id, name, icon, system_prompt, user_prompt)

struct AddHighlightInput {
  std::string meeting_id{};
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text{};
  std::optional<std::string> note{};
  std::optional<std::string> kind{};
  std::optional<std::string> image_path{};
};
QUORIX_RECORD(AddHighlightInput, meeting_id, start_ms, end_ms, text, note, kind, image_path)

}  // namespace quorix_app::commands::meeting
