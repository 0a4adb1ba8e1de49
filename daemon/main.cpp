// Process entry: wires the robot link, the register image and the XML-RPC
// service into the daemon, starts it, and serves XML-RPC calls on the main
// thread for the rest of the process's life.

#include <cstdint>
#include <cstdlib>
#include <exception>

#include "daemon/DaemonUtils.h"
#include "daemon/FieldbusDaemon.h"
#include "daemon/Logger.h"
#include "daemon/ServiceNotifier.h"
#include "externio/ExternIORavix.h"
#include "externio/ExternIORpc.h"
#include "externio/ExternIORunTime.h"
#include "externio/ExternIOTypes.h"
#include "externio/TraceRing.h"

namespace {
using Daemon = FieldbusDaemon<ExternIORavix, ExternIORunTime, ExternIORpc>;

// Pause at the start of every exchange cycle, in microseconds.
constexpr uint64_t kExchangePauseMicros = 80;

// The components and the daemon live until the process ends; the daemon
// thread may still be using them then, so they are never destroyed. Held here
// so that they stay reachable for the whole run.
ExternIORavix* g_ravix = nullptr;
ExternIORunTime* g_runtime = nullptr;
ExternIORpc* g_rpc = nullptr;
Daemon* g_daemon = nullptr;
// The last packages of the exchange, for "getTrace".
TraceRing* g_trace = nullptr;
// Readiness and watchdog notifications; inert outside a notify service.
ServiceNotifier* g_notifier = nullptr;
}  // namespace

int main() {
  // The process boundary: a component that throws during start-up or while
  // serving ends the process with a failure status after saying why.
  try {
    g_ravix = new ExternIORavix();
    g_runtime = new ExternIORunTime();
    g_rpc = new ExternIORpc(g_runtime, g_ravix);
    g_daemon = new Daemon(g_ravix, g_runtime, g_rpc);
    g_daemon->setBridgeStats(g_rpc->bridgeStats());
    g_trace = new TraceRing(TraceRing::kDefaultCapacity);
    g_rpc->setTraceRing(g_trace);
    g_daemon->setTraceRing(g_trace);
    g_notifier = new ServiceNotifier();
    // The daemon thread reports while it waits for the ranges and before
    // every exchange cycle; a hung thread stops the watchdog pings.
    if (g_notifier->pingPeriod().count() > 0) g_daemon->setProgressHook([] { g_notifier->alive(); });

    ExternIOOption option;
    // Either the dedicated-link or the loopback address is written; the
    // result code only says which.
    DaemonUtils::Net::get_vantirserverIP(option.ip);

    if (!g_daemon->init<ExternIOOption, ExternIODataEx, ExternIODataEx>(option, kExchangePauseMicros)) {
      Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon start fail", __func__, __LINE__);
      return EXIT_FAILURE;
    }
    // init() returns once the XML-RPC server listens: clients can connect now.
    if (!g_notifier->ready()) {
      Logger::getInstance()->log<Logger::ERROR>("Service manager notification fail", __func__, __LINE__);
    }
    return g_rpc->run();
  } catch (const std::exception& e) {
    Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon exception %s", __func__, __LINE__, e.what());
  } catch (...) {
    Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon unknown exception", __func__, __LINE__);
  }
  return EXIT_FAILURE;
}
