#pragma once

// Runs ravix_controller_sim as a child process on a free loopback port, feeds
// it control lines on its stdin and collects its stdout lines, so that tests
// can wait for its event lines ("started", "input ...") with a time limit.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace robotlink_test {

using test_support::unusedPort;

class SimProcess {
 public:
  static constexpr std::chrono::seconds kDefaultWait{10};

  // Starts the simulator with `--port 0` and `args`, and waits for its
  // "listening on 127.0.0.1:PORT" line. Throws std::runtime_error on failure.
  explicit SimProcess(const std::vector<std::string>& args)
      : process_(argv(args), Process::Stderr::kInherit) {
    const int at = waitForPrefix("listening on ", 0);
    if (at < 0) throw std::runtime_error("simulator did not start listening");
    const std::string line = lineAt(at);
    port_ = std::stoi(line.substr(line.rfind(':') + 1));
  }

  // Asks the simulator to quit, then ends it by its PID if it lingers.
  ~SimProcess() { process_.quit("quit", std::chrono::seconds(5), std::chrono::milliseconds(0)); }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }

  // Sends one control line and waits for its "ok ..." answer; false when the
  // simulator answered otherwise or not at all.
  bool command(const std::string& line) {
    const std::size_t from = lineCount();
    if (!process_.writeLine(line)) return false;
    const int at = waitFor(
        [](const std::string& l) { return l.rfind("ok ", 0) == 0 || l.rfind("error", 0) == 0; }, from);
    return at >= 0 && lineAt(at).rfind("ok ", 0) == 0;
  }

  // The index of the first line at or after `from` for which `pred` holds,
  // waiting up to `limit` for it; -1 when none arrived in time.
  int waitFor(const std::function<bool(const std::string&)>& pred, std::size_t from,
              std::chrono::milliseconds limit = kDefaultWait) {
    const std::optional<std::size_t> at = process_.waitForLineAt(pred, limit, from);
    return at ? static_cast<int>(*at) : -1;
  }

  // Waits for a line that starts with `prefix`.
  int waitForPrefix(const std::string& prefix, std::size_t from,
                    std::chrono::milliseconds limit = kDefaultWait) {
    return waitFor([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from, limit);
  }

  std::size_t lineCount() const { return process_.lineCount(); }

  std::string lineAt(int index) const { return process_.lineAt(static_cast<std::size_t>(index)); }

  // Every line so far, one per entry (for failure messages).
  std::string transcript() const { return process_.transcript(); }

 private:
  using Process = test_support::ChildProcess;

  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> all = {FIELDBUS_BIN_DIR "/tools/ravix_controller_sim", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  Process process_;
  int port_ = 0;
};

}  // namespace robotlink_test
