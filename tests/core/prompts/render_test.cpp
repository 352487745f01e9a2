// Filling the correction and translation templates, the corrections block, the default
// system messages and the choice of dictionary words for a prompt.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/prompts/prompts.hpp"
#include "core/prompts/render.hpp"
#include "core/text/unicode.hpp"

using namespace quorix_core::prompts;
using quorix_core::history::UserEditPair;
using quorix_core::text::trim;

namespace {

using Words = std::vector<std::string>;

std::string embedded_user_prompt() { return std::string(trim(prompts().user_prompt)); }

TEST(RenderUserPrompt, EmbeddedTemplateWithEverything) {
  const Words dictionary = {"GitHub", "Kubernetes"};
  const std::string out = render_user_prompt(embedded_user_prompt(), "拍森 代码", dictionary,
                                             {.context = "Application context:\nCurrent app: Notes (n)",
                                              .recent_history = "recent",
                                              .user_edit_history = "## User Corrections"});
  // The embedded template has no place for the context: it follows after a blank line.
  EXPECT_EQ(
      out,
      "## User Dictionary (use ONLY to correct phonetically similar misrecognitions; do not force-fit)\n"
      "GitHub\nKubernetes\n\n## User Corrections\n\nrecent\n\n## 输入\nASR 转写：拍森 代码\n\n"
      "直接输出整理后的文本。\n\nApplication context:\nCurrent app: Notes (n)");
}

TEST(RenderUserPrompt, AbsentPiecesLeaveTheTemplatesBlankLines) {
  EXPECT_EQ(render_user_prompt(embedded_user_prompt(), "hello", {}, {.context = ""}),
            "\n\n\n\n\n\n## 输入\nASR 转写：hello\n\n直接输出整理后的文本。");
}

TEST(RenderUserPrompt, ExtrasGoInPlaceOrAreAppendedInContextRecentEditsOrder) {
  const UserPromptExtras all{.context = "C", .recent_history = "R", .user_edit_history = "E"};
  const struct {
    const char* label;
    const char* templ;
    UserPromptExtras extras;
    const char* want;
  } cases[] = {
      {"no placeholders", "T {{asr_text}}", all, "T x\n\nC\n\nR\n\nE"},
      {"context in place", "[{{context}}] {{asr_text}}", all, "[C] x\n\nR\n\nE"},
      {"every placeholder, twice", "{{user_edit_history}}{{recent_history}}{{context}}{{context}}", all,
       "ERCC"},
      {"empty and absent extras add nothing",
       "T",
       {.context = "", .recent_history = std::nullopt, .user_edit_history = "E"},
       "T\n\nE"},
      {"placeholder removed when its text is absent", "a{{context}}b", {}, "ab"},
      {"unknown and broken placeholders stay",
       "{{other}} {{asr_text {{{asr_text}}}",
       {},
       "{{other}} {{asr_text {x}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(render_user_prompt(c.templ, "x", {}, c.extras), c.want);
  }
}

TEST(RenderUserPrompt, DictatedOrCapturedPlaceholdersStayLiteral) {
  const Words dictionary = {"{{asr_text}}"};
  EXPECT_EQ(
      render_user_prompt("{{dictionary_entries}}|{{asr_text}}|{{context}}|{{user_edit_history}}",
                         "say {{context}} and {{dictionary_entries}}", dictionary,
                         {.context = "{{user_edit_history}}", .user_edit_history = "{{recent_history}}"}),
      "## User Dictionary (use ONLY to correct phonetically similar misrecognitions; do not force-fit)\n"
      "{{asr_text}}|say {{context}} and {{dictionary_entries}}|{{user_edit_history}}|{{recent_history}}");
  // The same with the shipped template, where the context is appended.
  const std::string out =
      render_user_prompt(embedded_user_prompt(), "{{context}}", {}, {.context = "field says {{asr_text}}"});
  EXPECT_NE(out.find("ASR 转写：{{context}}\n"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with("\n\nfield says {{asr_text}}")) << out;
}

TEST(RenderUserPrompt, TemplateWithItsOwnDictionaryHeadingGetsBareEntries) {
  const Words dictionary = {"A", "B"};
  EXPECT_EQ(render_user_prompt("User dictionary:\n{{dictionary_entries}}", "x", dictionary),
            "User dictionary:\nA\nB");
  EXPECT_EQ(render_user_prompt("User Dictionary:\n{{dictionary_entries}}", "x", dictionary),
            "User Dictionary:\n## User Dictionary (use ONLY to correct phonetically similar misrecognitions; "
            "do not "
            "force-fit)\nA\nB");
}

TEST(RenderUserEditHistory, HeadingAndOneQuotedLinePerPairCutAt80Characters) {
  EXPECT_EQ(render_user_edit_history({}), "");
  std::string long_text;
  for (int i = 0; i < 81; ++i) long_text += "字";
  const std::vector<UserEditPair> pairs = {{"拍森", "Python", 0.9}, {long_text, long_text + "x", 0.5}};
  const std::string cut = long_text.substr(0, long_text.size() - std::string("字").size()) + "…";
  EXPECT_EQ(render_user_edit_history(pairs),
            "## User Corrections (apply only when the ASR text contains a similar error)\n"
            "- \"拍森\" → \"Python\"\n"
            "- \"" +
                cut + "\" → \"" + cut + "\"");
}

TEST(RenderTranslationPrompt, FillsInOrderAndAppendsNothing) {
  const Words dictionary = {"GitHub"};
  const std::string section =
      "\nUser dictionary (spelling reference only — use ONLY to correct misrecognized words, never replace "
      "valid "
      "words):\nGitHub";
  EXPECT_EQ(render_translation_prompt("to {{target_language}}: {{asr_text}}{{dictionary_entries}}",
                                      "你好 {{target_language}}", "English", dictionary),
            "to English: 你好 {{target_language}}" + section);
  EXPECT_EQ(render_translation_prompt("{{asr_text}}", "x", "English", dictionary), "x");

  const std::string embedded =
      render_translation_prompt(std::string(trim(prompts().translation_prompt)), "你好", "English", {});
  EXPECT_EQ(embedded.find("{{"), std::string::npos) << embedded;
  EXPECT_NE(embedded.find("English"), std::string::npos);
  EXPECT_NE(embedded.find("\n你好\n"), std::string::npos);
}

TEST(DefaultSystemPrompts, TrimmedWithTheRemotePromptAsLocalFallback) {
  Prompts set;
  set.system_prompt = "\n  remote \n";
  set.system_prompt_local = " \n\t";
  set.translation_system_prompt = "  to {{target_language}}\n";
  EXPECT_EQ(default_system_prompt_local(set), "remote");
  EXPECT_EQ(default_translation_system_prompt(set), "to {{target_language}}");
  set.system_prompt_local = " local\n";
  EXPECT_EQ(default_system_prompt_local(set), "local");

  EXPECT_EQ(default_system_prompt_local(), std::string(trim(prompts().system_prompt_local)));
  EXPECT_FALSE(default_system_prompt_local().empty());
  EXPECT_EQ(default_translation_system_prompt(), std::string(trim(prompts().translation_system_prompt)));
}

TEST(FilterDictionaryCandidates, ScoresOverlapPlusTenTimesByteLengthStably) {
  const struct {
    const char* label;
    Words words;
    const char* text;
    std::uint64_t limit;
    Words want;
  } cases[] = {
      {"limit 0 keeps all, unscored", {"z", "y", "x"}, "x", 0, {"z", "y", "x"}},
      {"limit not exceeded keeps all, unscored", {"z", "y", "x"}, "x", 3, {"z", "y", "x"}},
      // Kubernetes 10 + 100, abc 3 + 30, cab 3, bca 3, zzzz 0: equal scores keep their order.
      {"found in the text, ties stable",
       {"zzzz", "cab", "abc", "bca", "Kubernetes", "q"},
       "use kubernetes abc",
       4,
       {"Kubernetes", "abc", "cab", "bca"}},
      // kuku: 4 + 40; Kubernetes: 2 + 100 (holds the whole text).
      {"word holding the whole text", {"kuku", "Kubernetes"}, "KU", 1, {"Kubernetes"}},
      // 张三: 2 + 10 × 6 bytes = 62 beats 30 a's (30); by characters it would be 22.
      {"bonus counts bytes", {std::string(30, 'a'), "张三"}, "a 张三", 1, {"张三"}},
      {"repeats count in the overlap", {"ab", "aaa"}, "a!", 1, {"aaa"}},
      {"non-ASCII case folding", {"vielleicht", "ÄRGER"}, "viel ärger", 1, {"ÄRGER"}},
      {"empty text gives every word its bonus", {"a", "abc", "ab"}, "", 2, {"abc", "ab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(filter_dictionary_candidates(c.words, c.text, c.limit), c.want);
  }
}

}  // namespace
