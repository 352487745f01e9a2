#pragma once
// The data folder of the agent workspace's files (tasks file, agent history). Unlike the
// configuration's folder it also looks at USERPROFILE and falls back to the working directory.
#include <filesystem>

namespace quorix_core::runtime {

// HOME when set and valid UTF-8, else USERPROFILE when set, else "."; joined with ".quorix".
// Nothing is created.
std::filesystem::path quorix_root_dir();

}  // namespace quorix_core::runtime
