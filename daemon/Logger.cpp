#include "daemon/Logger.h"

#include <atomic>

namespace {
// The one instance; empty until the first getInstance(). Instances are never
// freed: a thread may still be logging through an older one.
std::atomic<Logger*> s_logger_prt{nullptr};
}  // namespace

Logger* Logger::getInstance() {
  Logger* logger = s_logger_prt.load();
  if (logger != nullptr) return logger;
  auto fresh = std::make_unique<Logger>();
  if (s_logger_prt.compare_exchange_strong(logger, fresh.get())) return fresh.release();
  return logger;  // another thread made it first; ours is dropped
}

void Logger::initLogger() { s_logger_prt.store(new Logger()); }

const char* Logger::levelName(Level level) {
  switch (level) {
    case INFO:
      return "INFO";
    case WARNING:
      return "WARNING";
    case ERROR:
      return "ERROR";
  }
  return "UNKNOWN";
}

void Logger::write(Level level, const char* msg, const char* func, int line) {
  char entry[kBufferSize] = {};
  const int written = std::snprintf(entry, sizeof(entry), "[%s] - [\n\n%s\n\n] - [%s - line: %d]\n\n\n",
                                    levelName(level), msg, func, line);
  if (written <= 0) return;
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(written), sizeof(entry) - 1);
  std::fwrite(entry, 1, length, stdout);
  std::fflush(stdout);
}

Logger::DisperseMsg::DisperseMsg() : msg_(new char[kBufferSize]()) {}
