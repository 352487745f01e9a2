#pragma once
// The data folder holds tokens, API keys, the dictation history and recordings: nobody but
// its owner may read anything in it.
//
//   make_private_data_dir(config::config_dir());   // first thing at start-up
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quorix_core::runtime {

// This user's home folder from the user database (getpwuid), for a process without HOME; the
// root folder "/" when the user has no entry, so that nothing lands in a folder shared with others.
std::filesystem::path account_home_dir();

// The data folder when nothing else is chosen: ~/.quorix, the home folder from HOME when it is
// set and UTF-8, else from the user database.
std::filesystem::path default_data_dir();

// An existing `dir` (a link is followed: the user may keep the folder elsewhere) must be a folder
// owned by this user that neither group nor others may write. A missing one passes: it will be
// made owner-only. Error: "refused the data folder <path>: owned by user <uid>, not by user <uid>",
// "...: group or others may write to it (mode 0777)", "...: not a folder".
std::expected<void, std::string> check_data_dir_owner(const std::filesystem::path& dir);

// mkdir with any missing parents: the parents get the ordinary mode (0777 narrowed by the
// umask), the folder itself `leaf_mode`. An existing folder is success and keeps its mode.
std::error_code create_directories_with_mode(const std::filesystem::path& dir, mode_t leaf_mode);

// Start-up, before anything creates a file:
//  - sets the process's file-creation mask to owner-only (077), so that every file made from
//    here on (SQLite's database and its -wal/-shm included, which take no mode of their own)
//    is private;
//  - creates `dir` 0700 with any missing parents, or makes an existing one 0700; a folder that
//    check_data_dir_owner refuses is left as it is and its refusal returned;
//  - takes the group and other bits off every regular file and folder below it (links are
//    never followed, files of other users are left alone);
//  - removes the temporary files that killed atomic writes left (remove_atomic_write_leftovers).
// Every step is tried; the first failure is reported as "<what> <path>: <os message>".
std::expected<void, std::string> make_private_data_dir(const std::filesystem::path& dir);

}  // namespace quorix_core::runtime
