#include "log/Logger.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// The record carries the caller's CODE_FUNC and CODE_LINE, not this file's.
#define SD_JOURNAL_SUPPRESS_LOCATION
#include <systemd/sd-journal.h>

namespace fieldbus {

namespace {
// The one instance; empty until the first getInstance(). Instances are never
// freed: a thread may still be logging through an older one.
std::atomic<Logger*> s_logger_prt{nullptr};

int sendToJournal(int priority, const char* message, const char* func, int line) {
  return sd_journal_send("MESSAGE=%s", message, "PRIORITY=%d", priority, "CODE_FUNC=%s", func, "CODE_LINE=%d",
                         line, "SYSLOG_IDENTIFIER=%s", program_invocation_short_name, nullptr);
}

std::atomic<Logger::JournalSender> s_journal_sender{&sendToJournal};
}  // namespace

Logger::Logger() : to_journal_(isJournalStream(std::getenv("JOURNAL_STREAM"), STDOUT_FILENO)) {}

bool Logger::isJournalStream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  uintmax_t device = 0;
  uintmax_t inode = 0;
  int consumed = 0;
  if (std::sscanf(journal_stream, "%" SCNuMAX ":%" SCNuMAX "%n", &device, &inode, &consumed) != 2 ||
      journal_stream[consumed] != '\0') {
    return false;
  }
  struct stat status {};
  if (fstat(fd, &status) != 0) return false;
  return static_cast<uintmax_t>(status.st_dev) == device && static_cast<uintmax_t>(status.st_ino) == inode;
}

void Logger::setJournalSender(JournalSender sender) {
  s_journal_sender.store(sender != nullptr ? sender : &sendToJournal);
}

int Logger::journalPriority(Level level) {
  switch (level) {
    case INFO:
      return LOG_INFO;
    case WARNING:
      return LOG_WARNING;
    case ERROR:
      return LOG_ERR;
  }
  return LOG_INFO;
}

Logger* Logger::getInstance() {
  Logger* logger = s_logger_prt.load();
  if (logger != nullptr) return logger;
  auto fresh = std::make_unique<Logger>();
  if (s_logger_prt.compare_exchange_strong(logger, fresh.get())) return fresh.release();
  return logger;  // another thread made it first; ours is dropped
}

void Logger::initLogger() {
  Logger* fresh = new Logger();
  // The new instance keeps the one it replaces reachable, never freed.
  fresh->replaced_ = s_logger_prt.exchange(fresh);
}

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

void Logger::writeFormatted(Level level, const char* fmt, const char* func, int line, std::va_list args) {
  char message[kBufferSize] = {};
  std::vsnprintf(message, sizeof(message), fmt, args);
  write(level, message, func, line);
}

void Logger::write(Level level, const char* msg, const char* func, int line) {
  // A record the journal refuses (its socket gone, say) still reaches
  // standard output, which systemd keeps connected to the journal's stream.
  if (to_journal_ && s_journal_sender.load()(journalPriority(level), msg, func, line) >= 0) return;
  char entry[kBufferSize] = {};
  const int written = std::snprintf(entry, sizeof(entry), "[%s] - [\n\n%s\n\n] - [%s - line: %d]\n\n\n",
                                    levelName(level), msg, func, line);
  if (written <= 0) return;
  const std::size_t length = std::min<std::size_t>(static_cast<std::size_t>(written), sizeof(entry) - 1);
  std::fwrite(entry, 1, length, stdout);
  std::fflush(stdout);
}

Logger::DisperseMsg::DisperseMsg() : msg_(new char[kBufferSize]()) {}

void Logger::DisperseMsg::append(const char* fmt, ...) {
  const std::size_t room = kBufferSize - 1 - length_;
  if (room <= 1) return;  // full: only the terminator's byte is left
  std::va_list args;
  va_start(args, fmt);
  const int written = std::vsnprintf(msg_.get() + length_, room, fmt, args);
  va_end(args);
  if (written > 0) length_ += std::min<std::size_t>(static_cast<std::size_t>(written), room - 1);
}

}  // namespace fieldbus
