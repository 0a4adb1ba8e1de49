// fieldbusctl: the operator's command-line tool for the fieldbus daemon.

#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "tools/fieldbusctl/Commands.h"

namespace fieldbus {

int programMain(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return fieldbusctl::run(args, std::cout, std::cerr, std::getenv("FIELDBUSCTL_URL"));
}

}  // namespace fieldbus

int main(int argc, char** argv) { return fieldbus::programMain(argc, argv); }
