#pragma once

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

#include "daemon/Realtime.h"
#include "log/Logger.h"
#include "stats/BridgeStats.h"
#include "stats/TraceRing.h"
#include "text/Text.h"

namespace fieldbus {

// Ties the three components together: the robot link (Ravix), the register
// image (RunTime) and the remote procedure service (Rpc). init() starts the
// service and its listeners, then makes the first connection attempt and
// starts the daemon thread; the daemon thread waits until a client has
// configured the register ranges, keeping the robot link connected
// meanwhile, and then runs the data exchange loop until the running flag is
// cleared.
//
// The components are not owned and must outlive the daemon. The daemon holds
// no lock of its own: after start-up only the daemon thread uses the robot
// link's connection, configuration and data operations.
//
// Components are used through these operations only (Option and the two record
// types are the template parameters of init, daemonLoop and dataExchangeLoop):
//   Ravix:   bool connectRobot(const Option&); bool configRobotDataExchange(const Option&);
//            startRobot(); stopRobot(); int connectionState(); int configState();
//            the state names kDisconnected, kStarted, kNotConfigured, kConfigured;
//            bool getRobotOutputData(RobotOut*, const Option&);
//            bool setRobotInputData(const RobotIn*, const Option&)
//   RunTime: bool waitConnect(Option*); setFieldbusInputData(const RobotOut*);
//            getFieldbusOutputData(RobotIn*); optionally
//            bool waitConnect(Option*, const std::function<void()>& on_poll)
//   Rpc:     bool init()
// With setImmediateInputs(true), Ravix also needs the clock type Clock,
// OutputWait waitRobotOutputData(RobotOut*, Clock::time_point wake_from)
// with the values kPackage, kNothing and kWoken, and clearWake().
// Option has the field ip and the six bounds as ranges(), comparable with !=.
// Optionally, Ravix's uint64_t skippedOutputPackages() says how many older
// output packages the last receive read but did not hand on; they are counted
// and traced.
namespace fieldbus_daemon_detail {
// True when Ravix offers the wait that a wake ends (see FieldbusDaemon).
template <typename Ravix, typename RobotOut, typename = void>
struct WaitsWithWake : std::false_type {};
template <typename Ravix, typename RobotOut>
struct WaitsWithWake<
    Ravix, RobotOut,
    std::void_t<decltype(std::declval<Ravix&>().waitRobotOutputData(
                    std::declval<RobotOut*>(), std::declval<typename Ravix::Clock::time_point>())),
                decltype(std::declval<Ravix&>().clearWake())>> : std::true_type {};
// True when Ravix can watch a connection that is not synchronising.
template <typename Ravix, typename = void>
struct WatchesIdleLink : std::false_type {};
template <typename Ravix>
struct WatchesIdleLink<Ravix, std::void_t<decltype(std::declval<Ravix&>().watchIdleLink())>>
    : std::true_type {};
// True when Ravix tells how many output packages its last receive skipped.
template <typename Ravix, typename = void>
struct CountsSkipped : std::false_type {};
template <typename Ravix>
struct CountsSkipped<Ravix, std::void_t<decltype(std::declval<const Ravix&>().skippedOutputPackages())>>
    : std::true_type {};
}  // namespace fieldbus_daemon_detail

template <typename Ravix, typename RunTime, typename Rpc>
class FieldbusDaemon {
 public:
  // How long the daemon thread waits after an exception escaped a component
  // operation, so that a component failing on every call neither floods the
  // log nor keeps a core busy.
  static constexpr std::chrono::milliseconds kExceptionBackoff{100};

  // Keeps the three pointers; the running flag is set, no thread exists yet.
  FieldbusDaemon(Ravix* ravix, RunTime* runtime, Rpc* rpc) : ravix_(ravix), runtime_(runtime), rpc_(rpc) {}

  // Clears the running flag and waits for the daemon thread, if one was made.
  // The thread must be able to get back to the running flag: a waitConnect that
  // never returns blocks this destructor. In the process the daemon is never
  // destroyed; tests rely on this to end the thread before the components go.
  ~FieldbusDaemon() {
    stop();
    if (daemon_thread_ && daemon_thread_->joinable()) daemon_thread_->join();
  }

  FieldbusDaemon(const FieldbusDaemon&) = delete;
  FieldbusDaemon& operator=(const FieldbusDaemon&) = delete;

  // `progress` is called on the daemon thread while it waits for the ranges
  // (at every poll, when the register image offers a wait with a poll
  // callback) and before every exchange cycle, so that a watchdog learns that
  // the thread makes progress; a thread stuck in a component operation stops
  // calling it. It must be cheap. Main thread, before init().
  void setProgressHook(std::function<void()> progress) { progress_ = std::move(progress); }

  // Start-up, on the main thread: the service's init(), which binds its
  // listener; then `listening`, when given, in which the caller binds its
  // other listeners and says where they listen; only then one connection
  // attempt to the robot (a failure is logged and start-up goes on), and the
  // daemon thread running daemonLoop with a shared copy of `option`. So a
  // listener that cannot be had (a port taken) ends start-up before the robot
  // is touched. Returns true when the service is up and the thread runs;
  // false when the service could not start (after logging "RPC init fail")
  // or `listening` answered false, in which cases neither the robot link nor
  // a thread was used. Exceptions from the components, from `listening` and
  // from thread creation propagate to the caller.
  template <typename Option, typename RobotOut, typename RobotIn>
  bool init(const Option& option, uint64_t pause_us, const std::function<bool()>& listening = {}) {
    Logger* logger = Logger::getInstance();
    logger->log<Logger::INFO>("Fieldbus daemon RPC init", __func__, __LINE__);
    if (!rpc_->init()) {
      logger->log<Logger::ERROR>("RPC init fail", __func__, __LINE__);
      return false;
    }
    logger->log<Logger::INFO>("Fieldbus daemon RPC init finish", __func__, __LINE__);
    if (listening && !listening()) return false;

    logger->log<Logger::INFO>("Fieldbus daemon connect robot", __func__, __LINE__);
    auto shared_option = std::make_shared<Option>(option);
    if (!ravix_->connectRobot(*shared_option)) {
      logger->log<Logger::ERROR>("Robot connect fail", __func__, __LINE__);
    }
    logger->log<Logger::INFO>("Fieldbus daemon connect robot finish", __func__, __LINE__);

    logger->log<Logger::INFO>("Fieldbus daemon create daemon loop", __func__, __LINE__);
    daemon_thread_ = std::make_unique<std::thread>([this, shared_option, pause_us]() {
      runDaemonThread<Option, RobotOut, RobotIn>(shared_option, pause_us);
    });
    logger->log<Logger::INFO>("Fieldbus daemon create daemon loop finish", __func__, __LINE__);
    return true;
  }

  // The daemon thread's body: waits for the range configuration, decides
  // whether the robot link's recipes must be configured again, and runs the
  // exchange loop; repeats while the running flag is set. Returns when the
  // running flag is clear or waitConnect answers false. An exception from
  // waitConnect is logged and the wait is tried again. Daemon thread only.
  template <typename Option, typename RobotOut, typename RobotIn>
  void daemonLoop(const std::shared_ptr<Option>& option, uint64_t pause_us) {
    Logger* logger = Logger::getInstance();
    fieldbusInit();
    Option previous = *option;
    while (running_.load()) {
      logger->log<Logger::INFO>("Fieldbus wait connect", __func__, __LINE__);
      bool configured = false;
      try {
        configured = waitForRanges(option.get());
      } catch (const std::exception& e) {
        logger->log<Logger::ERROR>("Fieldbus wait connect exception %s", __func__, __LINE__,
                                   logged(e).c_str());
        std::this_thread::sleep_for(kExceptionBackoff);
        continue;
      } catch (...) {
        logger->log<Logger::ERROR>("Fieldbus wait connect unknown exception", __func__, __LINE__);
        std::this_thread::sleep_for(kExceptionBackoff);
        continue;
      }
      if (!configured) {
        logger->log<Logger::INFO>("Fieldbus wait connection finish, but exit.", __func__, __LINE__);
        break;
      }
      logger->log<Logger::INFO>("Fieldbus connect", __func__, __LINE__);
      const bool reconfigure =
          ravix_->configState() == Ravix::kNotConfigured || optionsDiffer(*option, previous);
      previous = *option;
      dataExchangeLoop<Option, RobotOut, RobotIn>(reconfigure, *option, pause_us);
    }
  }

  // Logs the fieldbus side's start; it has nothing else to set up. Daemon thread.
  void fieldbusInit() {
    Logger* logger = Logger::getInstance();
    logger->log<Logger::INFO>("Fieldbus daemon fieldbus init", __func__, __LINE__);
    logger->log<Logger::INFO>("Fieldbus daemon fieldbus init finish", __func__, __LINE__);
  }

  // Runs exchange cycles until the running flag is clear. Each cycle brings
  // the robot link into the synchronising state as far as it can (connect,
  // configure, start), then moves the robot's outputs into the register image
  // and the image's inputs to the robot. Every decision reads the robot link's
  // state afresh. `reconfigure` forces one successful configuration even when
  // the robot link reports its recipes as configured. Logs nothing in normal
  // operation; an exception escaping a component is logged at ERROR and the
  // loop goes on with the next cycle after a short wait. Daemon thread only.
  template <typename Option, typename RobotOut, typename RobotIn>
  void dataExchangeLoop(bool reconfigure, const Option& option, uint64_t pause_us) {
    // Made once and reused by every cycle; value-initialised, so zero-filled.
    auto robot_out = std::make_unique<RobotOut>();
    auto robot_in = std::make_unique<RobotIn>();
    while (running_.load()) {
      if (progress_) progress_();
      try {
        exchangeCycle(reconfigure, option, pause_us, robot_out.get(), robot_in.get());
      } catch (const std::exception& e) {
        Logger::getInstance()->log<Logger::ERROR>("Fieldbus data exchange exception %s", __func__, __LINE__,
                                                  logged(e).c_str());
        std::this_thread::sleep_for(kExceptionBackoff);
      } catch (...) {
        Logger::getInstance()->log<Logger::ERROR>("Fieldbus data exchange unknown exception", __func__,
                                                  __LINE__);
        std::this_thread::sleep_for(kExceptionBackoff);
      }
    }
  }

  // Counters the daemon thread updates from the exchange cycles: packages each
  // way and the robot link's connections and losses. Not owned; null (the
  // default) counts nothing. Set before init(), or before calling the loops
  // directly.
  void setBridgeStats(BridgeStats* stats) { stats_ = stats; }

  // The ring that keeps every exchanged package: each cycle that received an
  // output package appends it, with its receive time and the input package
  // the same cycle sent (or tried to send). Not owned; null (the default)
  // keeps nothing. Needs RobotOut and RobotIn to be ExternIODataEx. Set before
  // init(), or before calling the loops directly.
  void setTraceRing(TraceRing* trace) { trace_ = trace; }

  // Runs the daemon thread under SCHED_FIFO at `priority` with the process's
  // memory locked (Realtime.h), applied by the thread itself at its start;
  // 0 (the default) leaves it at normal priority. Set before init().
  void setRealtimePriority(int priority) { realtime_priority_ = priority; }

  // The shortest time from one input package to an extra one that a write
  // asks for: a flood of writes adds at most one input package per interval
  // (2,000 a second) to the one per output package, and a write waits at
  // most this long (plus the send) for its package.
  static constexpr std::chrono::microseconds kImmediateInputSpacing{500};

  // With `on`, a write that changes an input register between two output
  // packages is sent at once: the register image's change hook calls the
  // robot link's wakeExchange(), which ends the daemon thread's wait for the
  // next output package, and the thread sends one input package with every
  // change made until it reads the image; writes that land together go out
  // together. Extra packages are at least `spacing` after the previous input
  // package of either kind; the package per output package is sent as
  // always. Off (the default): one input package per output package only.
  // Set before init(), or before calling the loops directly.
  void setImmediateInputs(bool on, std::chrono::microseconds spacing = kImmediateInputSpacing) {
    immediate_inputs_ = on;
    immediate_spacing_ = spacing;
  }

  // Clears the running flag; the daemon thread leaves its loops at the next
  // check. Any thread. Nothing in the daemon process calls it.
  void stop() { running_.store(false); }

  // True when the two options differ in the address or in any bound.
  template <typename Option>
  static bool optionsDiffer(const Option& a, const Option& b) {
    return a.ip != b.ip || a.ranges() != b.ranges();
  }

 private:
  // An exception's text as a log entry may carry it: the components' texts
  // can quote what the controller or a client sent.
  static std::string logged(const std::exception& e) {
    return text::printable(e.what(), text::logStyle(kMaxLoggedText));
  }
  static constexpr std::size_t kMaxLoggedText = 1024;

  // True when RunTime has waitConnect(Option*, const std::function<void()>&).
  template <typename Option, typename = void>
  struct WaitsWithPoll : std::false_type {};
  template <typename Option>
  struct WaitsWithPoll<Option, std::void_t<decltype(std::declval<RunTime&>().waitConnect(
                                   std::declval<Option*>(), std::declval<const std::function<void()>&>()))>>
      : std::true_type {};

  // The register image's wait for the ranges. When the image offers a wait
  // with a poll callback, every poll reports progress and keeps the robot
  // link true to the controller: connected again after a loss (with the
  // link's own back-off) and a connection the controller closed noticed, so
  // that what the link reports holds before the ranges are set too.
  template <typename Option>
  bool waitForRanges(Option* option) {
    if constexpr (WaitsWithPoll<Option>::value) {
      // The address does not change while waiting; the bounds are not used.
      const Option target = *option;
      return runtime_->waitConnect(option, [this, &target] {
        if (progress_) progress_();
        trackLink(target);
      });
    }
    return runtime_->waitConnect(option);
  }

  // One look at the robot link while no exchange runs: a connection attempt
  // when disconnected, else a check that the controller has not closed the
  // connection. Daemon thread.
  template <typename Option>
  void trackLink(const Option& option) {
    const int32_t state = ravix_->connectionState();
    if (stats_ != nullptr) stats_->connectionSeen(state);
    if (state == Ravix::kDisconnected) {
      ravix_->connectRobot(option);
      return;
    }
    if constexpr (fieldbus_daemon_detail::WatchesIdleLink<Ravix>::value) ravix_->watchIdleLink();
  }

  template <typename Option, typename RobotOut, typename RobotIn>
  void runDaemonThread(const std::shared_ptr<Option>& option, uint64_t pause_us) {
    // The thread's outer boundary: anything escaping here would end the process.
    try {
      if (realtime_priority_ > 0) Realtime::applyToCurrentThread(realtime_priority_);
      daemonLoop<Option, RobotOut, RobotIn>(option, pause_us);
    } catch (const std::exception& e) {
      Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon loop exception %s", "daemonLoop", __LINE__,
                                                logged(e).c_str());
    } catch (...) {
      Logger::getInstance()->log<Logger::ERROR>("Fieldbus daemon loop unknown exception", "daemonLoop",
                                                __LINE__);
    }
  }

  // One exchange cycle; the running flag was checked just before.
  template <typename Option, typename RobotOut, typename RobotIn>
  void exchangeCycle(bool& reconfigure, const Option& option, uint64_t pause_us, RobotOut* robot_out,
                     RobotIn* robot_in) {
    if (pause_us > 0) {
      // One sleep; an interrupted sleep is not resumed.
      timespec pause{};
      pause.tv_sec = static_cast<time_t>(pause_us / 1000000);
      pause.tv_nsec = static_cast<long>((pause_us % 1000000) * 1000);
      nanosleep(&pause, nullptr);
    }
    const int32_t connection_state = ravix_->connectionState();
    if (stats_ != nullptr) stats_->connectionSeen(connection_state);
    if (connection_state == Ravix::kDisconnected) {
      ravix_->connectRobot(option);
      return;
    }
    if (ravix_->configState() != Ravix::kConfigured || reconfigure) {
      if (ravix_->connectionState() == Ravix::kStarted) ravix_->stopRobot();
      if (ravix_->configRobotDataExchange(option)) reconfigure = false;
    }
    if (ravix_->connectionState() != Ravix::kStarted && ravix_->connectionState() != Ravix::kDisconnected) {
      ravix_->startRobot();
    }
    if (ravix_->connectionState() != Ravix::kStarted) return;
    // The output package's arrival is when the robot link hands it over: one
    // clock read, shared by the counters and the trace ring, and only when a
    // package arrived and something keeps it. The cycle's time runs from
    // there to the input package's send, a second read only while counting.
    bool received = false;
    if constexpr (fieldbus_daemon_detail::WaitsWithWake<Ravix, RobotOut>::value) {
      if (immediate_inputs_) {
        const auto wait = ravix_->waitRobotOutputData(robot_out, last_input_at_ + immediate_spacing_);
        if (wait == Ravix::OutputWait::kWoken) {
          sendImmediateInput(option, robot_in);
          return;
        }
        received = wait == Ravix::OutputWait::kPackage;
      } else {
        received = ravix_->getRobotOutputData(robot_out, option);
      }
    } else {
      received = ravix_->getRobotOutputData(robot_out, option);
    }
    BridgeStats::Clock::time_point received_at;
    uint64_t skipped = 0;
    if (received) {
      if (stats_ != nullptr || trace_ != nullptr) received_at = BridgeStats::Clock::now();
      if constexpr (fieldbus_daemon_detail::CountsSkipped<Ravix>::value) {
        skipped = static_cast<uint64_t>(ravix_->skippedOutputPackages());
      }
      runtime_->setFieldbusInputData(robot_out);
      if (stats_ != nullptr) stats_->outputReceived(received_at, skipped);
    }
    if constexpr (fieldbus_daemon_detail::WaitsWithWake<Ravix, RobotOut>::value) {
      // This package carries every change made so far: a wake already
      // pending for one of them is dropped before the image is read.
      if (immediate_inputs_) ravix_->clearWake();
    }
    runtime_->getFieldbusOutputData(robot_in);
    const bool sent = ravix_->setRobotInputData(robot_in, option);
    if (immediate_inputs_) last_input_at_ = ImmediateClock::now();
    if (sent && stats_ != nullptr) {
      stats_->inputSent();
      if (received) stats_->cycleMeasured(BridgeStats::Clock::now() - received_at);
    }
    if (received && trace_ != nullptr) {
      const auto since_epoch = received_at.time_since_epoch();
      trace_->record(std::chrono::duration_cast<std::chrono::microseconds>(since_epoch).count(), *robot_out,
                     *robot_in, skipped);
    }
  }

  // A write woke the wait: one input package with the image as it is now,
  // outside the one-per-output-package rhythm. Not traced (the trace pairs
  // packages by output package). A failed send still starts the spacing, so
  // that a link that cannot send is not asked again at once.
  template <typename Option, typename RobotIn>
  void sendImmediateInput(const Option& option, RobotIn* robot_in) {
    ravix_->clearWake();
    runtime_->getFieldbusOutputData(robot_in);
    const bool sent = ravix_->setRobotInputData(robot_in, option);
    last_input_at_ = ImmediateClock::now();
    if (sent && stats_ != nullptr) stats_->immediateInputSent();
  }

  Ravix* ravix_;
  RunTime* runtime_;
  Rpc* rpc_;
  BridgeStats* stats_ = nullptr;
  TraceRing* trace_ = nullptr;
  int realtime_priority_ = 0;  // set before the daemon thread exists
  // setImmediateInputs(); set before the daemon thread exists.
  bool immediate_inputs_ = false;
  std::chrono::microseconds immediate_spacing_{kImmediateInputSpacing};
  // When the last input package was sent (daemon thread only; kept only
  // with immediate inputs).
  using ImmediateClock = std::chrono::steady_clock;
  ImmediateClock::time_point last_input_at_{};
  std::atomic<bool> running_{true};
  std::function<void()> progress_;  // set before the daemon thread exists; read by it only
  std::unique_ptr<std::thread> daemon_thread_;
};

}  // namespace fieldbus
