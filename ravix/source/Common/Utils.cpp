/*
 * Splits a string at each separator, keeping empty tokens: "1..2" on "." gives "1", "", "2", and
 * an empty input gives one empty token.
 */
#include "Common/Utils.h"

namespace VANTIR {
namespace UTILS {

std::vector<std::string> StringUtils::splitString(const std::string& input, const std::string& separator) {
  std::vector<std::string> tokens;
  // An empty separator returns the input whole.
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

}  // namespace UTILS
}  // namespace VANTIR
