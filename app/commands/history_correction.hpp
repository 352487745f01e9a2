#pragma once
// The history window's correction of a stored dictation: the corrected text is stored at once,
// and a language model is asked in the background which terms the correction teaches.
#include <cstdint>
#include <string>

#include "app/commands/call.hpp"

namespace quorix_app {
struct AppState;
}

namespace quorix_app::commands {

// Answers null once the correction is stored; the term extraction runs on the application
// runtime afterwards, when a backend language model is configured, and reports nothing.
Outcome correct_history(AppState& state, std::int64_t id, std::string corrected_text);

}  // namespace quorix_app::commands
