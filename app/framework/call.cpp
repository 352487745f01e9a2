#include "app/framework/call.hpp"

#include <boost/beast/core/string.hpp>
#include <fmt/format.h>

namespace quorix_app::ipc {

std::string Payload::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (boost::beast::iequals(key, name)) return value;
  }
  return {};
}

std::string command_not_found(std::string_view name) { return fmt::format("Command {} not found", name); }

}  // namespace quorix_app::ipc
