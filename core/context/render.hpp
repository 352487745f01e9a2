#pragma once
// The captured context as plain text for the correction's user message: the application,
// window, page and the field's text around the caret, each cut to a few hundred characters so
// a long document never dominates the prompt.
#include <cstddef>
#include <string>
#include <string_view>

#include "core/context/context.hpp"

namespace quorix_core::context {

// The longest prefix of `text` with at most `n` characters, as a view of its bytes; never
// splits a character.
std::string_view first_n_chars(std::string_view text, std::size_t n);

// The block of lines, joined with single line feeds, nothing after the last. Field texts are
// inserted unchanged, so their own line feeds stay.
std::string render_context(const AppContext& context);

}  // namespace quorix_core::context
