#pragma once
// The programs of this build that tests start. They are found from the running test program's
// own place (<build>/tests/<test program>), so they hold however the tests are started, and no
// build folder's path is compiled into the tests.
#include <filesystem>
#include <string>

namespace quorix_test {

// The build folder the running test program belongs to.
const std::filesystem::path& build_dir();

// The application's launcher, <build>/main/quorix.
const std::string& quorix_executable();

// The agent that follows a script given as its arguments, <build>/tests/quorix_test_scripted_agent.
const std::string& scripted_agent();

}  // namespace quorix_test
