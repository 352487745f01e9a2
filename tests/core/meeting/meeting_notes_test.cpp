// The text handling around the meeting language-model steps, and the steps themselves against
// a loopback chat-completions server.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/llm/openai_provider.hpp"
#include "core/meeting/ask_ai.hpp"
#include "core/meeting/speaker_label.hpp"
#include "core/meeting/summarizer.hpp"
#include "core/runtime/runtime.hpp"
#include "tests/support/fake_chat_server.hpp"

namespace quorix_test {
namespace {

namespace m = quorix_core::meeting;
namespace sum = quorix_core::meeting::summarizer;
namespace spk = quorix_core::meeting::speaker_label;
namespace ask = quorix_core::meeting::ask_ai;
using quorix_core::errors::QuorixError;

m::Segment seg(std::int64_t start_ms, std::optional<std::string> speaker_id, std::optional<std::string> label,
               std::string text) {
  m::Segment s;
  s.meeting_id = "m1";
  s.start_ms = start_ms;
  s.speaker_id = std::move(speaker_id);
  s.speaker_label = std::move(label);
  s.text = std::move(text);
  return s;
}

TEST(ExtractJson, CutsTheObjectOutOfFencesAndProse) {
  struct Case {
    std::string answer;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  \n```\n{\"a\":1}\n```\n", "{\"a\":1}"},
      // No closing fence: from the first "{" to the last "}" of the whole answer.
      {"```json\n{\"a\":{\"b\":2}} tail", "{\"a\":{\"b\":2}}"},
      {"Here it is: {\"a\":1} and that is all.", "{\"a\":1}"},
      {"no object here", std::nullopt},
      {"} backwards {", std::nullopt},
      {"``````", ""},
      // A capitalised label is not the json label: it stays in the body.
      {"```JSON\n{}\n```", "JSON\n{}"},
      // The body runs to the last fence, not the first.
      {"```json\n{\"c\":\"```\"}\n```", "{\"c\":\"```\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(sum::extract_json(c.answer), c.expected);
    EXPECT_EQ(spk::extract_json(c.answer), c.expected);
  }
}

TEST(RenderTranscript, WritesTimeSpeakerAndTextPerLine) {
  struct Case {
    m::Segment segment;
    std::string line;
  };
  const std::vector<Case> cases = {
      {seg(0, "1", std::nullopt, "hi"), "[00:00] S1: hi\n"},
      {seg(59'999, "2", std::nullopt, "a"), "[00:59] S2: a\n"},
      {seg(65'000, std::nullopt, "Ann", "b"), "[01:05] Ann: b\n"},
      {seg(3'600'000, "1", std::nullopt, "c"), "[01:00:00] S1: c\n"},
      {seg(3'725'000, "1", std::nullopt, "d"), "[01:02:05] S1: d\n"},
      {seg(360'000'000, "1", std::nullopt, "e"), "[100:00:00] S1: e\n"},
      {seg(1000, std::nullopt, std::nullopt, "f"), "[00:01] ?: f\n"},
      // An empty label is still the label.
      {seg(1000, "3", "", "g"), "[00:01] : g\n"},
      {seg(1000, "3", std::nullopt, "two\nlines"), "[00:01] S3: two\nlines\n"},
  };
  std::vector<m::Segment> all;
  std::string joined;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(m::render_transcript(std::vector{c.segment}), c.line);
    all.push_back(c.segment);
    joined += c.line;
  }
  EXPECT_EQ(m::render_transcript(all), joined);
  EXPECT_EQ(m::render_transcript({}), "");
}

TEST(SanitizeMindmap, RemovesTheFenceAndWhiteSpace) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"```markdown\n# Topic\n```", "# Topic"},
      {"```md\n# Topic\n- a\n```", "# Topic\n- a"},
      {"```\n\n# Topic\n```", "# Topic"},
      {"  # Topic\n- a  \n", "# Topic\n- a"},
      {"# Topic``````", "# Topic"},
      {"# Topic````", "# Topic`"},
      {"```markdown\n# T\n```\nafterword", "# T\n```\nafterword"},
      {"```markdown\n```", ""},
  };
  for (const auto& [answer, expected] : cases) {
    SCOPED_TRACE(answer);
    EXPECT_EQ(sum::sanitize_mindmap_markdown(answer), expected);
  }
}

TEST(SummaryAnswer, DecodesStrictlyIntoStoredRecords) {
  auto full = sum::summary_from_answer(
      "```json\n{\"tldr\":\"t\",\"extra\":1,"
      "\"action_items\":[{\"text\":\"do\",\"assignee\":\"\",\"due_date\":\"2026-01-02\",\"source_ts_ms\":5},"
      "{\"text\":\"\",\"assignee\":null}],"
      "\"decisions\":[{\"text\":\"d\",\"source_ts_ms\":null}],"
      "\"chapters\":[{\"title\":\"a\",\"end_ms\":9},{\"title\":\"b\",\"start_ms\":10,\"summary\":\"s\"}]}\n``"
      "`",
      "m1");
  ASSERT_TRUE(full) << full.error().message();
  EXPECT_EQ(full->tldr, "t");
  ASSERT_EQ(full->action_items.size(), 2u);
  EXPECT_EQ(full->action_items[0].meeting_id, "m1");
  EXPECT_EQ(full->action_items[0].text, "do");
  EXPECT_EQ(full->action_items[0].assignee, std::nullopt);  // empty becomes absent
  EXPECT_EQ(full->action_items[0].due_date, "2026-01-02");
  EXPECT_EQ(full->action_items[0].source_ts_ms, 5);
  EXPECT_FALSE(full->action_items[0].completed);
  EXPECT_EQ(full->action_items[1].text, "");
  ASSERT_EQ(full->decisions.size(), 1u);
  EXPECT_EQ(full->decisions[0].source_ts_ms, std::nullopt);
  ASSERT_EQ(full->chapters.size(), 2u);
  EXPECT_EQ(full->chapters[0].idx, 0);
  EXPECT_EQ(full->chapters[0].start_ms, 0);
  EXPECT_EQ(full->chapters[0].end_ms, 9);
  EXPECT_EQ(full->chapters[1].idx, 1);
  EXPECT_EQ(full->chapters[1].summary, "s");

  auto only_tldr = sum::summary_from_answer("{\"tldr\":\"x\"}", "m1");
  ASSERT_TRUE(only_tldr);
  EXPECT_TRUE(only_tldr->action_items.empty() && only_tldr->decisions.empty() && only_tldr->chapters.empty());

  // Each of these fails the whole answer, with the reader's text and the JSON cut out.
  struct Bad {
    std::string answer;
    std::string message_part;
  };
  const std::vector<Bad> bad = {
      {"{\"action_items\":[{\"assignee\":\"a\"}]}", "missing field `text`"},
      {"{\"decisions\":[{}]}", "missing field `text`"},
      {"{\"chapters\":[{\"start_ms\":1}]}", "missing field `title`"},
      {"{\"tldr\":\"a\",\"tldr\":\"b\"}", "duplicate field `tldr`"},
      {"{\"tldr\":null}", "invalid type"},
      {"{\"chapters\":[{\"title\":\"a\",\"start_ms\":1200.0}]}", "1200"},
      {"{\"action_items\":{}}", ""},
      {"{\"tldr\": }", ""},
      {"{\n\"tldr\":\"a\",\n\"chapters\":[{\"title\":1}]}", "expected a string at line 3 column 22"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.answer);
    auto r = sum::summary_from_answer(b.answer, "m1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), QuorixError::Kind::LlmFailed);
    const std::string message = r.error().message();
    EXPECT_TRUE(message.starts_with("LLM correction failed: parse summary json: ")) << message;
    EXPECT_NE(message.find(b.message_part), std::string::npos) << message;
    EXPECT_TRUE(message.ends_with(", raw=" + *sum::extract_json(b.answer))) << message;
  }
  auto prose = sum::summary_from_answer("sorry, no notes", "m1");
  ASSERT_FALSE(prose);
  EXPECT_EQ(prose.error().message(), "LLM correction failed: summary not JSON: sorry, no notes");
}

TEST(SpeakerAnswer, KeepsUsableIdsAndLabels) {
  auto labels = spk::labels_from_answer(
      "```json\n{\"speakers\":[{\"speaker_id\":\"1\",\"label\":\"PM\"},{\"speaker_id\":3,\"label\":\"Dev\"},"
      "{\"speaker_id\":-4,\"label\":\"Neg\"},{\"speaker_id\":3.5,\"label\":\"Half\"},"
      "{\"speaker_id\":\"5\",\"label\":\"\"},{\"speaker_id\":\"\",\"label\":\"NoId\"},"
      "{\"speaker_id\":\"6\",\"label\":7},{\"label\":\"Missing\"},\"junk\","
      "{\"speaker_id\":\"1\",\"label\":\" Lead \"}]}\n```");
  ASSERT_TRUE(labels) << labels.error().message();
  const spk::SpeakerLabels expected = {{"1", " Lead "}, {"3", "Dev"}, {"-4", "Neg"}};
  EXPECT_EQ(*labels, expected);

  // No usable list is an empty map, not an error.
  for (const char* empty : {"{}", "{\"speakers\":{}}", "{\"speakers\":null}"}) {
    auto r = spk::labels_from_answer(std::string("x ") + empty + " y");
    ASSERT_TRUE(r) << empty;
    EXPECT_TRUE(r->empty()) << empty;
  }
  auto not_json = spk::labels_from_answer("[1]");
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().message(), "LLM correction failed: speaker_label not JSON: [1]");
  auto broken = spk::labels_from_answer("{\"speakers\": [}");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message().starts_with("LLM correction failed: parse speakers: "))
      << broken.error().message();
}

TEST(AskAiMessage, AssemblesTranscriptHistoryAndQuestion) {
  EXPECT_EQ(ask::user_message({}, {}, "Q?"), "# Transcript\n\n\n# 历史对话\n（无）\n\n# 当前问题\nQ?");

  std::vector<m::AiChatMessage> turns;
  for (int i = 0; i < 12; ++i) {
    m::AiChatMessage t;
    t.role = i % 2 == 0 ? "user" : (i == 3 ? "system" : "assistant");
    t.content = "turn" + std::to_string(i);
    turns.push_back(t);
  }
  const std::vector<m::Segment> segs = {seg(0, "1", std::nullopt, "hello")};
  const std::string message = ask::user_message(segs, turns, " raw question \n");
  std::string expected = "# Transcript\n[00:00] S1: hello\n\n\n# 历史对话\n";
  for (int i = 0; i < 10; ++i)
    expected += std::string("- ") + (i % 2 == 0 ? "用户" : "助手") + "：turn" + std::to_string(i) + "\n";
  expected += "\n# 当前问题\n raw question \n";
  EXPECT_EQ(message, expected);
}

TEST(AskAiMessage, CutsLongTranscriptsAroundAnOmissionMark) {
  // Three-byte characters, so a cut by bytes instead of characters shows.
  const auto cjk = [](std::size_t n, std::string_view ch = "字") {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += ch;
    return s;
  };
  const std::string at_limit = cjk(20'000);
  EXPECT_EQ(ask::cut_transcript(at_limit), at_limit);
  const std::string over = cjk(12'000, "头") + cjk(1) + cjk(8'000, "尾");
  EXPECT_EQ(ask::cut_transcript(over), cjk(12'000, "头") + "\n…（中间省略）…\n" + cjk(8'000, "尾"));
}

// The steps against a loopback chat-completions server through the real provider.
class MeetingStepsTest : public ::testing::Test {
 protected:
  quorix_core::llm::OpenAiCompatibleProvider provider() {
    quorix_core::llm::OpenAiCompatibleProvider p;
    p.base_url = chat_.host() + "/v1/llm";
    p.api_key = "jwt";
    p.model = "agent_llm";
    p.timeout_ms = 20'000;
    return p;
  }
  template <typename T>
  T run(boost::asio::awaitable<T> op) {
    return runtime_.block_on(std::move(op));
  }

  quorix_core::runtime::Runtime runtime_{"steps", 1};
  FakeChatServer chat_;
};

TEST_F(MeetingStepsTest, SpeakerStepSendsSortedIdsAndTheTranscript) {
  const std::vector<m::Segment> segs = {seg(0, "2", std::nullopt, "a"), seg(1000, "10", std::nullopt, "b"),
                                        seg(2000, "2", std::nullopt, "c")};
  chat_.answer(std::string(spk::kSpeakerPrompt),
               "{\"speakers\":[{\"speaker_id\":\"10\",\"label\":\"Host\"}]}");
  auto p = provider();
  auto labels = run(spk::label_speakers(p, segs));
  ASSERT_TRUE(labels) << labels.error().message();
  EXPECT_EQ(*labels, (spk::SpeakerLabels{{"10", "Host"}}));
  auto sent = chat_.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].system, spk::kSpeakerPrompt);
  EXPECT_EQ(sent[0].user,
            "speaker_id 列表: [10, 2]\n\nTranscript:\n[00:00] S2: a\n[00:01] S10: b\n[00:02] S2: "
            "c\n\n\n请输出 JSON。");
  EXPECT_EQ(sent[0].authorization, "Bearer jwt");
  EXPECT_EQ(sent[0].body["model"], "agent_llm");

  // No speaker ids: no call.
  const std::vector<m::Segment> without_ids = {seg(0, std::nullopt, std::nullopt, "x")};
  auto none = run(spk::label_speakers(p, without_ids));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(chat_.exchanges().size(), 1u);
}

TEST_F(MeetingStepsTest, NotesAndMindMapStepsAskWithTheirPromptsOrSkipABlankTranscript) {
  m::MeetingTemplate tpl;
  tpl.system_prompt = "  focus on risks \n";
  chat_.answer(std::string(sum::kNotesPrompt), "{\"tldr\":\"ok\"}");
  chat_.answer(std::string(sum::kMindmapPrompt), "```markdown\n# Map\n```");
  const std::vector<m::Segment> segs = {seg(0, "1", std::nullopt, "hello")};
  auto p = provider();

  auto notes = run(sum::summarize(p, segs, tpl));
  ASSERT_TRUE(notes) << notes.error().message();
  EXPECT_EQ(notes->tldr, "ok");
  auto map = run(sum::generate_mindmap(p, segs));
  ASSERT_TRUE(map) << map.error().message();
  EXPECT_EQ(*map, "# Map");
  auto sent = chat_.exchanges();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].system, std::string(sum::kNotesPrompt) + "\n\nfocus on risks");
  EXPECT_EQ(sent[0].user, "Transcript:\n[00:00] S1: hello\n\n\n请输出 JSON。");
  EXPECT_EQ(sent[1].system, sum::kMindmapPrompt);
  EXPECT_EQ(sent[1].user, "Transcript:\n[00:00] S1: hello\n\n\n请输出 Markdown。");

  // A blank template prompt adds nothing.
  tpl.system_prompt = " \n";
  EXPECT_EQ(sum::notes_system_prompt(tpl), sum::kNotesPrompt);

  // Without segments the transcript is blank: no call, empty notes, the empty map.
  const std::vector<m::Segment> no_segments;
  auto empty_notes = run(sum::summarize(p, no_segments, std::nullopt));
  ASSERT_TRUE(empty_notes);
  EXPECT_EQ(empty_notes->tldr, "");
  auto empty_map = run(sum::generate_mindmap(p, no_segments));
  ASSERT_TRUE(empty_map);
  EXPECT_EQ(*empty_map, "# （空）");
  EXPECT_EQ(chat_.exchanges().size(), 2u);
}

TEST_F(MeetingStepsTest, StepFailuresCarryTheirMessages) {
  chat_.answer(std::string(sum::kMindmapPrompt), "```\n```");
  chat_.fail(std::string(sum::kNotesPrompt), 502, "bad gateway");
  const std::vector<m::Segment> segs = {seg(0, "1", std::nullopt, "hello")};
  auto p = provider();
  auto map = run(sum::generate_mindmap(p, segs));
  ASSERT_FALSE(map);
  EXPECT_EQ(map.error().message(), "LLM correction failed: mindmap empty after sanitize: ```\n```");
  auto notes = run(sum::summarize(p, segs, std::nullopt));
  ASSERT_FALSE(notes);
  EXPECT_EQ(notes.error().kind(), QuorixError::Kind::LlmFailed);
  EXPECT_NE(notes.error().message().find("bad gateway"), std::string::npos) << notes.error().message();
}

TEST_F(MeetingStepsTest, AskSendsTheFixedPromptAndReturnsTheAnswer) {
  chat_.answer(std::string(ask::kSystemPrompt), "答案");
  auto p = provider();
  const std::vector<m::Segment> segs = {seg(0, "1", std::nullopt, "x")};
  auto answer = run(ask::ask(p, segs, {}, "Q"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(*answer, "答案");
  auto sent = chat_.exchanges();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].system, ask::kSystemPrompt);
  EXPECT_EQ(sent[0].system.size(), 272u);
  EXPECT_EQ(sent[0].user, "# Transcript\n[00:00] S1: x\n\n\n# 历史对话\n（无）\n\n# 当前问题\nQ");
}

}  // namespace
}  // namespace quorix_test
