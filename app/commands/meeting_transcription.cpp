// meeting_run_asr: submit the uploaded recording, wait for the task, store the transcript.
#include "app/commands/meeting_transcription.hpp"

#include <mutex>

#include "app/commands/meeting.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/state.hpp"
#include "core/meeting/file_asr.hpp"
#include "core/runtime/logging.hpp"
#include "core/sqlite/transaction.hpp"

namespace quorix_app::commands::meeting {

namespace {

namespace m = quorix_core::meeting;
using quorix_core::serde::field;
using quorix_core::serde::record;
using quorix_core::serde::tag;

constexpr std::string_view kLog = "quorix_app::commands::meeting";

struct RunAsrInput {
  std::string meeting_id{};
  std::string audio_url{};
};
QUORIX_RECORD(RunAsrInput, meeting_id, audio_url)

struct RunAsrArgs {
  RunAsrInput input;
};
constexpr auto serde_record(tag<RunAsrArgs>) {
  return record<RunAsrArgs>("RunAsrArgs", field("input", &RunAsrArgs::input));
}

std::mutex waits_mutex;
AsrWaits waits{};

AsrWaits current_waits() {
  std::lock_guard lock(waits_mutex);
  return waits;
}

struct ServiceSettings {
  std::string provider;
  std::string base_url;
  std::string jwt;
};

std::expected<ServiceSettings, std::string> resolve_settings(AppState* state) {
  auto lock = lock_or_recover(state->engine_mutex);
  if (!state->engine || !state->engine->remote_config())
    return std::unexpected(std::string("remote config not loaded (login required)"));
  const auto& remote = *state->engine->remote_config();
  ServiceSettings s;
  if (remote.file_asr) {
    s.provider = remote.file_asr->provider;
    s.base_url = remote.file_asr->base_url;
  }
  if (remote.pemu_token) s.jwt = remote.pemu_token->token;
  quorix_core::runtime::log::info(
      kLog, "[meeting/file_asr-resolve] file_asr_some={} provider={} base_url={} jwt_len={}",
      remote.file_asr.has_value(), s.provider, s.base_url, s.jwt.size());
  return s;
}

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// The outcome of a finished task that is not a transcript: the meeting is marked failed.
std::unexpected<std::string> fail_meeting(const std::string& meeting_id, std::string stored,
                                          std::string answer) {
  (void)mark_failed(meeting_id, stored);
  return std::unexpected(std::move(answer));
}

// Stores the transcript in one transaction: on a failure the old transcript stays whole.
std::expected<void, std::string> store_transcript(const std::string& meeting_id, const m::task::Done& done) {
  auto rows = m::utterances_to_segments(meeting_id, done.utterances);
  for (auto& s : rows.segments)
    if (s.speaker_id) s.speaker_label = "发言人 " + *s.speaker_id;
  m::MeetingFieldUpdate fields;
  fields.duration_ms = done.duration_ms;
  fields.raw_asr_json = m::utterances_to_json(done.utterances);

  auto guard = db();
  if (!guard) return std::unexpected(guard.error());
  MeetingsDb& store = **guard;
  auto tx = quorix_core::sqlite::Transaction::begin(store.connection());
  if (!tx) return std::unexpected("database error: tx: " + tx.error().message);
  if (auto r = store.replace_segments(meeting_id, rows.segments); !r)
    return std::unexpected(r.error().message());
  if (auto r = store.replace_participants(meeting_id, rows.participants); !r)
    return std::unexpected(r.error().message());
  if (auto r = store.update_meeting_fields(meeting_id, fields); !r)
    return std::unexpected(r.error().message());
  if (auto r = store.update_meeting_status(meeting_id, m::MeetingStatus::AsrDone); !r)
    return std::unexpected(r.error().message());
  if (auto r = tx->commit(); !r) return std::unexpected("database error: commit: " + r.error().message);
  return {};
}

boost::asio::awaitable<Outcome> run_asr(CommandContext& ctx, Payload payload) {
  Args args("meeting_run_asr", payload);
  auto decoded = args.decode<RunAsrArgs>();
  if (!decoded) co_return std::unexpected(decoded.error());
  const RunAsrInput in = std::move(decoded->input);

  if (!ctx.state) co_return std::unexpected(std::string("remote config not loaded (login required)"));
  auto settings = resolve_settings(ctx.state);
  if (!settings) co_return std::unexpected(settings.error());
  if (settings->base_url.empty())
    co_return std::unexpected(std::string(
        "file_asr provider 未配置 — 等 admin 在后端 service_configs 表为当前 region (cn/global/test) 加 "
        "service_type='file_asr' 行"));
  if (settings->jwt.empty()) co_return std::unexpected(std::string("pemu_token 未就绪（请登录）"));
  quorix_core::runtime::log::info(kLog, "[meeting/file_asr-call] meeting={} → {}/v1/asr/file", in.meeting_id,
                                  without_trailing_slashes(settings->base_url));

  m::Meeting meeting;
  {
    auto guard = db();
    if (!guard) co_return std::unexpected(guard.error());
    auto found = (*guard)->get_meeting(in.meeting_id);
    if (!found) co_return std::unexpected(found.error().message());
    if (!*found) co_return std::unexpected(std::string("meeting not found"));
    meeting = std::move(**found);
  }

  auto client =
      m::MeetingFileAsrClient::create({.base_url = settings->base_url, .jwt = std::move(settings->jwt)});
  if (!client) co_return std::unexpected(client.error());

  m::SubmitRequest request;
  request.meeting_id = in.meeting_id;
  request.audio_url = in.audio_url;
  request.audio_format = meeting.audio_format;
  if (meeting.language != "auto") request.language = meeting.language;

  auto submitting = client->submit(std::move(request));
  auto task_id = co_await std::move(submitting);
  if (!task_id) co_return std::unexpected(task_id.error().message());

  {
    auto guard = db();
    if (!guard) co_return std::unexpected(guard.error());
    m::MeetingFieldUpdate fields;
    fields.asr_task_id = *task_id;
    if (auto r = (*guard)->update_meeting_fields(in.meeting_id, fields); !r)
      co_return std::unexpected(r.error().message());
    if (auto r = (*guard)->update_meeting_status(in.meeting_id, m::MeetingStatus::AsrSubmitted); !r)
      co_return std::unexpected(r.error().message());
  }

  const AsrWaits w = current_waits();
  auto polling = client->poll_until_done(*task_id, w.first_wait, w.interval, w.longest_wait);
  auto status = co_await std::move(polling);
  if (!status) {
    const std::string message = status.error().message();
    co_return fail_meeting(in.meeting_id, message, message);
  }
  if (std::holds_alternative<m::task::Silent>(*status))
    co_return fail_meeting(in.meeting_id, "音频静音，未识别到任何语音", "音频静音");
  if (const auto* f = std::get_if<m::task::Failed>(&*status)) {
    const std::string message = "云端 ASR 失败 code=" + f->code + " msg=" + f->message;
    co_return fail_meeting(in.meeting_id, message, message);
  }
  const auto& done = std::get<m::task::Done>(*status);
  if (auto stored = store_transcript(in.meeting_id, done); !stored) co_return std::unexpected(stored.error());
  co_return json_answer(done.text);
}

}  // namespace

void set_asr_waits(AsrWaits w) {
  std::lock_guard lock(waits_mutex);
  waits = w;
}

}  // namespace quorix_app::commands::meeting

namespace quorix_app::commands {

void register_meeting_transcription_commands(CommandTable& table) {
  table.add_async("meeting_run_asr", meeting::run_asr);
}

}  // namespace quorix_app::commands
