/*
 * Turns arbitrary bytes into text that is safe to show. utf8Length reads the first byte to decide
 * how long a well-formed sequence should be, then checks each following byte and the ranges that
 * the second byte must fall in. printable walks the input one step at a time: a step is one byte,
 * or with keep_utf8 one whole sequence that utf8Length accepts. Each step is appended unchanged,
 * as '?' or as escapes, while a cut point is kept so that an over-long answer can end in "...".
 */
#include "text/Text.h"

namespace fieldbus {

namespace text {

std::size_t utf8Length(std::string_view s) {
  if (s.empty()) return 0;
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // Checks the bound before reading, so a sequence cut short by the end of the input gives 0
  // rather than a read past the end.
  const auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms; C3 A9 gives
  // 2, while C3 41 gives 0.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // past U+10FFFF
    return 4;
  }
  return 0;
}

std::string printable(std::string_view text, const Style& style) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  static constexpr std::string_view kEllipsis = "...";
  std::string out;
  // Where `out` could be cut so that the ellipsis still fits behind it.
  std::size_t cut = 0;
  // Stops once the answer is too long: the rest cannot be shown anyway.
  while (!text.empty() && out.size() <= style.max_length) {
    const unsigned char lead = static_cast<unsigned char>(text[0]);
    // One byte, or with keep_utf8 one well-formed character.
    std::size_t length = 1;
    bool keep = false;
    if (lead < 0x80) {
      keep = lead >= 0x20 && lead != 0x7F &&
             style.also_unkept.find(static_cast<char>(lead)) == std::string_view::npos;
    } else if (style.keep_utf8) {
      if (const std::size_t n = utf8Length(text); n > 0) {
        length = n;
        // text[1] exists here: a lead of 0xC2 with n > 0 means n is 2. C2 85 (U+0085) is not kept,
        // C2 A9 is.
        keep = !(lead == 0xC2 && static_cast<unsigned char>(text[1]) < 0xA0);  // C1 controls
      }
    }
    if (keep) {
      out.append(text.substr(0, length));
    } else if (!style.escape) {
      out += '?';
    } else {
      for (const char c : text.substr(0, length)) {
        const auto byte = static_cast<unsigned char>(c);
        if (style.short_escapes && (byte == '\n' || byte == '\r' || byte == '\t')) {
          out += '\\';
          out += byte == '\n' ? 'n' : (byte == '\r' ? 'r' : 't');
        } else {
          out += "\\x";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        }
      }
    }
    text.remove_prefix(length);
    // Records the last length after which "..." still fits. With max_length 5 and input "abcdefg",
    // cut ends at 2 and the loop stops at "abcdef", so the answer is "ab...".
    if (out.size() + kEllipsis.size() <= style.max_length) cut = out.size();
  }
  if (out.size() <= style.max_length) return out;
  out.resize(cut);
  // With max_length below 3, cut never moves from 0, so an over-long text comes back empty.
  if (kEllipsis.size() <= style.max_length) out += kEllipsis;
  return out;
}

}  // namespace text

}  // namespace fieldbus
