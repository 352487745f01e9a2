#pragma once
// The folder of the running program, from which it finds what it ships with (sounds, the agent
// runtime's release, native libraries) whether it runs from a build tree or an installed prefix.
#include <filesystem>
#include <optional>

namespace quorix_core::runtime {

// The folder that holds the running executable; nothing when /proc/self/exe cannot be read.
std::optional<std::filesystem::path> program_folder();

// `bin/../lib/quorix/<name>/lib` of an installed program, when that folder exists.
std::optional<std::filesystem::path> installed_library_dir(const char* name);

}  // namespace quorix_core::runtime
