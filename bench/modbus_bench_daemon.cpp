// The daemon as daemon/main.cpp wires it, with the Modbus server beside the
// XML-RPC service on a loop thread of its own, for bench/modbus_bench.py:
//   modbus_bench_daemon [PORT]      (Modbus on 127.0.0.1:PORT, default 5020)
// The status block reads the robot link's state and the bridge counters.
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>

#include "daemon/DaemonUtils.h"
#include "daemon/FieldbusDaemon.h"
#include "image/BridgeStats.h"
#include "image/ExternIORunTime.h"
#include "image/ModbusStats.h"
#include "image/Registers.h"
#include "link/ExternIORavix.h"
#include "log/Logger.h"
#include "modbus/ModbusServer.h"
#include "service/ExternIORpc.h"

namespace {
using Daemon = FieldbusDaemon<ExternIORavix, ExternIORunTime, ExternIORpc>;
constexpr uint64_t kExchangePauseMicros = 80;
}  // namespace

int main(int argc, char** argv) {
  try {
    const uint16_t port = argc > 1 ? static_cast<uint16_t>(std::stoi(argv[1])) : 5020;
    // Never destroyed, as in the daemon: the daemon thread may use them until exit.
    auto* ravix = new ExternIORavix();
    auto* runtime = new ExternIORunTime();
    auto* bridge = new BridgeStats();
    auto* rpc = new ExternIORpc(runtime, ravix);
    rpc->setBridgeStats(bridge);
    auto* daemon = new Daemon(ravix, runtime, rpc);
    daemon->setBridgeStats(bridge);
    auto* io = new boost::asio::io_context();
    auto* work =
        new boost::asio::executor_work_guard<boost::asio::io_context::executor_type>(io->get_executor());
    (void)work;
    auto* stats = new ModbusStats();
    auto* server = new modbus::Server(*io, *runtime, *stats, "127.0.0.1", port, [ravix, bridge] {
      const BridgeStats::Snapshot s = bridge->snapshot();
      return modbus::LinkStatus{ravix->connectionState() != ExternIORavix::kDisconnected, s.output_packages,
                                s.input_packages, s.link_losses};
    });
    server->start();
    new std::thread([io] { io->run(); });

    ExternIOOption option;
    DaemonUtils::Net::get_vantirserverIP(option.ip);
    if (!daemon->init<ExternIOOption, ExternIODataEx, ExternIODataEx>(option, kExchangePauseMicros)) {
      Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon start fail", __func__, __LINE__);
      return EXIT_FAILURE;
    }
    return rpc->run();
  } catch (const std::exception& e) {
    Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon exception %s", __func__, __LINE__, e.what());
  }
  return EXIT_FAILURE;
}
