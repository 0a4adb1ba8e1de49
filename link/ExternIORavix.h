#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "Ravix/RavixClientInterface.h"
#include "VantirException.h"
#include "image/Registers.h"
#include "link/OutageReport.h"
#include "link/RetryBackoff.h"

namespace fieldbus {

// The daemon's one connection to the robot controller: the protocol client,
// the input recipe (registers clients write) and the output recipe (registers
// the controller streams). After start-up only the daemon thread calls its
// operations; connectionState() and configState() may be read from any thread.
class ExternIORavix {
 public:
  using Clock = std::chrono::steady_clock;

  static constexpr int kControllerPort = 30004;
  // The output stream rate asked for unless setOutputFrequency() says otherwise.
  static constexpr double kDefaultOutputFrequency = 50.0;
  // While synchronising, the longest time without a data package of the
  // output recipe before the link counts as lost, whatever else arrives.
  static constexpr std::chrono::milliseconds kOutputTimeout{1000};

  // The values of connectionState().
  enum ConnectionState : int32_t {
    kDisconnected = 0,  // no connection; the exchange loop connects
    kConnected = 1,     // connected and protocol version 1 accepted
    kStarted = 2,       // synchronising: output packages stream, input packages are sent
    kPaused = 3,        // synchronisation paused
  };
  // The values of configState().
  enum ConfigState : int32_t {
    kNotConfigured = 0,  // no configuration on this connection yet
    kConfigured = 1,     // the last configuration set up both recipes
    kConfigFailed = 2,   // the controller refused the last configuration's set-up or types
  };

  // `controller_port` is the controller's TCP port and `clock` paces the
  // retry back-off (not owned); tests point both elsewhere.
  explicit ExternIORavix(int controller_port = kControllerPort,
                         RetryBackoff::Clock& clock = RetryBackoff::systemClock());
  ~ExternIORavix();
  ExternIORavix(const ExternIORavix&) = delete;
  ExternIORavix& operator=(const ExternIORavix&) = delete;

  // Connects to option.ip at the controller port and negotiates protocol
  // version 1. True on success: connection state 1, whatever it was before.
  // False when the connection fails or the version is refused (the connection
  // is then closed); the state is left as it was. After a failure, or after the
  // link was lost, the next call first sleeps out its back-off. Catches the
  // library's exceptions; thread: main at start-up, then the daemon thread.
  bool connectRobot(const ExternIOOption& option);
  // The output stream rate, in Hz, that configurations ask the controller
  // for (finite and above 0; the controller decides what it accepts). Main
  // thread, before the daemon thread exists.
  void setOutputFrequency(double hz) { output_frequency_ = hz; }
  double outputFrequency() const { return output_frequency_; }

  // Logs the option's ranges, then sets up the input recipe for them and the
  // output recipe at outputFrequency(), and checks that the controller
  // declared the type each variable needs (UINT32 for the bit words, BOOL for
  // single bits, INT32 and DOUBLE for the number registers). True on success
  // (kConfigured). False when a set-up is refused, a type does not fit, or the
  // link is lost (logged; no recipe is kept, so nothing is sent or read until
  // a configuration succeeds): a refusal or a type that does not fit is
  // kConfigFailed, keeps the connection and backs off the next configuration
  // (the ERROR entry of a refused set-up names the rate asked for);
  // a lost link (end of file, a time-out) returns the connection state to
  // kDisconnected and the configuration state as linkLost() leaves it, never
  // kConfigFailed. False at once, changing nothing, when
  // not connected. Catches the library's exceptions; daemon thread.
  bool configRobotDataExchange(const ExternIOOption& option);
  // Starts synchronisation; true when the controller confirmed (kStarted).
  // False at once, without asking, unless connected and configured. A refusal
  // backs off the next start; a lost link (including no answer within
  // 1000 ms) returns the connection state to kDisconnected. Catches the
  // library's exceptions; daemon thread.
  bool startRobot();
  // Pauses synchronisation; true when the controller confirmed (kPaused).
  // A lost link (including no answer within 1000 ms) returns the connection
  // state to kDisconnected. Catches the library's exceptions; daemon thread.
  bool stopRobot();

  // While connected but not synchronising (kConnected, kPaused), when
  // nothing else reads the connection: notices a controller that closed or
  // reset it, logs the loss and reflects it as a lost link (kDisconnected,
  // the next connection attempt backed off). True while the link stands.
  // Does nothing else while synchronising (the receive notices a loss
  // there) or disconnected; reads nothing, never waits. Daemon thread.
  bool watchIdleLink();

  // What the link can tell about a link that does not work, for the status
  // and the metrics.
  struct Diagnosis {
    // "ADDRESS:PORT" of the controller that the last connection attempt
    // went to; empty before the first.
    std::string controller;
    // The last failure of the link, as its ERROR entry says it (cause of a
    // failed connection, why the link was lost, a refused configuration);
    // empty when the last connection or configuration succeeded.
    std::string last_error;
    // True from a failed connection attempt or a lost link until a
    // connection succeeds: the exchange loop keeps trying again.
    bool retrying = false;
    // While retrying: milliseconds until the back-off lets the next attempt
    // go, 0 when it may go now.
    int64_t retry_in_ms = 0;
  };
  // Any thread; takes a lock that only failures, connections and
  // configurations take besides, never an exchange cycle.
  Diagnosis diagnosis() const;

  // Output packages that the last getRobotOutputData or waitRobotOutputData
  // that answered a package read but did not hand on: when the loop fell
  // behind it reads every package waiting and hands on only the newest, so
  // the others are never answered with an input package. Daemon thread.
  uint64_t skippedOutputPackages() const { return skipped_; }

  // A ConnectionState value. Any thread, no lock.
  int32_t connectionState() const { return connection_state_.load(std::memory_order_relaxed); }
  // A ConfigState value. Any thread, no lock.
  int32_t configState() const { return config_state_.load(std::memory_order_relaxed); }

  // Does nothing; the connection closes when the component is destroyed.
  void exit();

  // Waits for the controller's newest output package and unpacks all 128 bit,
  // 48 integer and 48 double output registers into `record` (the option is
  // not consulted). False, with the record untouched, when there is no output
  // recipe, the package was for another recipe, or the receive failed (logged;
  // a lost link returns the connection state to kDisconnected). No package of
  // the output recipe for kOutputTimeout counts as a lost link too: the
  // receive waits no longer than that after the last one. Catches
  // the library's exceptions; daemon thread; takes the recipe's lock once.
  bool getRobotOutputData(ExternIODataEx* record, const ExternIOOption& option);
  // Stores the registers within the option's ranges into the input recipe and
  // sends one input package; true once sent. False when there is no input
  // recipe (nothing sent) or the send failed (logged; a lost link returns the
  // connection state to kDisconnected). Catches the library's exceptions;
  // daemon thread; takes the recipe's lock once for the values and once for
  // the send.
  bool setRobotInputData(const ExternIODataEx* record, const ExternIOOption& option);

  // What waitRobotOutputData ended with.
  enum class OutputWait { kPackage, kNothing, kWoken };
  // As getRobotOutputData, but the wait also ends (kWoken, record untouched,
  // nothing read) when wakeExchange() was called and `wake_from` has come; a
  // wake before `wake_from` waits for it. kPackage when the record was
  // filled, kNothing when getRobotOutputData would have answered false. The
  // wake stays pending until clearWake(). Daemon thread.
  OutputWait waitRobotOutputData(ExternIODataEx* record, Clock::time_point wake_from);
  // Any thread: ends the daemon thread's current or next waitRobotOutputData
  // early, so that it sends the input registers without waiting for the next
  // output package. Wakes before the next clearWake() coalesce. Never throws.
  void wakeExchange() { client_.wake(); }
  // Daemon thread, before reading the input registers to send: drops a
  // pending wake; a wakeExchange() after it wakes the next wait.
  void clearWake() { client_.clearWake(); }

  // The input recipe's variable names for the option's ranges, in wire order.
  // Pure; any thread.
  static std::vector<std::string> inputNameList(const ExternIOOption& option);
  // The output recipe's 162 variable names, in wire order. Pure; any thread.
  static std::vector<std::string> outputNameList();

 private:
  // Where the register variables of one recipe are: their byte offsets in
  // the recipe's encoded values (RavixRecipe::Values::encoded), -1 for those
  // it lacks; resolved once per configuration, after the types were checked,
  // so that a cycle looks up no name and moves each register straight
  // between the package bytes and the record.
  struct RegisterSlots {
    int word0 = -1;
    int word1 = -1;
    std::array<int, kBitRegisterCount> bit{};  // single bits from 64; -1 below
    std::array<int, kIntRegisterCount> integer{};
    std::array<int, kDoubleRegisterCount> real{};
  };
  static RegisterSlots resolveSlots(VANTIR::RavixRecipe& recipe, bool output);

  // getRobotOutputData's body; with `wake_from` it is waitRobotOutputData.
  // Log entries name `caller`.
  OutputWait receiveOutput(ExternIODataEx* record, const Clock::time_point* wake_from, const char* caller);

  // Reflects a lost link: connection state kDisconnected, configured recipes
  // counted as unconfigured and dropped (their ids belonged to the old
  // connection), and the next connection attempt backed off.
  // `reason` is kept as the last error.
  void linkLost(const std::string& reason);
  // Logs a failed configuration and backs off or drops the link; `reason`
  // is kept as the last error.
  void configFailed(bool link_intact, const std::string& reason);
  // Keeps `text` as the last error (empty clears it), and whether the
  // connection is being retried.
  void noteLinkError(const std::string& text, bool retrying);

  VANTIR::RavixClientInterface client_;
  VANTIR::RavixRecipeSharedPtr input_recipe_;
  VANTIR::RavixRecipeSharedPtr output_recipe_;
  std::atomic<int32_t> config_state_{kNotConfigured};
  std::atomic<int32_t> connection_state_{kDisconnected};
  RegisterSlots input_slots_;
  RegisterSlots output_slots_;
  // While synchronising: when the link counts as lost unless a package of the
  // output recipe arrives first.
  Clock::time_point output_deadline_{};
  int controller_port_;
  double output_frequency_ = kDefaultOutputFrequency;
  // Failed connections and lost links; cleared by a received output package.
  RetryBackoff connect_backoff_;
  // Which failed connection attempts are logged while the controller stays
  // unreachable; ended by a successful connection.
  OutageReport outage_;
  // Failed configurations and starts on one connection; cleared by their own
  // success and by a new connection.
  RetryBackoff config_backoff_;
  RetryBackoff start_backoff_;
  RetryBackoff::Clock* clock_;
  // See skippedOutputPackages().
  uint64_t skipped_ = 0;
  // What diagnosis() answers: written by the daemon thread (and the main
  // thread at start-up) on connections and failures only.
  mutable std::mutex diagnosis_mutex_;
  std::string controller_;
  std::string last_error_;
  bool retrying_ = false;
  RetryBackoff::TimePoint retry_at_{};  // while retrying_
};

}  // namespace fieldbus
