// The one rule for text from outside: the UTF-8 check, and what each style of
// printable() keeps, shows and cuts.

#include "text/Text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace fieldbus {

namespace {

// Each case gives the byte length of the first character, or 0 when the leading bytes are not
// well-formed UTF-8. The cases sit at the edges: overlong forms, surrogates, code points above
// U+10FFFF, and sequences cut short.
TEST(TextTest, Utf8LengthOfTheFirstCharacter) {
  const struct {
    std::string text;
    std::size_t length;
  } cases[] = {
      {"", 0},
      {"a", 1},
      {std::string("\0", 1), 1},
      {"\x7f", 1},
      {"\xc3\xa9x", 2},         // é
      {"\xe2\x82\xac", 3},      // €
      {"\xef\xbf\xbf", 3},      // U+FFFF: well-formed, if no XML character
      {"\xf0\x9d\x84\x9e", 4},  // U+1D11E
      {"\xf4\x8f\xbf\xbf", 4},  // U+10FFFF
      {"\x80", 0},              // a continuation byte alone
      {"\xc0\xaf", 0},          // overlong, two bytes
      {"\xc1\xbf", 0},          // overlong, two bytes
      {"\xe0\x9f\xbf", 0},      // overlong, three bytes
      {"\xf0\x8f\xbf\xbf", 0},  // overlong, four bytes
      {"\xed\xa0\x80", 0},      // surrogate U+D800
      {"\xed\x9f\xbf", 3},      // U+D7FF, just below
      {"\xf4\x90\x80\x80", 0},  // U+110000
      {"\xf5\x80\x80\x80", 0},  // no lead byte
      {"\xff", 0},
      {"\xe2\x82", 0},   // cut short
      {"\xe2\x82z", 0},  // cut short before ASCII
      {"\xf0\x9d\x84", 0},
  };
  for (const auto& c : cases) {
    std::string shown;
    // The bytes are shown as decimal numbers so a failure message stays readable when the input is
    // malformed.
    for (unsigned char b : c.text) shown += std::to_string(b) + " ";
    EXPECT_EQ(text::utf8Length(c.text), c.length) << shown;
  }
}

// Runs one input through several styles, showing which characters each style keeps, replaces with
// '?', or escapes as \xNN.
TEST(TextTest, PrintableKeepsTheSameCharactersInEveryStyle) {
  const text::Style terminal = text::kTerminalStyle;
  const text::Style log = text::logStyle(64);
  const text::Style quoted = text::kQuotedStyle;
  const text::Style ascii = text::kAsciiStyle;
  const struct {
    const char* name;
    std::string input;
    text::Style style;
    std::string output;
  } cases[] = {
      {"plain", "plc-1 (Halle 3)", log, "plc-1 (Halle 3)"},
      {"plain", "plc-1 (Halle 3)", terminal, "plc-1 (Halle 3)"},
      {"plain", "plc-1 (Halle 3)", quoted, "plc-1 (Halle 3)"},
      {"line breaks", "a\n\n] - [b\tc\r", log, "a\\n\\n] - [b\\tc\\r"},
      {"line breaks", "a\n\n] - [b\tc\r", terminal, "a??] - [b?c?"},
      {"line breaks", "a\nb", quoted, "a\\x0Ab"},
      {"line breaks", "a\nb", ascii, "a?b"},
      {"NUL, DEL, UTF-8", std::string("x\0y\x7F\xC3\xA9", 6), log, "x\\x00y\\x7F\\xC3\\xA9"},
      {"NUL, DEL, UTF-8", std::string("x\0y\x7F\xC3\xA9", 6), terminal, "x?y?\xC3\xA9"},
      {"NUL, DEL, UTF-8", std::string("x\0y\x7F\xC3\xA9", 6), ascii, "x?y???"},
      {"terminal escapes", "\x1b]0;owned\x07\x1b[2J", terminal, "?]0;owned??[2J"},
      {"C1 control as one character",
       "c1 \xc2\x9b"
       "31m",
       terminal, "c1 ?31m"},
      {"C1 control", "\xc2\x9b", log, "\\xC2\\x9B"},
      {"malformed bytes", "bad \xff\xfe", terminal, "bad ??"},
      {"cut sequence", "cut \xe2\x82z", terminal, "cut ??z"},
      {"astral",
       "gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9d\x84\x9e",
       terminal,
       "gr\xc3\xbc\xc3\x9f"
       "e \xf0\x9d\x84\x9e"},
      {"quote and backslash", "a\"b\\c", quoted, "a\\x22b\\x5Cc"},
      {"quote and backslash", "a\"b\\c", log, "a\"b\\c"},
      {"fits exactly", "abcdefghij", text::logStyle(10), "abcdefghij"},
      {"cut", "abcdefghijk", text::logStyle(10), "abcdefg..."},
      {"cut before an escape", "abcdef\nghij", text::logStyle(10), "abcdef..."},
      {"cut before a character",
       "abcdef\xe2\x82\xac"
       "ghij",
       {true, false, true, {}, 10},
       "abcdef..."},
      {"no room for the ellipsis", "abcdef", text::logStyle(2), ""},
      {"empty", "", text::logStyle(5), ""},
  };
  // Each output must fit max_length. With logStyle(10), "abcdefghijk" becomes 7 characters plus
  // "..." for 10. In "abcdef\nghij" the escape "\\n" would give 8 characters plus "...", 11 in
  // all, so the cut falls before it. logStyle(2) leaves no room for "...", so the result is empty.
  for (const auto& c : cases) {
    const std::string once = text::printable(c.input, c.style);
    EXPECT_EQ(once, c.output) << c.name;
    EXPECT_LE(once.size(), c.style.max_length) << c.name;
    // For escaping styles that hide nothing extra, a second pass must leave the output unchanged;
    // the check is skipped for the others.
    if (c.style.escape && c.style.also_unkept.empty()) {
      EXPECT_EQ(text::printable(once, c.style), once) << c.name << ": a second pass changes nothing";
    }
  }
}

}  // namespace

}  // namespace fieldbus
