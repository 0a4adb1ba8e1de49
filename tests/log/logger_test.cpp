// The logger's entries, byte for byte, and DisperseMsg's bounds.

#include "log/Logger.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace fieldbus {

namespace {

// Captures standard output around one entry. The message goes in as a std::string, which the cases
// below show is printed as data, and the level is a template argument, so each level needs its own
// instantiation.
template <Logger::Level L>
std::string capturePlain(const std::string& message, const std::string& function, int line) {
  testing::internal::CaptureStdout();
  Logger::getInstance()->log<L>(message, function, line);
  return testing::internal::GetCapturedStdout();
}

TEST(LoggerTest, PlainEntryIsExactlyTheFormat) {
  struct Case {
    Logger::Level level;
    std::string message;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {Logger::INFO, "Fieldbus connect",
       "[INFO] - [\n\nFieldbus connect\n\n] - [daemonLoop - line: 42]\n\n\n"},
      {Logger::ERROR, "Robot connect fail",
       "[ERROR] - [\n\nRobot connect fail\n\n] - [daemonLoop - line: 42]\n\n\n"},
      // An empty message leaves four newlines in a row.
      {Logger::INFO, "", "[INFO] - [\n\n\n\n] - [daemonLoop - line: 42]\n\n\n"},
      // The message is data, not a format.
      {Logger::INFO, "%d %s 100%", "[INFO] - [\n\n%d %s 100%\n\n] - [daemonLoop - line: 42]\n\n\n"},
      {Logger::INFO, "a\nb", "[INFO] - [\n\na\nb\n\n] - [daemonLoop - line: 42]\n\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string entry = c.level == Logger::INFO
                                  ? capturePlain<Logger::INFO>(c.message, "daemonLoop", 42)
                                  : capturePlain<Logger::ERROR>(c.message, "daemonLoop", 42);
    EXPECT_EQ(entry, c.expected);
  }
}

TEST(LoggerTest, LongMessageIsCutInsideTheMessage) {
  const std::string message(9000, 'x');
  const std::string entry = capturePlain<Logger::INFO>(message, "f", 1);
  const std::string head = "[INFO] - [\n\n";
  // The 12-byte INFO head plus 8179 'x' make 8191 bytes; the closing brackets, function, line and
  // trailing newlines are all lost, so the cut falls inside the message.
  ASSERT_EQ(entry.size(), 8191u);
  EXPECT_EQ(entry.substr(0, head.size()), head);
  EXPECT_EQ(entry.substr(head.size()), std::string(8191 - head.size(), 'x'));
}

TEST(LoggerTest, FormattedEntryPutsTheArgumentInPlace) {
  testing::internal::CaptureStdout();
  Logger::getInstance()->log<Logger::ERROR>("RAVIX connect exception %s", "connectRobot", 88,
                                            "Connection refused");
  Logger::getInstance()->log<Logger::ERROR>("%s fault %d", "execute", 9,
                                            std::string("setInputIntData").c_str(), 7);
  // A string literal without arguments is a format too: "%%" is one '%'.
  Logger::getInstance()->log<Logger::INFO>("100%% done", "f", 3);
  // Each argument replaces its conversion in place, and the formatted text is wrapped exactly as a
  // plain message is.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] - [\n\nRAVIX connect exception Connection refused\n\n] - [connectRobot - line: 88]\n\n\n"
            "[ERROR] - [\n\nsetInputIntData fault 7\n\n] - [execute - line: 9]\n\n\n"
            "[INFO] - [\n\n100% done\n\n] - [f - line: 3]\n\n\n");
}

TEST(LoggerTest, FormattedLongMessageIsCut) {
  const std::string argument(9000, 'y');
  testing::internal::CaptureStdout();
  Logger::getInstance()->log<Logger::ERROR>("e %s", "f", 1, argument.c_str());
  const std::string entry = testing::internal::GetCapturedStdout();
  ASSERT_EQ(entry.size(), 8191u);
  // The first 15 bytes are the ERROR head and the format's "e ". The last byte is still an
  // argument 'y', so the cut again lands inside the message text.
  EXPECT_EQ(entry.substr(0, 15), "[ERROR] - [\n\ne ");
  EXPECT_EQ(entry.back(), 'y');
}

TEST(LoggerTest, GetInstanceReturnsOneInstance) {
  EXPECT_NE(Logger::getInstance(), nullptr);
  EXPECT_EQ(Logger::getInstance(), Logger::getInstance());
}

TEST(DisperseMsgTest, AppendsConcatenate) {
  Logger::DisperseMsg msg;
  EXPECT_STREQ(msg.get_msg(), "");
  EXPECT_EQ(msg.length(), 0u);
  // The std::string overload appends text as it is, while a literal with arguments is formatted,
  // so "100%d" stays literal and "%s" becomes "end".
  msg.append(std::string("RAVIX config\n"));
  msg.append("bit %d - %d\n", 0, 15);
  msg.append(std::string("100%d"));  // a std::string is plain text: '%' kept
  msg.append("%s", "end");
  const std::string expected = "RAVIX config\nbit 0 - 15\n100%dend";
  EXPECT_STREQ(msg.get_msg(), expected.c_str());
  EXPECT_EQ(msg.length(), expected.size());
}

// Whatever is appended, the text stays within 8,190 characters, its length
// stays true, and the buffer's last byte stays zero.
TEST(DisperseMsgTest, NeverPassesTheBound) {
  struct Case {
    std::string name;
    std::vector<std::string> pieces;
  };
  // 90 pieces of 91 bytes fill exactly 8190. In the last case, 8000 'c' leave room for only 190 of
  // the 500 'd', and "e" and "f" are then dropped, which all.substr(0, 8190) reproduces.
  const std::vector<Case> cases = {
      {"one oversized piece", {std::string(9000, 'a')}},
      {"pieces that end exactly at the bound", std::vector<std::string>(90, std::string(91, 'b'))},
      {"a piece that does not fit, then more", {std::string(8000, 'c'), std::string(500, 'd'), "e", "f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logger::DisperseMsg msg;
    std::string all;
    for (const auto& piece : c.pieces) {
      msg.append(piece);
      all += piece;
    }
    ASSERT_EQ(msg.length(), 8190u);
    EXPECT_EQ(std::strlen(msg.get_msg()), msg.length());
    EXPECT_EQ(std::string(msg.get_msg()), all.substr(0, 8190));
    // Index 8191 is one past the terminator at 8190 and is the buffer's last byte, so the buffer
    // holds at least 8192 bytes.
    EXPECT_EQ(msg.get_msg()[8191], '\0');
  }
}

TEST(DisperseMsgTest, FormattedAppendThatDoesNotFitIsCut) {
  Logger::DisperseMsg msg;
  msg.append(std::string(8185, 'a'));
  msg.append("%d", 123456789);
  EXPECT_EQ(msg.length(), 8190u);
  // 8185 bytes leave room for five more, so of the nine digits only "12345" is kept and the length
  // stops at 8190.
  EXPECT_EQ(std::string(msg.get_msg()).substr(8185), "12345");
}

// The journal: a record per entry when JOURNAL_STREAM names standard output.

struct JournalRecord {
  int priority;
  std::string message;
  std::string func;
  int line;
};
// Filled by recordJournal in place of the real sender, so the tests see every record the logger
// hands to the journal.
std::vector<JournalRecord> g_records;
// Returned by recordJournal: zero accepts the record, while a negative errno such as -EPIPE makes
// the logger fall back to the plain entry on standard output.
int g_send_result = 0;

int recordJournal(int priority, const char* message, const char* func, int line) {
  g_records.push_back({priority, message, func, line});
  return g_send_result;
}

// "DEVICE:INODE" of the file open on `fd`.
std::string streamOf(int fd) {
  struct stat status {};
  if (fstat(fd, &status) != 0) return "";
  return std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
}

TEST(LoggerJournalTest, StreamMatchesOnlyTheSameFile) {
  FILE* file = std::tmpfile();
  FILE* other = std::tmpfile();
  ASSERT_NE(file, nullptr);
  ASSERT_NE(other, nullptr);
  const int fd = fileno(file);
  const std::string own = streamOf(fd);
  struct Case {
    const char* label;
    std::optional<std::string> value;
    bool expected;
  };
  // Only the exact "DEVICE:INODE" of fd matches; a missing value, an empty one, either part alone,
  // or the full text followed by anything are all refused.
  const std::vector<Case> cases = {
      {"same file", own, true},
      {"another file", streamOf(fileno(other)), false},
      {"unset", std::nullopt, false},
      {"empty", std::string(), false},
      {"inode only", own.substr(own.find(':')), false},
      {"trailing text", own + "x", false},
      {"no separator", own.substr(0, own.find(':')), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(Logger::isJournalStream(c.value ? c.value->c_str() : nullptr, fd), c.expected);
  }
  std::fclose(other);
  std::fclose(file);
  // With the file closed, its own former stream text no longer matches fd.
  EXPECT_FALSE(Logger::isJournalStream(own.c_str(), fd));  // closed
}

// With standard output as the journal each entry is one record with the
// level's priority, the caller's function and line and the message as it is,
// and nothing reaches standard output; a refused record falls back to it.
TEST(LoggerJournalTest, EntriesBecomeOneRecordEach) {
  // Capture starts first because it swaps the file behind standard output; JOURNAL_STREAM must
  // then name that capture file for the logger to treat it as the journal.
  testing::internal::CaptureStdout();
  ASSERT_EQ(setenv("JOURNAL_STREAM", streamOf(STDOUT_FILENO).c_str(), 1), 0);
  Logger::setJournalSender(&recordJournal);
  // initLogger runs after both the variable and the sender are set, because the journal choice is
  // made there; toJournal reports that choice.
  Logger::initLogger();
  g_records.clear();
  g_send_result = 0;
  Logger* logger = Logger::getInstance();
  const bool to_journal = logger->toJournal();
  logger->log<Logger::ERROR>("Robot connect fail", "init", 71);
  logger->log<Logger::WARNING>(std::string("a\nb 100%"), "f", 2);
  logger->log<Logger::INFO>("RAVIX connect exception %s", "connectRobot", 88, "Connection refused");
  // From here the sender refuses. The record still reaches g_records, and the entry must also
  // appear on standard output in plain form.
  g_send_result = -EPIPE;
  logger->log<Logger::INFO>("refused", "g", 3);

  // This undoes the journal setup: without the variable, initLogger returns to standard output, as
  // the last check confirms, and the test sender is removed.
  unsetenv("JOURNAL_STREAM");
  Logger::initLogger();
  Logger::setJournalSender(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_TRUE(to_journal);
  ASSERT_EQ(g_records.size(), 4u);
  // Priorities follow syslog numbering: 3 for ERROR, 4 for WARNING and 6 for INFO. The message
  // keeps its newline and '%', and the format's argument is filled in.
  const std::vector<std::tuple<int, std::string, std::string, int>> expected = {
      {3, "Robot connect fail", "init", 71},
      {4, "a\nb 100%", "f", 2},
      {6, "RAVIX connect exception Connection refused", "connectRobot", 88},
      {6, "refused", "g", 3},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& r = g_records[i];
    EXPECT_EQ(std::make_tuple(r.priority, r.message, r.func, r.line), expected[i]) << i;
  }
  // Only the refused record shows up on standard output; the three accepted ones write nothing
  // there.
  EXPECT_EQ(out, "[INFO] - [\n\nrefused\n\n] - [g - line: 3]\n\n\n");
  EXPECT_FALSE(Logger::getInstance()->toJournal());
}

// A JOURNAL_STREAM that names another file (standard output redirected by
// hand under a service) keeps the plain entries.
TEST(LoggerJournalTest, AnotherStreamKeepsStandardOutput) {
  // JOURNAL_STREAM here names a different temporary file, so even with a sender set, the entry
  // stays plain on standard output and no record is made.
  FILE* other = std::tmpfile();
  ASSERT_NE(other, nullptr);
  testing::internal::CaptureStdout();
  ASSERT_EQ(setenv("JOURNAL_STREAM", streamOf(fileno(other)).c_str(), 1), 0);
  Logger::setJournalSender(&recordJournal);
  Logger::initLogger();
  g_records.clear();
  Logger::getInstance()->log<Logger::ERROR>("Robot connect fail", "init", 71);
  unsetenv("JOURNAL_STREAM");
  Logger::initLogger();
  Logger::setJournalSender(nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] - [\n\nRobot connect fail\n\n] - [init - line: 71]\n\n\n");
  EXPECT_TRUE(g_records.empty());
  std::fclose(other);
}

}  // namespace

}  // namespace fieldbus
