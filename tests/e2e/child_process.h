#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace e2e {

// A child process started from a test: its stdin is a pipe the test writes
// to, its stdout and stderr go into one pipe that a collector thread reads
// into a buffer the test can wait on. The destructor stops the child by its
// own PID (SIGTERM, then SIGKILL after a grace period) and reaps it.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Starts argv[0] (a path) with the given arguments.
  // Throws std::runtime_error when the pipes or the process cannot be made.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line (a newline is appended) to the child's stdin.
  // Returns false when the write fails (for instance the child has gone).
  bool writeLine(const std::string& line);

  // Waits until a complete output line, from line number `from` on, satisfies
  // `match` and returns it, or nothing after `timeout` or at end of output.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout, std::size_t from = 0);

  // The number of complete output lines so far.
  std::size_t lineCount() const;

  // Waits until the whole output so far contains `text`.
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout);

  // Everything the child has written so far.
  std::string output() const;

  // Waits for the child to end by itself and reaps it; returns its wait status
  // (as from waitpid), or nothing when it still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  // SIGTERM, then SIGKILL once `grace` has passed; reaps the child and the
  // collector thread. Returns the wait status. Safe to call more than once.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  void collect();

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> status_;  // set once the child has been reaped
  std::thread collector_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string text_;                // guarded by mutex_: all output
  std::vector<std::string> lines_;  // guarded by mutex_: complete lines
  std::size_t line_start_ = 0;      // guarded by mutex_: start of the partial line in text_
  bool eof_ = false;                // guarded by mutex_
};

}  // namespace e2e
