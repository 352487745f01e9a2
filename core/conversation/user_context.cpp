#include "core/conversation/user_context.hpp"

#include <string_view>

namespace quorix_core::conversation {
namespace {

void add_line(std::vector<std::string>& lines, std::string_view label,
              const std::optional<std::string>& value) {
  if (value && !value->empty()) lines.push_back("- " + std::string(label) + ": " + *value);
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace

std::string UserContextBundle::render() const {
  std::vector<std::string> sections;

  std::vector<std::string> identity;
  add_line(identity, "nickname", nickname);
  add_line(identity, "primary_language", primary_language);
  add_line(identity, "timezone", timezone);
  if (!identity.empty()) sections.push_back("Identity:\n" + join(identity, "\n"));

  if (!recent_turns.empty()) {
    std::string section = "Recent conversation (oldest → newest):";
    for (const auto& turn : recent_turns) {
      section += "\n- ";
      section += role_name(turn.role);
      section += ": ";
      section += turn.text;
    }
    sections.push_back(std::move(section));
  }

  if (focus) {
    std::vector<std::string> lines;
    add_line(lines, "app", focus->app);
    add_line(lines, "window", focus->window);
    add_line(lines, "selected_text", focus->selected_text);
    if (!lines.empty()) sections.push_back("Current focus:\n" + join(lines, "\n"));
  }

  if (sections.empty()) return {};
  return "User context (read this before acting on the task):\n\n" + join(sections, "\n\n");
}

}  // namespace quorix_core::conversation
