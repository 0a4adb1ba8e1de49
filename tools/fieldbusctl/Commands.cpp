#include "tools/fieldbusctl/Commands.h"

#include <chrono>
#include <ostream>
#include <stdexcept>

#include "tools/fieldbusctl/CommandLine.h"
#include "tools/fieldbusctl/CommandTable.h"
#include "tools/fieldbusctl/DaemonClient.h"
#include "tools/fieldbusctl/Output.h"

namespace fieldbus {

namespace fieldbusctl {

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, const char* env_url) {
  Options o;
  try {
    o = parseOptions(args);
    // The environment's URL counts only when the command line names no daemon.
    if (!o.url && !o.host_or_port && env_url != nullptr && *env_url != '\0') {
      applyUrl(env_url, "FIELDBUSCTL_URL", o);
    }
    if (o.words.empty()) {
      if (o.help) {
        out << overview();
        return kExitOk;
      }
      throw UsageError("no command given");
    }
    const Command* command = findCommand(o.words[0]);
    if (command == nullptr) throw UsageError("unknown command \"" + printable(o.words[0]) + "\"");
    if (o.help) {
      out << "usage: " << synopsisOf(*command) << "\n\n" << command->help;
      return kExitOk;
    }
    if (!command->needs_daemon) return command->run({o, nullptr, out, err});
    DaemonClient client(o.host, o.port, std::chrono::milliseconds(o.timeout_ms), o.path);
    return command->run({o, &client, out, err});
  } catch (const UsageError& e) {
    err << "fieldbusctl: " << e.what() << "\n";
    // An error in the options leaves `o` empty, so the hint goes with it too.
    if (o.words.empty()) err << "run fieldbusctl --help for the commands\n";
    return kExitUsage;
  } catch (const TransportError& e) {
    err << "fieldbusctl: cannot reach the daemon: " << printable(e.what()) << "\n";
    return kExitUnreachable;
  } catch (const FaultError& e) {
    err << "fieldbusctl: the daemon answered with " << printable(e.what()) << "\n";
    return kExitBadAnswer;
  } catch (const AnswerError& e) {
    err << "fieldbusctl: unexpected answer: " << printable(e.what()) << "\n";
    return kExitBadAnswer;
  } catch (const std::exception& e) {
    // Nothing else is expected here; should anything come, it still ends in
    // a documented status rather than an abort.
    err << "fieldbusctl: " << printable(e.what()) << "\n";
    return kExitBadAnswer;
  }
}

}  // namespace fieldbusctl

}  // namespace fieldbus
