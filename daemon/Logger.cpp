#include "Logger.h"

namespace {
Logger* s_logger_prt = nullptr;
}  // namespace

Logger* Logger::getInstance() {
  if (s_logger_prt == nullptr) s_logger_prt = new Logger();
  return s_logger_prt;
}

void Logger::initLogger() { s_logger_prt = new Logger(); }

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
  const int written =
      std::snprintf(entry, sizeof(entry), "[%s] - [\n\n%s\n\n] - [%s - line: %d]\n\n\n", levelName(level), msg, func, line);
  if (written <= 0) return;
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(written), sizeof(entry) - 1);
  std::fwrite(entry, 1, length, stdout);
  std::fflush(stdout);
}

Logger::DisperseMsg::DisperseMsg() : msg_(new char[kBufferSize]()) {}
