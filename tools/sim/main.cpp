// ravix_controller_sim: a stand-in controller on the Ravix protocol for tests
// and for users without a controller at hand. See usage() for the interface.

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "tools/sim/CommandReader.h"
#include "tools/sim/ControlClient.h"
#include "tools/sim/ControlServer.h"
#include "tools/sim/ControllerSim.h"
#include "tools/sim/SimCommands.h"

namespace fieldbus {

namespace {

// Writes the whole help to `out`; the control command list in the middle comes from commandHelp(),
// so it follows the command table rather than being repeated here.
void usage(std::FILE* out) {
  std::fputs(
      "usage: ravix_controller_sim [--address A] [--port P] [--rate HZ] [--print-inputs] [--demo]\n"
      "                            [--control ADDRESS:PORT] [--help]\n"
      "       ravix_controller_sim --send ADDRESS:PORT [COMMAND...]\n"
      "  --address A      address to listen on (default 127.0.0.1)\n"
      "  --port P         port to listen on (default 30004; 0 picks a free one)\n"
      "  --rate HZ        stream output packages at HZ instead of the requested frequency\n"
      "  --print-inputs   print a line for every input package whose values changed\n"
      "  --demo           stream lively values: bits 0..7 count half-seconds, int 0 counts\n"
      "                   packages, int 1 seconds, double 0 is a sine, double 1 a ramp;\n"
      "                   a set or toggle of one of them takes it out of the demo\n"
      "  --control ADDRESS:PORT\n"
      "                   also take control lines over TCP on a loopback address\n"
      "                   (port 0 picks a free one; prints \"control on A:P\")\n"
      "  --send ADDRESS:PORT [COMMAND...]\n"
      "                   send COMMAND (else each line of standard input) to a running\n"
      "                   simulator's --control port and print its answers; exit 1\n"
      "                   when one is an error\n"
      "An option with a value is given once. Prints \"listening on A:P\" once listening.\n"
      "Control lines on standard input (or the control port), each answered with\n"
      "\"ok NAME\" or \"error TEXT\" after any lines the command prints:\n",
      out);
  std::fputs(ravix_sim::commandHelp().c_str(), out);
  std::fputs(
      "Standard input ending on a pipe or terminal quits as well.\n"
      "exit status: 0 after quit or a signal, 1 when it cannot listen, 64 for a wrong\n"
      "command line.\n",
      out);
}

// The exit status for a wrong command line (EX_USAGE), as the daemon's.
constexpr int kExitUsage = 64;

// What the command line asks for besides running.
struct Request {
  bool help = false;
  std::string send;                   // --send ADDRESS:PORT
  std::vector<std::string> commands;  // the words after --send's address, as one line
};

// Value-less flags are checked first; every other argument takes the next one as its value. --help
// and --send end the scan at once, so words after them are never checked. On failure it prints the
// reason on stderr and returns false, with `options` possibly part-filled.
bool parseArguments(int argc, char** argv, ravix_sim::SimOptions& options, Request& request) {
  std::set<std::string> given;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      request.help = true;
      return true;
    }
    if (arg == "--print-inputs") {
      options.print_inputs = true;
      continue;
    }
    if (arg == "--demo") {
      options.demo = true;
      continue;
    }
    // This test runs before the name is known, so a trailing unknown option such as "--bogus" is
    // reported as a missing value, not as unknown.
    if (i + 1 >= argc) {
      std::fprintf(stderr, "missing value for %s\n", arg.c_str());
      return false;
    }
    // A second value would silently replace the first.
    if (!given.insert(arg).second) {
      std::fprintf(stderr, "%s is given more than once\n", arg.c_str());
      return false;
    }
    const char* value = argv[++i];
    char* end = nullptr;
    if (arg == "--address") {
      options.address = value;
    } else if (arg == "--port") {
      const long port = std::strtol(value, &end, 10);
      // The empty-text test is needed because strtol leaves `end` at the start of "", which would
      // otherwise pass as port 0; "80x" fails on *end and "70000" on the range.
      if (*value == '\0' || *end != '\0' || port < 0 || port > 65535) {
        std::fprintf(stderr, "bad port: %s\n", value);
        return false;
      }
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--rate") {
      const double rate = std::strtod(value, &end);
      // Zero, negatives, "inf" and overflowing text such as "1e999" are refused, so options.rate
      // stays 0 (each set-up's own frequency) only when --rate is absent.
      if (*value == '\0' || *end != '\0' || !std::isfinite(rate) || rate <= 0.0) {
        std::fprintf(stderr, "bad rate: %s\n", value);
        return false;
      }
      options.rate = rate;
    } else if (arg == "--control" || arg == "--send") {
      boost::asio::ip::tcp::endpoint endpoint;
      std::string error;
      // The endpoint is parsed only to check the text; the text itself is kept and parsed again
      // where it is used.
      if (!ravix_sim::parseControlEndpoint(value, endpoint, error)) {
        std::fprintf(stderr, "bad %s: %s\n", arg.c_str(), error.c_str());
        return false;
      }
      if (arg == "--control") {
        options.control = value;
      } else {
        // The rest of the line is the command to send.
        request.send = value;
        request.commands.assign(argv + i + 1, argv + argc);
        return true;
      }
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

int programMain(int argc, char** argv) {
  // Line buffering sends each printed line down a pipe as soon as it ends, not when a block fills.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  // A closed stdout pipe or client socket must not kill the process.
  ::signal(SIGPIPE, SIG_IGN);

  ravix_sim::SimOptions options;
  Request request;
  if (!parseArguments(argc, argv, options, request)) {
    usage(stderr);
    return kExitUsage;
  }
  if (request.help) {
    usage(stdout);
    return 0;
  }
  // Send mode returns here, before any listener or event loop is created.
  if (!request.send.empty()) return ravix_sim::sendCommands(request.send, request.commands);

  try {
    boost::asio::io_context io;
    // The work guard keeps io.run() from returning merely because no handler is pending, such as
    // before a client connects.
    auto work = boost::asio::make_work_guard(io);
    ravix_sim::ControllerSim sim(io, options);
    const auto endpoint = sim.listen();
    std::printf("listening on %s:%u\n", endpoint.address().to_string().c_str(), endpoint.port());
    std::fflush(stdout);

    // Declared before the control server, so it is destroyed after it and stays valid for the
    // server's handlers.
    boost::asio::steady_timer quit_timer(io);
    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&sim](const boost::system::error_code& ec, int) {
      if (!ec) sim.shutdown();
    });

    // Decided once, before reading starts, from what stdin is at launch.
    const bool quit_at_end = stdinEndMeansQuit();
    ravix_sim::CommandReader reader(
        io,
        [&sim](const std::string& line, bool too_long) {
          // An over-long line is answered with an error and never reaches the command handler.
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

    // Control lines over TCP: answered on their connection. A "quit" there
    // ends the simulator once its answer had a moment to leave.
    ravix_sim::ControlServer control(
        io, [&](const std::string& line, const std::function<void(const std::string&)>& reply) {
          // Only a command whose result has `quit` set schedules the delayed shutdown; any other
          // line ends here.
          if (!sim.commandFor(line, reply).quit) return;
          // The 100 ms let the answer be written before the connection and the loop are torn down.
          quit_timer.expires_after(std::chrono::milliseconds(100));
          quit_timer.async_wait([&](const boost::system::error_code&) {
            control.close();
            sim.shutdown();
          });
        });
    if (!options.control.empty()) {
      boost::asio::ip::tcp::endpoint endpoint;
      std::string error;
      // The result is ignored because parseArguments already accepted this text.
      ravix_sim::parseControlEndpoint(options.control, endpoint, error);
      const auto bound = control.listen(endpoint);
      // With port 0 the printed endpoint is the one actually bound, so a test can read the port
      // from this line.
      std::printf("control on %s\n", ravix_sim::endpointText(bound).c_str());
      std::fflush(stdout);
    }
    // Runs every handler on this thread; with the work guard held it returns only once the context
    // is stopped, and an exception thrown by a handler leaves it and reaches the catch below.
    io.run();
    return 0;
  } catch (const std::exception& error) {
    // Binding the address is the usual failure; say why and fail.
    std::fprintf(stderr, "ravix_controller_sim: %s\n", error.what());
    // Any std::exception from setup or from a handler ends here with status 1, not only a bind
    // failure.
    return 1;
  }
}

}  // namespace fieldbus

int main(int argc, char** argv) { return fieldbus::programMain(argc, argv); }
