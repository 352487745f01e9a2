#include "app/commands/args.hpp"

#include <algorithm>

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace quorix_app::commands {

std::string Args::failure(std::string_view key, std::string_view cause) const {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command_, cause);
}

std::expected<const nlohmann::json*, std::string> Args::find(std::string_view key, bool required) const {
  const nlohmann::json* body = payload_.json();
  if (!body) {
    return std::unexpected(failure(
        key, fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                         command_, key)));
  }
  // A payload that is not an object has no members.
  if (body->is_object()) {
    auto it = body->find(key);
    if (it != body->end()) return &*it;
  }
  if (required)
    return std::unexpected(failure(key, fmt::format("command {} missing required key {}", command_, key)));
  return nullptr;
}

}  // namespace quorix_app::commands
