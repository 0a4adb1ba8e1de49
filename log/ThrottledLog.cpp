/*
 * Rate-limits warning entries with a mutex-guarded time of the last entry and a count of skipped
 * calls. The count is read and reset under the lock, and the entry is written after the lock is
 * released.
 */
#include "log/ThrottledLog.h"

#include "log/Logger.h"

namespace fieldbus {

void ThrottledLog::log(const std::string& message, const char* func, int line) {
  const auto now = std::chrono::steady_clock::now();
  uint64_t left_out = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (logged_ && now - last_ < interval_) {
      ++left_out_;
      return;
    }
    logged_ = true;
    last_ = now;
    left_out = left_out_;
    left_out_ = 0;
  }
  Logger* logger = Logger::getInstance();
  if (left_out == 0) {
    logger->log<Logger::WARNING>(message, func, line);
  } else {
    logger->log<Logger::WARNING>(
        message + " (" + std::to_string(left_out) + " more since the last entry, not logged)", func, line);
  }
}

}  // namespace fieldbus
