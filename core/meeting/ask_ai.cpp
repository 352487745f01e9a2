#include "core/meeting/ask_ai.hpp"

#include <algorithm>

#include "core/meeting/summarizer.hpp"
#include "core/text/utf8.hpp"

namespace quorix_core::meeting::ask_ai {

constexpr std::string_view kSystemPromptText =
    "你是会议助理。基于下面这段会议 transcript 回答用户问题。\n"
    "- 只用 transcript 内的事实，不编造\n"
    "- 答案简洁、引用具体说话人和时间戳\n"
    "- transcript 没提到就直接说\"未在会议中提及\"\n"
    "- 不要 markdown 标题，正常段落";
static_assert(kSystemPromptText.size() == 272);

const std::string_view kSystemPrompt = kSystemPromptText;

std::string cut_transcript(std::string transcript) {
  if (text::count_code_points(transcript) <= kTranscriptMaxChars) return transcript;
  std::string out(text::take_code_points(transcript, kHeadChars));
  out += kOmission;
  out += text::take_last_code_points(transcript, kTailChars);
  return out;
}

std::string user_message(std::span<const Segment> segments, std::span<const AiChatMessage> turns,
                         std::string_view question) {
  std::string out = "# Transcript\n";
  out += cut_transcript(render_transcript(segments));
  out += "\n\n# 历史对话\n";
  if (turns.empty()) {
    out += "（无）\n";
  } else {
    for (const AiChatMessage& turn : turns.first(std::min(turns.size(), kMaxTurns))) {
      out += "- ";
      out += turn.role == "user" ? "用户" : "助手";
      out += "：";
      out += turn.content;
      out += '\n';
    }
  }
  out += "\n# 当前问题\n";
  out += question;
  return out;
}

}  // namespace quorix_core::meeting::ask_ai
