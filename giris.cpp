/*
 * Hands the process arguments to the desktop program, then runs it and returns its exit code.
 */
#include "desktop/main.hpp"

int main(int argc, char** argv) {
  desktop::main::set_process_arguments(argc, argv);
  return desktop::main::run();
}
