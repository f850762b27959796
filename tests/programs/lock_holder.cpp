// Holds the single-instance lock for a test in another process.
// Usage: lock_holder <lock file>. Prints "held" (or "busy", exit 2); then on each stdin line
// "release" releases and prints "released"; ends at end of input.
#include <iostream>
#include <string>

#include "desktop/errors.hpp"
#include "desktop/lock.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 64;
  desktop::lock::SingleInstanceLock lock(argv[1]);
  try {
    lock.acquire();
  } catch (const desktop::errors::AlreadyRunningError&) {
    std::cout << "busy" << std::endl;
    return 2;
  }
  std::cout << "held" << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "release") {
      lock.release();
      std::cout << "released" << std::endl;
    }
  }
  return 0;
}
