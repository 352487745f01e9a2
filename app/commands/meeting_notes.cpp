// Meeting notes by language model: provider, pipeline, summary command, start-up resumption
// and ask-AI, with the two front-end commands' registration.
#include "app/commands/meeting_notes.hpp"

#include <chrono>
#include <cstdint>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/commands/meeting.hpp"
#include "app/commands/registry.hpp"
#include "app/framework/app_handle.hpp"
#include "app/framework/state.hpp"
#include "core/config/remote_service.hpp"
#include "core/text/utf8.hpp"
#include "core/meeting/ask_ai.hpp"
#include "core/meeting/speaker_label.hpp"
#include "core/meeting/summarizer.hpp"
#include "core/runtime/logging.hpp"
#include "core/runtime/timer.hpp"
#include "core/serde/serde.hpp"
#include "core/text/log_text.hpp"
#include "core/text/unicode.hpp"

namespace quorix_app::commands::meeting {

namespace {

namespace m = quorix_core::meeting;
namespace log = quorix_core::runtime::log;
using boost::asio::awaitable;
using Clock = std::chrono::steady_clock;
using VoidResult = std::expected<void, std::string>;

constexpr std::string_view kMeetingNotesLog = "quorix_app::commands::meeting";
// Model text quoted in an error never reaches a log line whole.
constexpr std::size_t kLogErrorMaxBytes = 200;

std::string for_log(std::string_view message) {
  return quorix_core::text::escape_for_log(message, kLogErrorMaxBytes);
}

std::int64_t cost_ms(Clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count();
}

void strip_suffixes(std::string_view& text, std::string_view suffix) {
  while (text.ends_with(suffix)) text.remove_suffix(suffix.size());
}

// The meeting's status and error message, both results ignored.
void record_outcome(std::string_view meeting_id, m::MeetingStatus status, std::string message) {
  auto store = db();
  if (!store) return;
  (void)(*store)->update_meeting_status(meeting_id, status);
  m::MeetingFieldUpdate fields;
  fields.error_message = std::move(message);
  (void)(*store)->update_meeting_fields(meeting_id, fields);
}

}  // namespace

std::string llm_relay_base(std::string_view base_url) {
  std::string_view text = base_url;
  strip_suffixes(text, "/");
  strip_suffixes(text, "/chat/completions");
  strip_suffixes(text, "/correction");
  strip_suffixes(text, "/v1/llm");
  strip_suffixes(text, "/");
  return std::string(text) + "/v1/llm";
}

std::expected<OpenAiCompatibleProvider, std::string> build_llm_provider(AppState& state) {
  auto lock = lock_or_recover(state.engine_mutex);
  if (!state.engine || !state.engine->remote_config())
    return std::unexpected("remote config 未就绪（请登录）");
  const auto& remote = *state.engine->remote_config();
  if (!remote.pemu_token || remote.pemu_token->token.empty())
    return std::unexpected("pemu_token 未就绪（请登录）");
  if (!remote.llm) {
    return std::unexpected("远端 LLM 未配置（后端 service_configs 缺 service_type='llm' 行）");
  }
  const auto& local = state.engine->config().llm;
  OpenAiCompatibleProvider provider;
  provider.base_url = llm_relay_base(remote.llm->base_url);
  provider.api_key = remote.pemu_token->token;
  provider.model = remote.llm->model.empty() ? "agent_llm" : remote.llm->model;
  provider.reasoning_effort = local.reasoning_effort;
  provider.temperature = local.temperature;
  provider.top_p = local.top_p;
  provider.max_tokens = local.max_output_tokens;
  provider.timeout_ms = kMeetingLlmTimeoutMs;
  log::info(kMeetingNotesLog, "[meeting/llm-call] agent_llm base_url={} model={} jwt_len={}",
            quorix_core::text::escape_for_log(provider.base_url),
            quorix_core::text::escape_for_log(provider.model), provider.api_key.size());
  return provider;
}

awaitable<VoidResult> run_summary_pipeline(const OpenAiCompatibleProvider& provider, std::string meeting_id,
                                           std::vector<m::Segment> segments,
                                           std::optional<m::MeetingTemplate> tpl, SummaryLimits limits) {
  const std::string& mid = meeting_id;

  // Speaker labels: best effort.
  const auto started = Clock::now();
  log::info(kMeetingNotesLog, "[meeting/summary] mid={} step=speaker_label start", mid);
  {
    auto step = m::speaker_label::label_speakers(provider, segments);
    auto limited = quorix_core::runtime::with_timeout(std::move(step), limits.speaker_label);
    auto labels = co_await std::move(limited);
    if (!labels) {
      log::warn(kMeetingNotesLog, "[meeting/summary] mid={} step=speaker_label timeout(50s) — skipped", mid);
    } else if (!*labels) {
      log::warn(kMeetingNotesLog, "[meeting/summary] mid={} step=speaker_label failed cost={}ms err={}", mid,
                cost_ms(started), for_log(labels->error().message()));
    } else {
      log::info(kMeetingNotesLog, "[meeting/summary] mid={} step=speaker_label ok cost={}ms labels={}", mid,
                cost_ms(started), (*labels)->size());
      if (auto store = db()) {
        for (const auto& [speaker_id, label] : **labels)
          (void)(*store)->rename_speaker(mid, speaker_id, label);
      }
    }
  }

  // Structured notes: their failure fails the run.
  {
    const auto step_start = Clock::now();
    log::info(kMeetingNotesLog, "[meeting/summary] mid={} step=summarize start", mid);
    auto step = m::summarizer::summarize(provider, segments, tpl);
    auto limited = quorix_core::runtime::with_timeout(std::move(step), limits.summarize);
    auto summary = co_await std::move(limited);
    if (!summary) co_return std::unexpected(std::string("summarize timeout(60s)"));
    if (!*summary) co_return std::unexpected((*summary).error().message());
    const m::MeetingSummary& notes = **summary;
    log::info(kMeetingNotesLog,
              "[meeting/summary] mid={} step=summarize ok cost={}ms tldr_len={} actions={} decisions={} "
              "chapters={}",
              mid, cost_ms(step_start), notes.tldr.size(), notes.action_items.size(), notes.decisions.size(),
              notes.chapters.size());
    auto store = db();
    if (!store) co_return std::unexpected(store.error());
    if (auto r = (*store)->replace_action_items(mid, notes.action_items); !r)
      co_return std::unexpected(r.error().message());
    if (auto r = (*store)->replace_decisions(mid, notes.decisions); !r)
      co_return std::unexpected(r.error().message());
    if (auto r = (*store)->replace_chapters(mid, notes.chapters); !r)
      co_return std::unexpected(r.error().message());
    m::MeetingFieldUpdate fields;
    fields.tldr = notes.tldr;
    if (auto r = (*store)->update_meeting_fields(mid, fields); !r)
      co_return std::unexpected(r.error().message());
  }

  // Mind map: best effort.
  {
    const auto step_start = Clock::now();
    log::info(kMeetingNotesLog, "[meeting/summary] mid={} step=mindmap start", mid);
    auto step = m::summarizer::generate_mindmap(provider, segments);
    auto limited = quorix_core::runtime::with_timeout(std::move(step), limits.mindmap);
    auto markdown = co_await std::move(limited);
    if (!markdown) {
      log::warn(kMeetingNotesLog, "[meeting/summary] mid={} step=mindmap timeout(60s) — skipped", mid);
    } else if (!*markdown) {
      log::warn(kMeetingNotesLog, "[meeting/summary] mid={} step=mindmap failed cost={}ms err={}", mid,
                cost_ms(step_start), for_log(markdown->error().message()));
    } else {
      log::info(kMeetingNotesLog, "[meeting/summary] mid={} step=mindmap ok cost={}ms md_len={}", mid,
                cost_ms(step_start), (*markdown)->size());
      const std::string json = quorix_core::serde::to_json(m::MindMap{**markdown}, -1);
      if (auto store = db()) (void)(*store)->set_mindmap(mid, json);
    }
  }
  co_return VoidResult{};
}

awaitable<VoidResult> meeting_run_summary(const AppHandle* app, AppState& state, std::string meeting_id,
                                          SummaryLimits limits) {
  auto provider = build_llm_provider(state);
  if (!provider) co_return std::unexpected(provider.error());

  std::vector<m::Segment> segments;
  std::optional<m::MeetingTemplate> tpl;
  {
    auto store = db();
    if (!store) co_return std::unexpected(store.error());
    auto segs = (*store)->list_segments(meeting_id);
    if (!segs) co_return std::unexpected(segs.error().message());
    auto found = (*store)->get_meeting(meeting_id);
    if (!found) co_return std::unexpected(found.error().message());
    auto templates = (*store)->list_templates();
    if (!templates) co_return std::unexpected(templates.error().message());
    if (!*found) co_return std::unexpected(std::string("meeting not found"));
    segments = std::move(*segs);
    for (auto& t : *templates) {
      if (t.id == (*found)->template_id) {
        tpl = std::move(t);
        break;
      }
    }
  }

  if (segments.empty()) {
    auto store = db();
    if (!store) co_return std::unexpected(store.error());
    if (auto r = (*store)->update_meeting_status(meeting_id, m::MeetingStatus::Ready); !r)
      co_return std::unexpected(r.error().message());
    m::MeetingFieldUpdate fields;
    fields.error_message = std::string();
    (void)(*store)->update_meeting_fields(meeting_id, fields);
    co_return VoidResult{};
  }
  {
    auto store = db();
    if (!store) co_return std::unexpected(store.error());
    if (auto r = (*store)->update_meeting_status(meeting_id, m::MeetingStatus::Summarizing); !r)
      co_return std::unexpected(r.error().message());
    m::MeetingFieldUpdate fields;
    fields.error_message = std::string();
    (void)(*store)->update_meeting_fields(meeting_id, fields);
  }

  log::info(kMeetingNotesLog, "[meeting/summary] mid={} pipeline start segs={} tpl={}", meeting_id,
            segments.size(),
            tpl ? "Some(" + quorix_core::text::debug_quoted(tpl->id) + ")" : std::string("None"));
  const auto started = Clock::now();
  auto pipeline = run_summary_pipeline(*provider, meeting_id, std::move(segments), std::move(tpl), limits);
  auto limited = quorix_core::runtime::with_timeout(std::move(pipeline), limits.run);
  auto finished = co_await std::move(limited);
  VoidResult outcome = finished ? std::move(*finished)
                                : VoidResult(std::unexpect, std::string("summary pipeline timeout(180s)"));
  log::info(kMeetingNotesLog, "[meeting/summary] mid={} pipeline done cost={}ms ok={}", meeting_id,
            cost_ms(started), outcome.has_value());

  if (!outcome) {
    log::error(kMeetingNotesLog, "[meeting/summary] failed mid={}: {}", meeting_id, for_log(outcome.error()));
    record_outcome(meeting_id, m::MeetingStatus::Failed, outcome.error());
    co_return outcome;
  }

  std::optional<m::Meeting> meeting;
  {
    auto store = db();
    if (!store) co_return std::unexpected(store.error());
    if (auto r = (*store)->update_meeting_status(meeting_id, m::MeetingStatus::Ready); !r)
      co_return std::unexpected(r.error().message());
  }
  {
    auto store = db();
    if (store) {
      if (auto found = (*store)->get_meeting(meeting_id)) meeting = std::move(*found);
    }
  }
  if (meeting && app) {
    nlohmann::ordered_json payload;
    payload["meeting_id"] = meeting->id;
    payload["title"] = meeting->title;
    payload["duration_ms"] = meeting->duration_ms;
    payload["tldr"] = meeting->summary ? meeting->summary->tldr : std::string();
    app->emit_event("meeting:ready", payload);
  }
  co_return VoidResult{};
}

awaitable<void> recover_stuck_meetings(const AppHandle& app, SummaryLimits limits) {
  std::vector<std::string> ids;
  {
    const std::string statuses[] = {std::string(m::status_text(m::MeetingStatus::Summarizing))};
    auto store = db();
    if (!store) {
      log::warn(kMeetingNotesLog, "[meeting/recover] meetings store not available: {}", store.error());
      co_return;
    }
    auto listed = (*store)->list_meeting_ids_by_status(statuses);
    if (!listed) {
      log::warn(kMeetingNotesLog, "[meeting/recover] listing stuck meetings failed: {}",
                listed.error().message());
      co_return;
    }
    ids = std::move(*listed);
  }
  if (ids.empty()) co_return;
  log::info(kMeetingNotesLog, "[meeting/recover] scanning {} stuck meeting(s)", ids.size());
  if (!app.state) co_return;
  AppState& state = *app.state;
  const bool provider_ready = build_llm_provider(state).has_value();

  for (const std::string& id : ids) {
    bool has_segments = false;
    bool has_summary = false;
    {
      auto store = db();
      if (!store) continue;
      if (auto segs = (*store)->list_segments(id)) has_segments = !segs->empty();
      if (auto found = (*store)->get_meeting(id); found && *found && (*found)->summary) {
        has_summary = !quorix_core::text::is_blank((*found)->summary->tldr);
      }
    }
    if (!has_segments) continue;
    if (has_summary) {
      if (auto store = db()) (void)(*store)->update_meeting_status(id, m::MeetingStatus::Ready);
      log::info(kMeetingNotesLog, "[meeting/recover] {} → ready (summary already persisted)", id);
    } else if (provider_ready) {
      log::info(kMeetingNotesLog, "[meeting/recover] {} → re-run summary", id);
      auto run = meeting_run_summary(&app, state, id, limits);
      auto result = co_await std::move(run);
      if (!result)
        log::warn(kMeetingNotesLog, "[meeting/recover] {} re-run summary failed: {}", id,
                  for_log(result.error()));
    } else {
      log::info(kMeetingNotesLog, "[meeting/recover] {} skipped (no summary, provider not ready)", id);
    }
  }
}

awaitable<std::expected<std::string, std::string>> meeting_ask_ai(AppState& state, std::string meeting_id,
                                                                  std::string question) {
  auto provider = build_llm_provider(state);
  if (!provider) co_return std::unexpected(provider.error());

  std::vector<m::Segment> segments;
  std::vector<m::AiChatMessage> turns;
  {
    auto store = db();
    if (!store) co_return std::unexpected(store.error());
    auto segs = (*store)->list_segments(meeting_id);
    if (!segs) co_return std::unexpected(segs.error().message());
    auto chats = (*store)->list_chats(meeting_id);
    if (!chats) co_return std::unexpected(chats.error().message());
    segments = std::move(*segs);
    turns = std::move(*chats);
  }
  {
    const std::int64_t asked_at = quorix_core::config::now_unix_seconds();
    if (auto store = db()) (void)(*store)->append_chat(meeting_id, "user", question, asked_at);
  }

  auto call = m::ask_ai::ask(*provider, segments, turns, question);
  auto answer = co_await std::move(call);
  if (!answer) co_return std::unexpected(answer.error().message());

  {
    const std::int64_t answered_at = quorix_core::config::now_unix_seconds();
    if (auto store = db()) (void)(*store)->append_chat(meeting_id, "assistant", *answer, answered_at);
  }
  co_return std::move(*answer);
}

namespace {

awaitable<Outcome> ask_ai_command(CommandContext& ctx, Payload payload) {
  Args args("meeting_ask_ai", payload);
  auto meeting_id = args.get<std::string>("meetingId");
  if (!meeting_id) co_return std::unexpected(meeting_id.error());
  auto question = args.get<std::string>("question");
  if (!question) co_return std::unexpected(question.error());
  auto run = meeting_ask_ai(*ctx.state, std::move(*meeting_id), std::move(*question));
  auto answer = co_await std::move(run);
  if (!answer) co_return std::unexpected(answer.error());
  co_return json_answer(std::move(*answer));
}

awaitable<Outcome> run_summary_command(CommandContext& ctx, Payload payload) {
  Args args("meeting_run_summary", payload);
  auto meeting_id = args.get<std::string>("meetingId");
  if (!meeting_id) co_return std::unexpected(meeting_id.error());
  auto run = meeting_run_summary(ctx.app, *ctx.state, std::move(*meeting_id));
  auto result = co_await std::move(run);
  if (!result) co_return std::unexpected(result.error());
  co_return json_answer();
}

}  // namespace

}  // namespace quorix_app::commands::meeting

namespace quorix_app::commands {

void register_meeting_notes_commands(CommandTable& table) {
  table.add_async("meeting_ask_ai", meeting::ask_ai_command);
  table.add_async("meeting_run_summary", meeting::run_summary_command);
}

}  // namespace quorix_app::commands
