#pragma once
// What an agent should know about the user and the moment, rendered as plain text that goes
// in front of an agent task's prompt.
#include <optional>
#include <string>
#include <vector>

#include "core/conversation/store.hpp"

namespace quorix_core::conversation {

struct FocusContext {
  std::optional<std::string> app;
  std::optional<std::string> window;
  std::optional<std::string> selected_text;
};

struct UserContextBundle {
  std::optional<std::string> nickname;
  std::optional<std::string> primary_language;
  std::optional<std::string> timezone;
  std::vector<ConversationTurn> recent_turns;  // oldest first
  std::optional<FocusContext> focus;

  // Empty when there is nothing to say; otherwise a headed block of sections separated by
  // blank lines, with no line break at the end. Values go in as they are.
  std::string render() const;
};

}  // namespace quorix_core::conversation
