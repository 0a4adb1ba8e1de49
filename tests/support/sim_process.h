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
#include <utility>
#include <vector>

#include "support/child_process.h"

namespace fieldbus {

namespace test_support {

class SimProcess {
 public:
  static constexpr std::chrono::seconds kDefaultWait{10};

  // Starts the simulator with `--port 0` and `args`, and waits for its
  // "listening on 127.0.0.1:PORT" line. Throws std::runtime_error on failure.
  explicit SimProcess(const std::vector<std::string>& args = {})
      : process_(argv(args), ChildProcess::Stderr::kInherit) {
    const std::string listening = waitLine("listening on ");
    if (listening.empty()) throw std::runtime_error("simulator did not start listening");
    port_ = std::stoi(listening.substr(listening.rfind(':') + 1));
  }

  // Asks the simulator to quit, then ends it by its PID if it lingers.
  ~SimProcess() { process_.quit("quit", std::chrono::seconds(5), std::chrono::milliseconds(0)); }

  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }

  // Sends one control line and returns its "ok ..." or "error ..." answer;
  // empty when none came in time.
  std::string answer(const std::string& line) {
    const std::size_t from = lineCount();
    if (!process_.writeLine(line)) return "";
    const int at = waitFor(
        [](const std::string& l) { return l.rfind("ok ", 0) == 0 || l.rfind("error ", 0) == 0; }, from);
    if (at < 0) return "";
    next_ = static_cast<std::size_t>(at) + 1;
    return lineAt(at);
  }

  // Sends one control line; true when the simulator answered "ok ...".
  bool command(const std::string& line) { return answer(line).rfind("ok ", 0) == 0; }

  // The index of the first line at or after `from` for which `pred` holds,
  // waiting up to `limit` for it; -1 when none arrived in time.
  int waitFor(const std::function<bool(const std::string&)>& pred, std::size_t from,
              std::chrono::milliseconds limit = kDefaultWait) {
    const std::optional<std::size_t> at = process_.waitForLineAt(pred, limit, from);
    return at ? static_cast<int>(*at) : -1;
  }

  // Waits for a line at or after `from` that starts with `prefix`.
  int waitForPrefix(const std::string& prefix, std::size_t from,
                    std::chrono::milliseconds limit = kDefaultWait) {
    return waitFor([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; }, from, limit);
  }

  // The first line not yet passed by a cursor wait (waitLine or answer) that
  // satisfies `match`; empty after the wait or at end of output, and then
  // every line so far counts as passed.
  std::string waitLine(const std::function<bool(const std::string&)>& match,
                       std::chrono::milliseconds limit = kDefaultWait) {
    const int at = waitFor(match, next_, limit);
    if (at < 0) {
      next_ = lineCount();
      return "";
    }
    next_ = static_cast<std::size_t>(at) + 1;
    return lineAt(at);
  }

  std::string waitLine(const std::string& prefix) {
    return waitLine([&prefix](const std::string& l) { return l.rfind(prefix, 0) == 0; });
  }

  // Every line so far that starts with `prefix`.
  std::vector<std::string> linesWith(const std::string& prefix) const {
    std::vector<std::string> found;
    const std::size_t count = lineCount();
    for (std::size_t i = 0; i < count; ++i) {
      std::string line = process_.lineAt(i);
      if (line.rfind(prefix, 0) == 0) found.push_back(std::move(line));
    }
    return found;
  }

  std::size_t lineCount() const { return process_.lineCount(); }

  std::string lineAt(int index) const { return process_.lineAt(static_cast<std::size_t>(index)); }

  // Every line so far, one per entry (for failure messages).
  std::string transcript() const { return process_.transcript(); }

  void closeStdin() { process_.closeStdin(); }

  void signal(int number) { process_.signal(number); }

  // Waits for the process to end; its wait status, or -1 if it lingers.
  int waitExit() { return process_.waitExit(kDefaultWait).value_or(-1); }

 private:
  static std::vector<std::string> argv(const std::vector<std::string>& args) {
    std::vector<std::string> all = {FIELDBUS_BIN_DIR "/tools/ravix_controller_sim", "--port", "0"};
    all.insert(all.end(), args.begin(), args.end());
    return all;
  }

  ChildProcess process_;
  int port_ = 0;
  std::size_t next_ = 0;  // lines before it were passed by a cursor wait
};

}  // namespace test_support

}  // namespace fieldbus
