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

namespace fieldbus {

namespace test_support {

// A loopback TCP port on which nothing listens: bound to port 0, read and
// released. Throws std::runtime_error when no socket can be bound.
int unusedPort();

// A child process started from a test: its stdin is a pipe the test writes
// to, its stdout (and, unless told otherwise, its stderr) goes into one pipe
// that a collector thread reads into a buffer the test can wait on. The
// destructor stops the child by its own PID (SIGTERM, then SIGKILL after a
// grace period) and reaps it.
//
// Thread: the output accessors and waits may be called from any thread; the
// operations that write, signal, wait for or stop the child belong to the
// thread that owns the object.
class ChildProcess {
 public:
  using Clock = std::chrono::steady_clock;

  // Where the child's stderr goes: into the collected output, or to the
  // test's own stderr.
  enum class Stderr { kCollect, kInherit };

  // Starts argv[0] (a path) with the given arguments.
  // Throws std::runtime_error when the pipes or the process cannot be made.
  explicit ChildProcess(const std::vector<std::string>& argv, Stderr stderr_to = Stderr::kCollect);
  ~ChildProcess();

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Writes one line (a newline is appended) to the child's stdin.
  // Returns false when the write fails (for instance the child has gone) or
  // stdin was closed.
  bool writeLine(const std::string& line);

  // Closes the child's stdin, so that it reads end of input. Safe to repeat.
  void closeStdin();

  // Sends `number` to the child by its PID; nothing once it has been reaped.
  void signal(int number);

  // Waits until a complete output line, from line number `from` on, satisfies
  // `match` and returns its line number, or nothing after `timeout` or at end
  // of output. `match` runs with the output lock held.
  std::optional<std::size_t> waitForLineAt(const std::function<bool(const std::string&)>& match,
                                           std::chrono::milliseconds timeout, std::size_t from = 0);

  // As waitForLineAt, but returns the line itself.
  std::optional<std::string> waitForLine(const std::function<bool(const std::string&)>& match,
                                         std::chrono::milliseconds timeout, std::size_t from = 0);

  // The number of complete output lines so far.
  std::size_t lineCount() const;

  // Complete output line number `index`. Throws std::out_of_range past the end.
  std::string lineAt(std::size_t index) const;

  // Every complete output line so far, each ended by a newline.
  std::string transcript() const;

  // Waits until the whole output so far contains `text`.
  bool waitForText(const std::string& text, std::chrono::milliseconds timeout);

  // Everything the child has written so far (including a partial last line).
  std::string output() const;

  // Waits for the child to end by itself and reaps it; returns its wait status
  // (as from waitpid), or nothing when it still runs after `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);

  // SIGTERM, then SIGKILL once `grace` has passed; reaps the child and the
  // collector thread. Returns the wait status (-1 when it could not be
  // reaped). Safe to call more than once.
  int stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

  // Asks the child to end: writes `line` and closes stdin, waits up to `wait`
  // for it to exit, and only then stops it as stop(grace) does. Returns the
  // wait status as stop() does.
  int quit(const std::string& line, std::chrono::milliseconds wait,
           std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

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

}  // namespace test_support

}  // namespace fieldbus
