#include "core/config/sub_agent.hpp"

#include <algorithm>

namespace quorix_core::config {

bool names_builtin_model(std::string_view active_model) {
  return active_model.empty() || active_model == "auto";
}

std::optional<CustomModel> active_custom_model(const SubAgentSection& section) {
  if (names_builtin_model(section.active_model)) return std::nullopt;
  for (const auto& m : section.custom_models)
    if (m.id == section.active_model) return m;
  return std::nullopt;
}

void save_custom_model(SubAgentSection& section, CustomModel model) {
  for (auto& m : section.custom_models)
    if (m.id == model.id) {
      m = std::move(model);
      return;
    }
  section.custom_models.push_back(std::move(model));
}

bool delete_custom_model(SubAgentSection& section, std::string_view id) {
  std::erase_if(section.custom_models, [&](const CustomModel& m) { return m.id == id; });
  if (section.active_model.empty() || section.active_model != id) return false;
  section.active_model.clear();
  return true;
}

}  // namespace quorix_core::config
