#pragma once
// A coarse guess at what the user is typing, taken from the captured context: it picks the
// paragraph appended to the correction's system message and whether a chat message loses its
// final full stop. Pure functions: no state, no failure.
#include <span>
#include <string>
#include <string_view>

#include "core/context/context.hpp"

namespace quorix_core::context {

enum class Scene { Code, Writing, Communication, General };

// Whether `domain` is one of `sites` or a subdomain of one ("x.github.com" matches
// "github.com"; "notgithub.com" does not). Expects lower-case text on both sides.
bool matches_any(std::string_view domain, std::span<const std::string_view> sites);

// The first rule that applies: a code-editor field; a browser's page domain; then code,
// writing and chat words in the bundle identifier or else the application name.
Scene infer_scene(const AppContext& context);

// What to append to the correction's system message: a line feed and the scene's paragraph
// of the prompt set for writing and communication, nothing for the others.
std::string scene_prompt_supplement(Scene scene);

// In the communication scene a final "." or "。" (after trailing white space) is dropped
// together with that white space, since chat messages rarely end with one; every other text
// and scene comes back unchanged.
std::string maybe_trim_trailing_punctuation(Scene scene, std::string_view text);

}  // namespace quorix_core::context
