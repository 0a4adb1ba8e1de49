// Process entry: wires the robot link, the register image, the XML-RPC
// service and, when asked for, the Modbus TCP server into the daemon, starts
// it, and serves both on the main thread's loop for the rest of the
// process's life.

#include <algorithm>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "daemon/DaemonUtils.h"
#include "daemon/FieldbusDaemon.h"
#include "daemon/Options.h"
#include "daemon/ServiceNotifier.h"
#include "enip/EnipServer.h"
#include "image/ExternIORunTime.h"
#include "image/Registers.h"
#include "link/ExternIORavix.h"
#include "log/Logger.h"
#include "log/ThrottledLog.h"
#include "modbus/ModbusServer.h"
#include "net/WriteGate.h"
#include "service/ExternIORpc.h"
#include "stats/BridgeStats.h"
#include "stats/EnipStats.h"
#include "stats/ModbusStats.h"
#include "stats/TraceRing.h"
#include "text/Text.h"

namespace fieldbus {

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
// The bridge's traffic counters: the exchange loop writes them, the XML-RPC
// service, the metrics and the Modbus status registers read them.
BridgeStats* g_bridge_stats = nullptr;
Daemon* g_daemon = nullptr;
// The last packages of the exchange, for "getTrace".
TraceRing* g_trace = nullptr;
// Readiness and watchdog notifications; inert outside a notify service.
ServiceNotifier* g_notifier = nullptr;
// The Modbus TCP server and its counters; only with --modbus.
ModbusStats* g_modbus_stats = nullptr;
modbus::Server* g_modbus = nullptr;
// The EtherNet/IP adapter and its counters; only with --enip.
EnipStats* g_enip_stats = nullptr;
enip::Server* g_enip = nullptr;
// Who may write over XML-RPC and Modbus, and the count of refused writes.
WriteGate* g_write_gate = nullptr;

// "HOST:PORT", with an IPv6 address in brackets.
std::string endpointText(const std::string& host, unsigned port) {
  const bool ipv6 = host.find(':') != std::string::npos;
  return (ipv6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

// Fills option.ip with the controller's address and logs which one was
// chosen and why. False (after an ERROR entry) when the name given with
// --controller cannot be resolved.
bool chooseController(const daemon_options::Options& options, ExternIOOption& option) {
  Logger* logger = Logger::getInstance();
  if (options.controller) {
    const daemon_options::Endpoint& given = *options.controller;
    std::string error;
    if (DaemonUtils::Net::resolve_ipv4(given.host, option.ip, error) != 0) {
      logger->log<Logger::ERROR>("Controller %s cannot be resolved: %s", __func__, __LINE__,
                                 given.host.c_str(), error.c_str());
      return false;
    }
    logger->log<Logger::INFO>("Controller %s (option --controller %s)", __func__, __LINE__,
                              endpointText(option.ip, given.port).c_str(),
                              endpointText(given.host, given.port).c_str());
    return true;
  }
  const std::string& interface = options.dedicated_interface;
  if (DaemonUtils::Net::select_vantirserverIP(DaemonUtils::Net::get_eth_list(), interface, option.ip) == 0) {
    logger->log<Logger::INFO>(
        "Controller %s (dedicated link: interface %s has an IPv4 address)", __func__, __LINE__,
        endpointText(option.ip, daemon_options::kDefaultControllerPort).c_str(), interface.c_str());
  } else {
    logger->log<Logger::INFO>(
        "Controller %s (local fallback: interface %s has no IPv4 address)", __func__, __LINE__,
        endpointText(option.ip, daemon_options::kDefaultControllerPort).c_str(), interface.c_str());
  }
  return true;
}

// Logs one INFO entry when SIGTERM or SIGINT arrives, then ends the process
// by that signal as before, so the exit status is what it always was. The
// signal is taken on the service's loop (asio's signal_set), not in a signal
// handler, so logging is safe.
void stopOnSignal(boost::asio::io_context& io) {
  auto signals = std::make_shared<boost::asio::signal_set>(io, SIGTERM, SIGINT);
  signals->async_wait([signals](const boost::system::error_code& error, int number) {
    if (error) return;
    Logger::getInstance()->log<Logger::INFO>("Fieldbus daemon stops: %s received", "stopOnSignal", __LINE__,
                                             number == SIGINT ? "SIGINT (Ctrl-C)" : "SIGTERM");
    boost::system::error_code ignored;
    signals->clear(ignored);  // the default action again
    std::raise(number);
  });
}

// The register image's fail-safe settings from the command line; logs them
// when there is an input timeout.
void setFailSafe(const daemon_options::Options& options) {
  ExternIORunTime::FailSafe fail_safe;
  fail_safe.input_timeout = std::chrono::milliseconds(options.input_timeout_ms);
  fail_safe.fault_action =
      options.fault_zero ? ExternIORunTime::FaultAction::Zero : ExternIORunTime::FaultAction::Hold;
  fail_safe.health_bit = options.health_bit;
  if (!g_runtime->setFailSafe(fail_safe)) throw std::invalid_argument("fail-safe settings refused");
  if (options.input_timeout_ms == 0) return;
  Logger::getInstance()->log<Logger::INFO>(
      "Input owners that write nothing for %s ms lose their registers, which then %s (option "
      "--input-timeout)",
      "setFailSafe", __LINE__, std::to_string(options.input_timeout_ms).c_str(),
      options.fault_zero ? "carry zero" : "keep their last values");
  if (options.health_bit >= 0) {
    Logger::getInstance()->log<Logger::INFO>(
        "Input bit %s carries 1 while some owner writes within the timeout, else 0 (option --health-bit)",
        "setFailSafe", __LINE__, std::to_string(options.health_bit).c_str());
  }
}

// A few times a timeout, on the service's loop, takes the registers of the
// owners that went quiet and logs one WARNING for each. The loop runs whether
// or not packages are exchanged, and the sweep takes only the input lock.
// Made once and never destroyed, as the other components.
class QuietOwnerWatch {
 public:
  QuietOwnerWatch(boost::asio::io_context& io, std::chrono::milliseconds timeout)
      : timer_(io),
        timeout_(timeout),
        period_(std::clamp(timeout / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(250))) {
    arm();
  }

 private:
  void arm() {
    timer_.expires_after(period_);
    timer_.async_wait([this](const boost::system::error_code& error) {
      if (error) return;
      sweep();
      arm();
    });
  }

  void sweep() {
    const bool zero = g_runtime->failSafe().fault_action == ExternIORunTime::FaultAction::Zero;
    for (const ExternIORunTime::QuietOwner& quiet : g_runtime->expireQuietOwners()) {
      const std::string owner = text::printable(quiet.owner, text::kQuotedStyle);
      Logger::getInstance()->log<Logger::WARNING>(
          "Input owner \"%s\" wrote nothing for %s ms: its %s registers are free and %s (option "
          "--input-timeout)",
          "watchQuietOwners", __LINE__, owner.c_str(), std::to_string(timeout_.count()).c_str(),
          std::to_string(quiet.registers).c_str(), zero ? "carry zero" : "keep their last values");
    }
  }

  boost::asio::steady_timer timer_;
  const std::chrono::milliseconds timeout_;
  const std::chrono::milliseconds period_;
};
QuietOwnerWatch* g_quiet_owner_watch = nullptr;

// Starts the Modbus server on the XML-RPC service's loop and logs where it
// listens. False (after an ERROR entry) when it cannot listen there.
bool startModbus(const daemon_options::Endpoint& endpoint) {
  Logger* logger = Logger::getInstance();
  const std::string asked = endpointText(endpoint.host, endpoint.port);
  try {
    g_modbus =
        new modbus::Server(g_rpc->ioContext(), *g_runtime, *g_modbus_stats, endpoint.host, endpoint.port, [] {
          const BridgeStats::Snapshot s = g_bridge_stats->snapshot();
          return modbus::LinkStatus{g_ravix->connectionState() != ExternIORavix::kDisconnected,
                                    s.output_packages, s.input_packages, s.link_losses};
        });
  } catch (const boost::system::system_error& e) {
    logger->log<Logger::ERROR>("Modbus TCP cannot listen on %s: %s", __func__, __LINE__, asked.c_str(),
                               e.code().message().c_str());
    return false;
  }
  g_modbus->setWriteGate(g_write_gate);
  g_modbus->setSlotWarn([](const std::string& message) {
    static ThrottledLog log(std::chrono::seconds(1));
    log.log(message, "logSlotEvent", __LINE__);
  });
  g_modbus->start();
  // The bound port, which differs from the one asked for when that was 0.
  logger->log<Logger::INFO>("Modbus TCP listening on %s (option --modbus)", __func__, __LINE__,
                            endpointText(endpoint.host, g_modbus->boundPort()).c_str());
  return true;
}

// Starts the EtherNet/IP adapter on the XML-RPC service's loop and logs where
// it listens. False (after an ERROR entry) when it cannot bind its ports.
bool startEnip(const daemon_options::Endpoint& endpoint, uint16_t io_port) {
  Logger* logger = Logger::getInstance();
  const std::string asked = endpointText(endpoint.host, endpoint.port);
  try {
    g_enip =
        new enip::Server(g_rpc->ioContext(), *g_runtime, *g_enip_stats, endpoint.host, endpoint.port, io_port,
                         enip::defaultIdentity(enip::machineSerial()), [] {
                           const BridgeStats::Snapshot s = g_bridge_stats->snapshot();
                           return enip::LinkStatus{g_ravix->connectionState() != ExternIORavix::kDisconnected,
                                                   s.output_packages, s.input_packages, s.link_losses};
                         });
  } catch (const boost::system::system_error& e) {
    logger->log<Logger::ERROR>("EtherNet/IP cannot listen on %s (I/O port %s): %s", __func__, __LINE__,
                               asked.c_str(), std::to_string(io_port).c_str(), e.code().message().c_str());
    return false;
  }
  g_enip->setWriteGate(g_write_gate);
  // What clients do to the adapter's connections: each kind of warning at
  // most once a second, with the count of those left out.
  static ThrottledLog enip_warnings[enip::kWarningKinds] = {
      ThrottledLog(std::chrono::seconds(1)), ThrottledLog(std::chrono::seconds(1)),
      ThrottledLog(std::chrono::seconds(1)), ThrottledLog(std::chrono::seconds(1)),
      ThrottledLog(std::chrono::seconds(1))};
  g_enip->setWarn([](enip::Warning kind, const std::string& message, const char* func, int line) {
    enip_warnings[static_cast<std::size_t>(kind)].log(message, func, line);
  });
  g_enip->start();
  // The bound ports, which differ from those asked for when they were 0.
  logger->log<Logger::INFO>(
      "EtherNet/IP adapter listening on %s (TCP and UDP), class 1 I/O on UDP port %s "
      "(option --enip)",
      __func__, __LINE__, endpointText(endpoint.host, g_enip->tcpPort()).c_str(),
      std::to_string(g_enip->ioPort()).c_str());
  return true;
}
}  // namespace

int programMain(int argc, char** argv) {
  const std::string program = "fieldbus_daemon";
  const daemon_options::ParseResult parsed = daemon_options::parse(argc, argv);
  if (!parsed.ok()) {
    std::cerr << program << ": " << parsed.error << "\n" << daemon_options::usage(program);
    return daemon_options::kExitUsage;
  }
  const daemon_options::Options& options = parsed.options;
  if (options.show == daemon_options::Options::Show::kHelp) {
    std::cout << daemon_options::usage(program);
    return EXIT_SUCCESS;
  }
  if (options.show == daemon_options::Options::Show::kVersion) {
    std::cout << daemon_options::versionText(program);
    return EXIT_SUCCESS;
  }

  // The process boundary: a component that throws during start-up or while
  // serving ends the process with a failure status after saying why.
  try {
    ExternIOOption option;
    if (!chooseController(options, option)) return EXIT_FAILURE;
    const int controller_port =
        options.controller ? options.controller->port : daemon_options::kDefaultControllerPort;

    g_ravix = new ExternIORavix(controller_port);
    g_ravix->setOutputFrequency(options.frequency);
    g_runtime = new ExternIORunTime();
    if (options.immediate_inputs) {
      // A changed input register ends the daemon thread's wait for the next
      // output package; the thread sends it.
      g_runtime->setInputChangeHook([] { g_ravix->wakeExchange(); });
    }
    setFailSafe(options);
    if (options.ranges) {
      // Set as a client's first setExternIORange would: the daemon thread
      // finds them at its first look and starts the exchange.
      const RegisterRanges& r = *options.ranges;
      // The parser checked them, the health bit included.
      if (!g_runtime->setRobotConfig(r))
        throw std::invalid_argument("--ranges refused by the register image");
      Logger::getInstance()->log<Logger::INFO>(
          "Ranges bits %d-%d, integers %d-%d, doubles %d-%d (option --ranges)", __func__, __LINE__,
          r.bit_first, r.bit_last, r.int_first, r.int_last, r.double_first, r.double_last);
    }
    g_bridge_stats = new BridgeStats();
    g_rpc = new ExternIORpc(g_runtime, g_ravix, options.listen.host, options.listen.port);
    g_rpc->setAllowedHosts(options.allowed_hosts);
    g_write_gate = new WriteGate(options.writers, [](const std::string& message) {
      Logger::getInstance()->log<Logger::WARNING>(message, "refused", __LINE__);
    });
    g_rpc->setWriteGate(g_write_gate);
    if (options.observe) g_rpc->setReadOnlyListener(options.observe->host, options.observe->port);
    g_rpc->setBridgeStats(g_bridge_stats);
    stopOnSignal(g_rpc->ioContext());
    if (options.input_timeout_ms > 0) {
      g_quiet_owner_watch =
          new QuietOwnerWatch(g_rpc->ioContext(), std::chrono::milliseconds(options.input_timeout_ms));
    }
    g_daemon = new Daemon(g_ravix, g_runtime, g_rpc);
    g_daemon->setBridgeStats(g_bridge_stats);
    g_trace = new TraceRing(static_cast<std::size_t>(options.trace_packages));
    g_rpc->setTraceRing(g_trace);
    if (options.modbus) {
      g_modbus_stats = new ModbusStats();
      g_rpc->setModbusStats(g_modbus_stats);
    }
    if (options.enip) {
      g_enip_stats = new EnipStats();
      g_rpc->setEnipStats(g_enip_stats);
    }
    g_daemon->setTraceRing(g_trace);
    g_daemon->setRealtimePriority(options.realtime_priority);
    g_daemon->setImmediateInputs(options.immediate_inputs);
    g_notifier = new ServiceNotifier();
    // The daemon thread reports while it waits for the ranges and before
    // every exchange cycle; a hung thread stops the watchdog pings.
    if (g_notifier->pingPeriod().count() > 0) g_daemon->setProgressHook([] { g_notifier->alive(); });

    // Every listener is bound before the robot is first connected to: a port
    // that is taken ends start-up without touching the robot.
    const auto listening = [&options] {
      // The bound port, which differs from the one asked for when that was 0.
      Logger::getInstance()->log<Logger::INFO>("XML-RPC and status page listening on %s (%s)", "main",
                                               __LINE__,
                                               endpointText(options.listen.host, g_rpc->boundPort()).c_str(),
                                               options.listen_given ? "option --listen" : "default");
      if (options.observe) {
        Logger::getInstance()->log<Logger::INFO>(
            "Read-only status page, /metrics and reading methods listening on %s (option --observe)", "main",
            __LINE__, endpointText(options.observe->host, g_rpc->readOnlyPort()).c_str());
      }
      if (g_write_gate->restricted()) {
        std::string writers;
        for (const net::Network& network : options.writers.networks()) {
          writers += (writers.empty() ? "" : ", ") + net::networkText(network);
        }
        Logger::getInstance()->log<Logger::INFO>(
            "Only %s may change registers (option --writers); other clients may only read", "main", __LINE__,
            writers.c_str());
      }
      return (!options.modbus || startModbus(*options.modbus)) &&
             (!options.enip || startEnip(*options.enip, options.enip_io_port));
    };
    if (!g_daemon->init<ExternIOOption, ExternIODataEx, ExternIODataEx>(option, kExchangePauseMicros,
                                                                        listening)) {
      Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon start fail", __func__, __LINE__);
      return EXIT_FAILURE;
    }
    // init() returns once every server listens: clients can connect now.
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

}  // namespace fieldbus

int main(int argc, char** argv) { return fieldbus::programMain(argc, argv); }
