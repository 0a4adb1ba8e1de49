#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace fieldbus {

// Logs the first of a kind of event and then at most one entry each
// `interval`, telling how many were left out in between ("(N more since the
// last entry, not logged)"), so that no client can flood the log. The entries
// are WARNINGs: they tell of a client's mistake, not of a fault of the
// daemon. Any thread.
class ThrottledLog {
 public:
  explicit ThrottledLog(std::chrono::steady_clock::duration interval) : interval_(interval) {}

  // Logs `message` as the caller's (`func`, `line`) unless an entry was
  // logged less than the interval ago.
  void log(const std::string& message, const char* func, int line);

 private:
  const std::chrono::steady_clock::duration interval_;
  std::mutex mutex_;
  bool logged_ = false;                         // guarded by mutex_
  std::chrono::steady_clock::time_point last_;  // guarded by mutex_
  uint64_t left_out_ = 0;                       // guarded by mutex_
};

}  // namespace fieldbus
