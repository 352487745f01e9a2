#pragma once
// The prompt set: every instruction this system gives to language models, shipped inside the
// library as one YAML document (prompts.yaml) and parsed once per process. Nothing on disk or
// in the configuration changes it.
#include <expected>
#include <string>
#include <string_view>

#include "core/serde/error.hpp"

namespace quorix_core::prompts {

// The eight texts as the document stores them: each a literal block, so it keeps its inner
// line breaks and ends with exactly one. Every user takes a text trimmed of white space at
// both ends (text::trim), which also drops that final line break.
struct Prompts {
  // Correction of a dictation's recognised text: system message (remote model).
  std::string system_prompt;
  // The same for the on-device model; empty means system_prompt serves instead.
  std::string system_prompt_local;
  // Correction user message template: {{dictionary_entries}}, {{user_edit_history}},
  // {{recent_history}}, {{asr_text}}.
  std::string user_prompt;
  // Translation user message template: {{target_language}}, {{dictionary_entries}},
  // {{asr_text}}.
  std::string translation_prompt;
  // Translation system message: {{target_language}}.
  std::string translation_system_prompt;
  // System message of the analysis of a user's edit of inserted text.
  std::string edit_analysis_system_prompt;
  // Appended to the correction's system message when the focused application is for writing,
  // or for chat and mail.
  std::string scene_writing_supplement;
  std::string scene_communication_supplement;

  friend bool operator==(const Prompts&, const Prompts&) = default;
};

// The embedded document, byte for byte as stored.
std::string_view embedded_document();

// Reads a prompt set document. system_prompt, user_prompt, translation_prompt and
// translation_system_prompt are required (absent: "missing field `user_prompt`" and the
// position of the mapping); the other four are empty when absent; a key given twice fails;
// other keys are skipped; the text must hold exactly one YAML document.
std::expected<Prompts, serde::Error> parse_prompts(std::string_view yaml);

// The process-wide prompt set (PROMPTS): the embedded document, parsed on the first call from
// any thread (concurrent first callers wait for that one parse) and never changed afterwards;
// every call returns the same record. Were the embedded document not to parse, the process
// ends with "failed to parse prompts.yaml".
const Prompts& prompts();

}  // namespace quorix_core::prompts
