#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace fieldbus {

namespace fieldbusctl {

// Exit statuses of fieldbusctl.
enum ExitStatus : int {
  kExitOk = 0,           // done; for status: the controller link is up
  kExitNo = 1,           // the daemon refused (answered false); for status: the link is down
  kExitUnreachable = 2,  // no connection, no answer in time, or not an HTTP answer
  kExitBadAnswer = 3,    // a fault, an answer of another shape than the method's, or another failure
  kExitUsage = 64,       // the command line is wrong
};

// Runs the command line `args` (without the program name): parses it, makes
// the call(s), writes the result to `out` and problems to `err`. Returns the
// exit status. `watch` takes over the terminal on standard input and output.
// `env_url` is FIELDBUSCTL_URL's value (null when unset): the daemon's URL
// when the command line names none.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
        const char* env_url = nullptr);

}  // namespace fieldbusctl

}  // namespace fieldbus
