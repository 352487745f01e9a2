#pragma once
// The answer of a command whose work gives a value or a failure text: the value as JSON (null
// for none) or the text as the command's error.
#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "app/commands/dispatcher.hpp"
#include "core/serde/serde.hpp"

namespace quorix_app::commands {

template <class T>
Outcome answer(std::expected<T, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  if constexpr (std::is_same_v<T, void>)
    return json_answer();
  else
    return json_answer(quorix_core::serde::to_json_value(*result));
}

}  // namespace quorix_app::commands
