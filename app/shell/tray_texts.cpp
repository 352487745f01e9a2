#include "app/shell/tray_texts.hpp"

#include <nlohmann/json.hpp>

namespace quorix_app::tray {
namespace {

const nlohmann::json& table() {
  static const nlohmann::json parsed = nlohmann::json::parse(tray_texts_json(), nullptr, false);
  return parsed;
}

}  // namespace

// The pages' rule (frontend/src/i18n.ts): both Chinese scripts read the Chinese texts, every
// other language the English ones.
bool chinese_interface(std::string_view primary_language) {
  return primary_language == "简体中文" || primary_language == "繁體中文";
}

std::string tray_text(std::string_view key, bool chinese, const std::map<std::string, std::string>& vars) {
  const auto& t = table();
  const auto it = t.is_object() ? t.find(std::string(key)) : t.end();
  const std::size_t index = chinese ? 0 : 1;
  if (it == t.end() || !it->is_array() || it->size() <= index || !(*it)[index].is_string())
    return std::string(key);
  std::string text = (*it)[index].get<std::string>();
  for (const auto& [name, value] : vars) {
    const std::string mark = "{" + name + "}";
    for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
      text.replace(at, mark.size(), value);
  }
  return text;
}

}  // namespace quorix_app::tray
