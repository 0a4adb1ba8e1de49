#include "Common/Utils.h"

#include <algorithm>

namespace VANTIR {
namespace UTILS {

std::vector<std::string> StringUtils::splitString(const std::string& input, const std::string& separator) {
  std::vector<std::string> tokens;
  if (separator.empty()) {
    tokens.push_back(input);
    return tokens;
  }
  std::size_t start = 0;
  for (std::size_t end = input.find(separator, start); end != std::string::npos;
       end = input.find(separator, start)) {
    tokens.emplace_back(input, start, end - start);
    start = end + separator.size();
  }
  tokens.emplace_back(input, start);
  return tokens;
}

std::string StringUtils::printable(const std::string& text, std::size_t max_length) {
  static const char kHex[] = "0123456789ABCDEF";
  static const std::string kEllipsis = "...";
  std::string out;
  // Where `out` could be cut so that the ellipsis still fits behind it.
  std::size_t cut = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\n' || byte == '\t' || byte == '\r') {
      out += '\\';
      out += byte == '\n' ? 'n' : (byte == '\t' ? 't' : 'r');
    } else if (byte < 0x20 || byte >= 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else {
      out += c;
    }
    if (out.size() + kEllipsis.size() <= max_length) cut = out.size();
    if (out.size() > max_length) break;  // the rest cannot fit: no need to escape it
  }
  if (out.size() <= max_length) return out;
  out.resize(cut);
  if (kEllipsis.size() <= max_length) out += kEllipsis;
  return out;
}

}  // namespace UTILS
}  // namespace VANTIR
