#include "core/meeting/summarizer.hpp"

#include <fmt/format.h>

#include "core/serde/serde.hpp"

namespace quorix_core::meeting {

namespace {

void append_two_digits(std::string& out, std::int64_t value) {
  if (value < 10) out += '0';
  out += std::to_string(value);
}

}  // namespace

std::string render_transcript(std::span<const Segment> segments) {
  std::string out;
  for (const Segment& s : segments) {
    const std::int64_t hours = s.start_ms / 3'600'000;
    const std::int64_t minutes = (s.start_ms / 1000 % 3600) / 60;
    const std::int64_t seconds = s.start_ms / 1000 % 60;
    out += '[';
    if (s.start_ms >= 3'600'000) {
      append_two_digits(out, hours);
      out += ':';
    }
    append_two_digits(out, minutes);
    out += ':';
    append_two_digits(out, seconds);
    out += "] ";
    if (s.speaker_label) {
      out += *s.speaker_label;
    } else if (s.speaker_id) {
      out += 'S';
      out += *s.speaker_id;
    } else {
      out += '?';
    }
    out += ": ";
    out += s.text;
    out += '\n';
  }
  return out;
}

}  // namespace quorix_core::meeting

namespace quorix_core::meeting::summarizer {

constexpr std::string_view kNotesPromptText =
    "你是会议记录分析专家。任务：根据完整 transcript 输出结构化纪要。\n"
    "严格按 JSON 输出，**不要任何额外文字**：\n"
    "{\n"
    "\"tldr\": \"30-80 字摘要\",\n"
    "\"action_items\": [{\"text\":\"\",\"assignee\":\"\",\"due_date\":\"YYYY-MM-DD 或 空\",\"source_ts_ms\": "
    "0}],\n"
    "\"decisions\": [{\"text\":\"\",\"source_ts_ms\": 0}],\n"
    "\"chapters\": [{\"title\":\"章节简述\",\"start_ms\":0,\"end_ms\":0,\"summary\":\"\"}]\n"
    "}\n"
    "- tldr 包含双方达成的核心结论和需推进的事项\n"
    "- action_items 必须有明确动作动词；assignee 取 transcript 中提到的人名 / 角色；due_date 必须形如 "
    "YYYY-MM-DD\n"
    "- chapters 数量按内容自然分割，3-6 段；start_ms/end_ms 必须落在 transcript 时间戳之间";
static_assert(kNotesPromptText.size() == 695);

constexpr std::string_view kMindmapPromptText =
    "你是会议思维导图生成器。读完 transcript 后输出 Markdown 缩进列表（markmap 兼容）：\n"
    "# 会议主题\n"
    "- 分支1\n"
    "- 要点A\n"
    "- 要点B\n"
    "- 分支2\n"
    "\n"
    "规则：\n"
    "- 第一行必须是 `# 主题`（一级标题）\n"
    "- 之后所有节点用 `- ` 列表项，缩进 2 个空格表示一层下钻\n"
    "- 深度 2-3 层，每层不超过 6 个节点\n"
    "- 单节点文字不超过 16 个字\n"
    "- 不要 ``` 代码围栏、不要额外说明文字";
static_assert(kMindmapPromptText.size() == 439);

const std::string_view kNotesPrompt = kNotesPromptText;
const std::string_view kMindmapPrompt = kMindmapPromptText;

namespace {

constexpr std::string_view kFence = "```";

std::string_view strip_fence_opener(std::string_view text) {
  if (!text.starts_with(kFence)) return text;
  text.remove_prefix(kFence.size());
  if (text.starts_with("markdown")) {
    text.remove_prefix(8);
  } else if (text.starts_with("md")) {
    text.remove_prefix(2);
  }
  return text;
}

// Where the JSON text stands in an answer, without copying it: a notes answer may run to a
// megabyte.
std::optional<std::string_view> json_part(std::string_view answer) {
  const std::string_view t = text::trim(answer);
  if (t.starts_with(kFence)) {
    std::string_view body = t.substr(kFence.size());
    if (body.starts_with("json")) body.remove_prefix(4);
    if (const auto close = body.rfind(kFence); close != std::string_view::npos) {
      return text::trim(body.substr(0, close));
    }
  }
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
  return t.substr(open, close - open + 1);
}

}  // namespace

std::optional<std::string> extract_json(std::string_view answer) {
  if (const auto json = json_part(answer)) return std::string(*json);
  return std::nullopt;
}

std::string sanitize_mindmap_markdown(std::string_view answer) {
  std::string_view t = strip_fence_opener(text::trim(answer));
  while (t.starts_with('\n')) t.remove_prefix(1);
  while (t.ends_with(kFence)) t.remove_suffix(kFence.size());
  return std::string(text::trim(t));
}

std::string notes_system_prompt(const std::optional<MeetingTemplate>& tpl) {
  std::string prompt(kNotesPrompt);
  if (tpl) {
    const std::string_view own = text::trim(tpl->system_prompt);
    if (!own.empty()) {
      prompt += "\n\n";
      prompt += own;
    }
  }
  return prompt;
}

std::string notes_user_message(std::string_view transcript) {
  constexpr std::string_view kTemplate = "Transcript:\n{{transcript}}\n\n请输出 JSON。";
  constexpr std::string_view kMarker = "{{transcript}}";
  std::string message(kTemplate);
  message.replace(message.find(kMarker), kMarker.size(), transcript);
  return message;
}

std::string mindmap_user_message(std::string_view transcript) {
  std::string message = "Transcript:\n";
  message += transcript;
  message += "\n\n请输出 Markdown。";
  return message;
}

Result<MeetingSummary> summary_from_answer(std::string_view answer, std::string_view meeting_id) {
  const auto json = json_part(answer);
  if (!json) return std::unexpected(QuorixError::llm_failed(fmt::format("summary not JSON: {}", answer)));
  auto decoded = serde::from_json<SummaryResponse>(*json);
  if (!decoded) {
    return std::unexpected(QuorixError::llm_failed(
        fmt::format("parse summary json: {}, raw={}", decoded.error().message(), *json)));
  }
  SummaryResponse& r = *decoded;
  MeetingSummary out;
  out.tldr = std::move(r.tldr);
  out.action_items.reserve(r.action_items.size());
  out.decisions.reserve(r.decisions.size());
  out.chapters.reserve(r.chapters.size());
  const auto non_empty = [](std::optional<std::string>& v) {
    if (v && v->empty()) v.reset();
    return std::move(v);
  };
  for (ActionItemResp& a : r.action_items) {
    ActionItem item;
    item.meeting_id = std::string(meeting_id);
    item.text = std::move(a.text);
    item.assignee = non_empty(a.assignee);
    item.due_date = non_empty(a.due_date);
    item.source_ts_ms = a.source_ts_ms;
    out.action_items.push_back(std::move(item));
  }
  for (DecisionResp& d : r.decisions) {
    Decision decision;
    decision.meeting_id = std::string(meeting_id);
    decision.text = std::move(d.text);
    decision.source_ts_ms = d.source_ts_ms;
    out.decisions.push_back(std::move(decision));
  }
  std::int32_t idx = 0;
  for (ChapterResp& c : r.chapters) {
    Chapter chapter;
    chapter.meeting_id = std::string(meeting_id);
    chapter.idx = idx++;
    chapter.title = std::move(c.title);
    chapter.start_ms = c.start_ms;
    chapter.end_ms = c.end_ms;
    chapter.summary = std::move(c.summary);
    out.chapters.push_back(std::move(chapter));
  }
  return out;
}

Result<std::string> mindmap_from_answer(std::string_view answer) {
  std::string markdown = sanitize_mindmap_markdown(answer);
  if (markdown.empty()) {
    return std::unexpected(QuorixError::llm_failed(fmt::format("mindmap empty after sanitize: {}", answer)));
  }
  return markdown;
}

}  // namespace quorix_core::meeting::summarizer
