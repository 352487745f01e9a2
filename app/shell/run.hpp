#pragma once

namespace quorix_app {

// The application's entry point: starts logging and the runtime, then runs until told to exit.
int run(int argc, char** argv);

}  // namespace quorix_app
