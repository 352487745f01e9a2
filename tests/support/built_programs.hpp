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

// The protocol SDK's test agent (a Node program), <source>/tests/support/acp_agent, from
// QUORIX_SOURCE_DIR as the test's environment gives it (the current folder otherwise).
std::filesystem::path sdk_agent_folder();

}  // namespace quorix_test
