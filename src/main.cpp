/*
 * Passes the arguments after the program name to the host's process runner.
 */
#include <string>
#include <vector>

#include "host/entry.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return host::runProcess(args);
}
