#pragma once
// The user configuration `config.yaml` in the data folder: the top-level record, where the
// data folder is, and how the file is read, migrated and written.
//
//   ensure_defaults();                    // the data folder and its `recordings` folder
//   auto cfg = load_config();             // defaults when there is no file
//   cfg->feedback.start_sound = false;
//   save_config(*cfg);                    // rewrites the whole file, owner-only
//
// Every section is a record of its own (core/config/*.hpp) declared once for the strict
// reader and both writers: keys match exactly, undefined keys are skipped, a key given twice
// is an error, absent keys take the struct's defaults, every key is written in declared order.
#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/config/context.hpp"
#include "core/config/dictionary_modes.hpp"
#include "core/config/feedback.hpp"
#include "core/config/hotkey.hpp"
#include "core/config/llm.hpp"
#include "core/config/sub_agent.hpp"
#include "core/errors/errors.hpp"
#include "core/serde/error.hpp"
#include "core/serde/record.hpp"
#include "core/text/normalization.hpp"

namespace quorix_core::config {

using text_normalization::TextNormalizationRule;
using text_normalization::TextNormalizationSection;

inline std::string default_primary_language() { return "简体中文"; }

// The primary language a locale name such as "zh_TW.UTF-8" or "ja_JP" stands for: Chinese by
// its script (Taiwan, Hong Kong and Macao write traditional characters), the other languages
// the interface offers by their own name, and English for everything else ("C", "POSIX", "").
std::string primary_language_for_locale(std::string_view locale);
// The primary language of the user's locale: the first non-empty of LC_ALL, LC_MESSAGES and
// LANG, as the C library itself picks the language of its messages.
std::string system_primary_language();

struct Config {
  // The user's main language by its display name in that language.
  std::string primary_language = default_primary_language();
  FeedbackSection feedback;
  DictionarySection dictionary;
  HotkeySection hotkey;
  ContextSection context;
  ModesSection modes;
  LlmSection llm;
  SubAgentSection sub_agent;
  AppBehaviorSection app_behavior;
  TextNormalizationSection text_normalization;
  // The microphone chosen in the front-end's settings; none is written as null.
  std::optional<std::string> selected_mic;
  // Stored for the front-end; no back-end operation reads it.
  std::vector<std::string> language_variants;
  // No dictation begins from a shortcut until onboarding is finished.
  bool onboarding_completed = false;

  // The recogniser's language code of `primary_language` ("en", "zh", "ja", "ko"), empty
  // text for any other name. Compared byte for byte: no trimming, no case folding.
  std::string asr_language_code() const;

  bool operator==(const Config&) const = default;
};
QUORIX_RECORD_DEFAULTS(Config, primary_language, feedback, dictionary, hotkey, context, modes, llm, sub_agent,
                       app_behavior, text_normalization, selected_mic, language_variants,
                       onboarding_completed)

// ---- the data folder ---------------------------------------------------------

// Sets the data folder for the rest of the process, used as given (nothing is appended).
// Only the first call has an effect; it returns false when the folder was already set.
bool set_custom_base_dir(std::filesystem::path dir);

// The folder every file of the system lives in: the custom folder when set, else
// "$HOME/.quorix", else (HOME unset or not valid UTF-8) "/tmp/.quorix". An empty HOME gives
// the relative path ".quorix". Creates nothing.
std::filesystem::path config_dir();

// config_dir() / "config.yaml".
std::filesystem::path config_path();

// Creates the data folder (owner-only: it holds tokens, keys and the dictation history) with
// any missing parents, and its `recordings` folder. An existing path is left as it is.
// Error: "config error: create <path>: <os message>".
std::expected<void, QuorixError> ensure_defaults();

// Start-up, before anything creates a file: the data folder and everything in it owner-only,
// every file made from now on too, and the leftovers of killed atomic writes removed (see
// runtime::make_private_data_dir). A failure is logged as a warning and returned as
// "config error: <what> <path>: <os message>"; start-up goes on, its own steps report what
// they cannot do.
std::expected<void, QuorixError> ensure_private_data_dir();

// ---- the file ----------------------------------------------------------------

// Reads config.yaml: no file gives the defaults (nothing is created), with the primary language
// of the user's locale (system_primary_language); otherwise the text is
// read, environment references are expanded, the document is parsed and the agent settings
// are migrated (skills renamed, sorted and de-duplicated; the agent reasoning reset to
// "minimal"). The file itself is never rewritten by loading.
// Errors: "config error: read <path>: <os message>", "config error: parse <path>: <reader>".
std::expected<Config, QuorixError> load_config();

// Writes the whole record to config.yaml. The text goes to a temporary file beside it created
// owner-only (the document holds API keys) and replaces the file with one rename, so a
// write that stops part-way never costs the user every setting. A symbolic link named
// config.yaml is replaced, never written through. A file load_config refuses is first kept,
// byte for byte, as config.yaml.bad. Comments, undefined keys and environment references of
// the old file are not kept.
// Errors: "config error: serialize config: <writer>", "config error: write <path>: <os message>"
// (also for config.yaml.bad: then config.yaml is left as it was).
std::expected<void, QuorixError> save_config(const Config& config);

// Replaces every "${NAME}" by the environment variable NAME (empty when unset or not valid
// UTF-8), searching again from the start after each replacement so that values holding
// references are expanded in turn. The name is everything up to the next "}", taken
// literally; a "${" with no "}" after it ends the expansion. A variable that refers back to
// itself would never finish, so the expansion stops after kMaxEnvReplacements replacements,
// or before it would make the text more than kMaxEnvGrowthBytes longer than it was, and the
// rest is left as written.
inline constexpr std::size_t kMaxEnvReplacements = 1000;
inline constexpr std::size_t kMaxEnvGrowthBytes = 1u << 20;
std::string expand_env_references(std::string_view text);

// ---- the JSON form exchanged with the front-end --------------------------------

// One object with the document's keys, nesting and order; an absent selected_mic is null.
nlohmann::ordered_json config_to_json(const Config& config);

// Reads an object by the same rules as the file, without expansion or migration. Anything
// else, an array included, is refused: the error's message() is the reader's text, e.g.
// "invalid type: sequence, expected struct Config".
std::expected<Config, serde::Error> config_from_json(const nlohmann::json& value);
std::expected<Config, serde::Error> config_from_json(const nlohmann::ordered_json& value);

}  // namespace quorix_core::config
