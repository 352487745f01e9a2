#include <csignal>

#include "app/shell/run.hpp"

int main(int argc, char** argv) {
  // A write to a child process that died (an agent) must fail with a broken pipe, not end the
  // application.
  std::signal(SIGPIPE, SIG_IGN);
  return quorix_app::run(argc, argv);
}
