#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace fieldbus {

// Text from outside (the controller, clients, the network, the command line)
// made safe to show: in a log entry, on a terminal, in a fault text. One rule
// decides what is kept; the style only decides how the rest is shown.
namespace text {

// The length of the well-formed UTF-8 sequence that `text` starts with (1 for
// ASCII), or 0 when it starts with a byte that begins none: a continuation
// byte, the start of an overlong form, of a surrogate (U+D800..U+DFFF) or of
// a code point past U+10FFFF, or a sequence cut short. Pure.
std::size_t utf8Length(std::string_view text);

// How printable() shows what it does not keep, and how long its answer may be.
struct Style {
  // Keeps well-formed UTF-8 beyond ASCII, but for the C1 controls
  // (U+0080..U+009F); otherwise every byte beyond ASCII is not kept.
  bool keep_utf8 = false;
  // Shows each byte not kept as an escape (\xNN, upper-case hex; \n, \r and
  // \t when `short_escapes`); otherwise each character not kept as one '?'
  // (each byte beyond ASCII, where UTF-8 is not kept).
  bool escape = true;
  bool short_escapes = true;
  // Printable ASCII characters not kept all the same (the quote and the
  // backslash of a quoted text, say).
  std::string_view also_unkept;
  // The most characters of the answer. Longer text is cut after a whole
  // character or escape, never inside one, and ends in "...".
  std::size_t max_length = std::string_view::npos;
};

// Log entries: ASCII only, escaped, at most `max_length` characters. Text
// without bytes to escape comes back unchanged, so a second pass changes
// nothing.
constexpr Style logStyle(std::size_t max_length) { return Style{false, true, true, {}, max_length}; }
// A terminal: UTF-8 text stays, anything else is '?'.
constexpr Style kTerminalStyle{true, false, true, {}, std::string_view::npos};
// Inside double quotes: ASCII only, everything else and the quote and the
// backslash as \xNN, so that the quoted text reads back unambiguously.
constexpr Style kQuotedStyle{false, true, false, "\"\\", std::string_view::npos};
// A one-line message: printable ASCII only, anything else '?'.
constexpr Style kAsciiStyle{false, false, true, {}, std::string_view::npos};

// `text` with what is not kept shown as `style` says. Kept are printable
// ASCII (0x20..0x7E) but `style.also_unkept`, and with `style.keep_utf8`
// well-formed UTF-8 beyond ASCII but the C1 controls. Not kept are control
// characters (C0, DEL, C1), CR and LF among them, and bytes that are not
// well-formed UTF-8, so nothing shown can move a cursor, change a colour or
// begin a new line or log entry. Pure.
std::string printable(std::string_view text, const Style& style);

}  // namespace text

}  // namespace fieldbus
