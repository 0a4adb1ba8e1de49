// ravix_controller_sim: a stand-in controller on the Ravix protocol for tests
// and for users without a controller at hand. See usage() for the interface.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "tools/sim/CommandReader.h"
#include "tools/sim/ControllerSim.h"
#include "tools/sim/SimCommands.h"

namespace {

void usage(std::FILE* out) {
  std::fputs(
      "usage: ravix_controller_sim [--address A] [--port P] [--rate HZ] [--print-inputs] [--help]\n"
      "  --address A      address to listen on (default 127.0.0.1)\n"
      "  --port P         port to listen on (default 30004; 0 picks a free one)\n"
      "  --rate HZ        stream output packages at HZ instead of the requested frequency\n"
      "  --print-inputs   print a line for every input package whose values changed\n"
      "Prints \"listening on A:P\" once listening. Control lines on standard input, each\n"
      "answered with \"ok NAME\" or \"error TEXT\":\n",
      out);
  std::fputs(ravix_sim::commandHelp().c_str(), out);
  std::fputs("Standard input ending on a pipe or terminal quits as well.\n", out);
}

bool parseArguments(int argc, char** argv, ravix_sim::SimOptions& options, bool& help) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      help = true;
      return true;
    }
    if (arg == "--print-inputs") {
      options.print_inputs = true;
      continue;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    char* end = nullptr;
    if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port") {
      const long port = std::strtol(value, &end, 10);
      if (*value == '\0' || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", value);
        return false;
      }
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--rate") {
      const double rate = std::strtod(value, &end);
      if (*value == '\0' || *end != '\0' || !std::isfinite(rate) || rate <= 0.0) {
        std::fprintf(stderr, "bad rate: %s\n", value);
        return false;
      }
      options.rate = rate;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", arg.c_str());
      return false;
    }
  }
  return true;
}

// A pipe or terminal that ends means whoever drove us is gone; /dev/null or
// a file of commands that ends leaves the simulator running.
bool stdinEndMeansQuit() {
  struct stat info {};
  if (::fstat(STDIN_FILENO, &info) != 0) return false;
  return S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || ::isatty(STDIN_FILENO);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A closed stdout pipe or client socket must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  ravix_sim::SimOptions options;
  bool help = false;
  if (!parseArguments(argc, argv, options, help)) {
    usage(stderr);
    return 2;
  }
  if (help) {
    usage(stdout);
    return 0;
  }

  try {
    boost::asio::io_context io;
    auto work = boost::asio::make_work_guard(io);
    ravix_sim::ControllerSim sim(io, options);
    const auto endpoint = sim.listen();
    std::printf("listening on %s:%u\n", endpoint.address().to_string().c_str(), endpoint.port());
    std::fflush(stdout);

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&sim](const boost::system::error_code& ec, int) {
      if (!ec) sim.shutdown();
    });

    const bool quit_at_end = stdinEndMeansQuit();
    ravix_sim::CommandReader reader(
        io,
        [&sim](const std::string& line, bool too_long) {
          if (too_long) {
            std::puts("error line too long");
            std::fflush(stdout);
            return;
          }
          sim.command(line);
        },
        [&sim, quit_at_end] {
          if (quit_at_end) sim.shutdown();
        });
    reader.start();
    io.run();
    return 0;
  } catch (const std::exception& error) {
    // Binding the address is the usual failure; say why and fail.
    std::fprintf(stderr, "ravix_controller_sim: %s\n", error.what());
    return 1;
  }
}
