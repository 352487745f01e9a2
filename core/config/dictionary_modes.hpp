#pragma once
// The `dictionary` and `modes` sections of the configuration document.
#include <string>

#include "core/serde/record.hpp"

namespace quorix_core::config {

inline std::string default_dictionary_path() { return "dictionary.txt"; }
inline std::string default_translation_target() { return "English"; }

struct DictionarySection {
  // The name of the user's dictionary file; stored and returned to the front-end as it is.
  std::string path = default_dictionary_path();
  bool operator==(const DictionarySection&) const = default;
};
QUORIX_RECORD_DEFAULTS(DictionarySection, path)

struct ModesSection {
  // The display name of the language translation dictations translate into; free text.
  std::string translation_target_language = default_translation_target();
  bool operator==(const ModesSection&) const = default;
};
QUORIX_RECORD_DEFAULTS(ModesSection, translation_target_language)

}  // namespace quorix_core::config
