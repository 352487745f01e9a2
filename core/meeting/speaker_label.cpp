#include "core/meeting/speaker_label.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/serde/serde.hpp"

namespace quorix_core::meeting::speaker_label {

constexpr std::string_view kSpeakerPromptText =
    "你是会议说话人标注助手。任务：根据 transcript 内容，推测每个 speaker_id 对应的角色或人名。\n"
    "严格按 JSON 输出，**不要任何额外文字**：\n"
    "{ \"speakers\": [ { \"speaker_id\": \"1\", \"label\": \"项目经理\" }, { \"speaker_id\": \"2\", "
    "\"label\": "
    "\"客户\" } ] }\n"
    "\n"
    "规则：\n"
    "- label 优先用 transcript 中明确出现的姓名（如\"我是张涛\"\"小李你看\"）\n"
    "- 没有姓名时用职务/角色（如\"主持人\"\"客户\"\"工程师\"）\n"
    "- 仍然推不出就写\"发言人 N\"\n"
    "- 只输出 transcript 中实际出现的 speaker_id";
static_assert(kSpeakerPromptText.size() == 553);

const std::string_view kSpeakerPrompt = kSpeakerPromptText;

std::optional<std::string> extract_json(std::string_view answer) { return summarizer::extract_json(answer); }

std::vector<std::string> speaker_ids(std::span<const Segment> segments) {
  std::vector<std::string> ids;
  for (const Segment& s : segments)
    if (s.speaker_id) ids.push_back(*s.speaker_id);
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string user_message(std::span<const std::string> ids, std::string_view transcript) {
  return fmt::format("speaker_id 列表: [{}]\n\nTranscript:\n{}\n\n请输出 JSON。", fmt::join(ids, ", "),
                     transcript);
}

namespace {

// A text id as it is, an integer as its decimal text; anything else gives none.
std::optional<std::string> id_of(const nlohmann::json& element) {
  auto it = element.find("speaker_id");
  if (it == element.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number_unsigned()) return std::to_string(it->get<std::uint64_t>());
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

Result<SpeakerLabels> labels_from_answer(std::string_view answer) {
  auto json = extract_json(answer);
  if (!json)
    return std::unexpected(QuorixError::llm_failed(fmt::format("speaker_label not JSON: {}", answer)));
  auto parsed = serde::parse_json(*json);
  if (!parsed) return std::unexpected(QuorixError::llm_failed("parse speakers: " + parsed.error().message()));
  SpeakerLabels labels;
  if (!parsed->is_object()) return labels;
  auto speakers = parsed->find("speakers");
  if (speakers == parsed->end() || !speakers->is_array()) return labels;
  for (const nlohmann::json& element : *speakers) {
    if (!element.is_object()) continue;
    std::optional<std::string> id = id_of(element);
    auto label = element.find("label");
    if (!id || id->empty() || label == element.end() || !label->is_string()) continue;
    std::string text = label->get<std::string>();
    if (text.empty()) continue;
    labels.insert_or_assign(std::move(*id), std::move(text));
  }
  return labels;
}

}  // namespace quorix_core::meeting::speaker_label
