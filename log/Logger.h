#pragma once

#include <cstdarg>
#include <cstddef>
#include <memory>
#include <string>

namespace fieldbus {

// The process-wide logger. Every entry goes to standard output as one write,
// flushed at once, in the form
//
//   [LEVEL] - [\n\nmessage\n\n] - [function - line: N]\n\n\n
//
// cut at 8,191 characters. When standard output is the journal (systemd sets
// JOURNAL_STREAM to the device and inode of the stream it connected), each
// entry is instead one journal record: MESSAGE is the message as it is,
// PRIORITY follows the level (ERROR 3, WARNING 4, INFO 6), CODE_FUNC and
// CODE_LINE are the caller's; a record the journal refuses is written to
// standard output as above. Callers pass their own unqualified function name
// and line: log<Logger::INFO>("text", __func__, __LINE__). It holds no lock:
// each entry is built in a buffer private to the call, so any thread may log.
class Logger {
 public:
  enum Level { INFO = 0, WARNING = 1, ERROR = 2 };

  static constexpr std::size_t kBufferSize = 8192;

  // Writes one journal record; returns 0 or a negative errno value, as
  // sd_journal_send does.
  using JournalSender = int (*)(int priority, const char* message, const char* func, int line);

  // Decides once, from JOURNAL_STREAM and standard output, where entries go.
  Logger();

  // The one instance, made on the first call; any thread (the pointer is
  // atomic, so a first call racing with another makes one instance only).
  static Logger* getInstance();
  // Replaces the instance with a new one; the old one is never freed, since
  // another thread may still hold it. Any thread.
  static void initLogger();

  // Writes one entry; a std::string message is inserted as data, so '%' in
  // it is kept.
  template <Level L>
  void log(const std::string& msg, const std::string& func, int line) {
    write(L, msg.c_str(), func.c_str(), line);
  }

  // Formats `fmt`, a printf format (so "%%" stands for '%'), with the
  // arguments, cut at 8,191 characters, and writes the result as one entry.
  // The compiler checks the arguments against the format (pass a
  // std::string's c_str()); a string literal without arguments takes this
  // form too.
  template <Level L>
  __attribute__((format(printf, 2, 5))) void log(const char* fmt, const std::string& func, int line, ...) {
    std::va_list args;
    va_start(args, line);
    writeFormatted(L, fmt, func.c_str(), line, args);
    va_end(args);
  }

  // The printed name of a level: "INFO", "WARNING", "ERROR".
  static const char* levelName(Level level);
  // The journal priority of a level: 6, 4, 3 (syslog's info, warning, err).
  static int journalPriority(Level level);

  // True when `journal_stream` ("DEVICE:INODE", decimal, as systemd writes
  // JOURNAL_STREAM) names the file open on `fd`; false for null, malformed
  // text, another file or a closed descriptor.
  static bool isJournalStream(const char* journal_stream, int fd);
  // True when this instance sends its entries to the journal.
  bool toJournal() const { return to_journal_; }

  // Replaces the journal writer (null: libsystemd's sd_journal_send). For
  // tests, which cannot count on a journal; before the instance is used.
  static void setJournalSender(JournalSender sender);

  // A message of several pieces, logged later as one entry. Holds at most
  // 8,190 characters; an append that does not fit is cut, and the length stays
  // the number of characters really held.
  class DisperseMsg {
   public:
    DisperseMsg();
    DisperseMsg(const DisperseMsg&) = delete;
    DisperseMsg& operator=(const DisperseMsg&) = delete;

    // Appends `text` as it is ('%' in it is kept).
    void append(const std::string& text) { append("%s", text.c_str()); }

    // Appends `fmt`, a printf format checked by the compiler as log()'s is,
    // formatted with the arguments; a string literal without arguments takes
    // this form too.
    __attribute__((format(printf, 2, 3))) void append(const char* fmt, ...);

    const char* get_msg() const { return msg_.get(); }
    std::size_t length() const { return length_; }

   private:
    std::unique_ptr<char[]> msg_;
    std::size_t length_ = 0;
  };

 private:
  // Formats `fmt` with `args` into a buffer of kBufferSize and writes it.
  __attribute__((format(printf, 3, 0))) void writeFormatted(Level level, const char* fmt, const char* func,
                                                            int line, std::va_list args);
  void write(Level level, const char* msg, const char* func, int line);

  const bool to_journal_;
  // The instance this one replaced (initLogger), if any; never freed.
  Logger* replaced_ = nullptr;
};

}  // namespace fieldbus
