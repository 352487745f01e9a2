#include "core/prompts/prompts.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/serde/serde.hpp"

namespace quorix_core::prompts {

constexpr auto serde_record(serde::tag<Prompts>) {
  using serde::field;
  return serde::record<Prompts>(
      "Prompts", field("system_prompt", &Prompts::system_prompt),
      field("system_prompt_local", &Prompts::system_prompt_local).or_default(),
      field("user_prompt", &Prompts::user_prompt), field("translation_prompt", &Prompts::translation_prompt),
      field("translation_system_prompt", &Prompts::translation_system_prompt),
      field("edit_analysis_system_prompt", &Prompts::edit_analysis_system_prompt).or_default(),
      field("scene_writing_supplement", &Prompts::scene_writing_supplement).or_default(),
      field("scene_communication_supplement", &Prompts::scene_communication_supplement).or_default());
}

std::expected<Prompts, serde::Error> parse_prompts(std::string_view yaml) {
  return serde::from_yaml<Prompts>(yaml);
}

const Prompts& prompts() {
  // A function-local static gives the once-only initialisation: concurrent first callers
  // block until it is done, later calls read it without a lock.
  static const Prompts set = [] {
    auto parsed = parse_prompts(embedded_document());
    if (!parsed) {
      // Only a broken build gets here; no dictation can run without these texts.
      std::fprintf(stderr, "failed to parse prompts.yaml: %s\n", parsed.error().message().c_str());
      std::abort();
    }
    return std::move(*parsed);
  }();
  return set;
}

}  // namespace quorix_core::prompts
