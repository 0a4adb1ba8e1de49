// The logger's entries, byte for byte, and DisperseMsg's bounds.

#include "daemon/Logger.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Captures standard output around exactly one plain log call and returns what it printed; the
// level is a template argument because log takes it at compile time.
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
  // Each expected entry wraps the message between "[LEVEL] - [\n\n" and "\n\n] - [function - line:
  // N]\n\n\n", with no escaping of the message.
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
    // Case holds the level at run time, so this branch picks the matching log instantiation; only
    // INFO and ERROR occur in the cases.
    const std::string entry = c.level == Logger::INFO
                                  ? capturePlain<Logger::INFO>(c.message, "daemonLoop", 42)
                                  : capturePlain<Logger::ERROR>(c.message, "daemonLoop", 42);
    EXPECT_EQ(entry, c.expected);
  }
}

// A 9000-character message would make the entry longer than 8191 bytes, so the output is cut
// there: the 12-byte head stays, 8179 'x' follow, and the trailer is lost.
TEST(LoggerTest, LongMessageIsCutInsideTheMessage) {
  const std::string message(9000, 'x');
  const std::string entry = capturePlain<Logger::INFO>(message, "f", 1);
  const std::string head = "[INFO] - [\n\n";
  ASSERT_EQ(entry.size(), 8191u);
  EXPECT_EQ(entry.substr(0, head.size()), head);
  EXPECT_EQ(entry.substr(head.size()), std::string(8191 - head.size(), 'x'));
}

TEST(LoggerTest, FormattedEntryPutsTheArgumentInPlace) {
  testing::internal::CaptureStdout();
  // The formatted overload treats the message as a printf format and fills it from the arguments
  // after the line number.
  Logger::getInstance()->log<Logger::ERROR>("RAVIX connect exception %s", "connectRobot", 88,
                                            "Connection refused");
  // A std::string argument stands for its text.
  Logger::getInstance()->log<Logger::ERROR>("%s fault", "execute", 9, std::string("setInputIntData"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[ERROR] - [\n\nRAVIX connect exception Connection refused\n\n] - [connectRobot - line: 88]\n\n\n"
            "[ERROR] - [\n\nsetInputIntData fault\n\n] - [execute - line: 9]\n\n\n");
}

TEST(LoggerTest, FormattedLongMessageIsCut) {
  const std::string argument(9000, 'y');
  testing::internal::CaptureStdout();
  // The 9000-character argument overflows the limit, so the 15-byte head "[ERROR] - [\n\ne " is
  // followed by 'y' up to byte 8191 and no trailer.
  Logger::getInstance()->log<Logger::ERROR>("e %s", "f", 1, argument.c_str());
  const std::string entry = testing::internal::GetCapturedStdout();
  ASSERT_EQ(entry.size(), 8191u);
  EXPECT_EQ(entry.substr(0, 15), "[ERROR] - [\n\ne ");
  EXPECT_EQ(entry.back(), 'y');
}

TEST(LoggerTest, GetInstanceReturnsOneInstance) {
  EXPECT_NE(Logger::getInstance(), nullptr);
  EXPECT_EQ(Logger::getInstance(), Logger::getInstance());
}

// A fresh message reads as "" with length 0; each append adds at the end.
TEST(DisperseMsgTest, AppendsConcatenate) {
  Logger::DisperseMsg msg;
  EXPECT_STREQ(msg.get_msg(), "");
  EXPECT_EQ(msg.length(), 0u);
  msg.append(std::string("RAVIX config\n"));
  msg.append("bit %d - %d\n", 0, 15);
  // With no arguments the text is copied as is, so "%d" stays literal, unlike the formatted append
  // before it.
  msg.append("100%d");  // plain text: '%' kept
  msg.append("%s", std::string("end"));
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
  // 90 pieces of 91 bytes make exactly 8190; in the third case 190 of the 500 'd' fit and "e" and
  // "f" are dropped.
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
    // Reading index 8191 means the buffer has room for 8192 bytes; the one after the 8190 text
    // bytes is the terminator.
    EXPECT_EQ(msg.get_msg()[8191], '\0');
  }
}

TEST(DisperseMsgTest, FormattedAppendThatDoesNotFitIsCut) {
  Logger::DisperseMsg msg;
  msg.append(std::string(8185, 'a'));
  // Only 8190 - 8185 = 5 characters remain, so the nine-digit number is cut to "12345".
  msg.append("%d", 123456789);
  EXPECT_EQ(msg.length(), 8190u);
  EXPECT_EQ(std::string(msg.get_msg()).substr(8185), "12345");
}

}  // namespace
