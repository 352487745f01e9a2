#include "app/shell/run.hpp"

int main(int argc, char** argv) { return quorix_app::run(argc, argv); }
