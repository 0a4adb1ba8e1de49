#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

namespace fieldbus {

// One logger entry taken apart.
struct LogEntry {
  std::string level;
  std::string message;
  std::string function;

  bool operator==(const LogEntry& other) const {
    return level == other.level && message == other.message && function == other.function;
  }
};

inline std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
  return out << "[" << entry.level << "] " << entry.function << ": " << entry.message;
}

namespace log_entries_detail {

// Parses one entry at `at`: "[LEVEL] - [\n\nmessage\n\n] - [function - line: N]\n\n\n".
// Returns the position after it, or npos when no well-formed entry starts there.
inline std::size_t parseOne(const std::string& out, std::size_t at, LogEntry* entry) {
  constexpr std::size_t npos = std::string::npos;
  if (at >= out.size() || out[at] != '[') return npos;
  const std::size_t level_end = out.find("] - [\n\n", at);
  if (level_end == npos) return npos;
  for (std::size_t i = at + 1; i < level_end; ++i) {
    if (out[i] < 'A' || out[i] > 'Z') return npos;
  }
  if (level_end == at + 1) return npos;
  const std::size_t message_start = level_end + 7;
  const std::size_t message_end = out.find("\n\n] - [", message_start);
  if (message_end == npos) return npos;
  const std::size_t function_start = message_end + 7;
  const std::size_t function_end = out.find(" - line: ", function_start);
  if (function_end == npos) return npos;
  std::size_t digits = function_end + 9;
  const std::size_t digits_start = digits;
  while (digits < out.size() && out[digits] >= '0' && out[digits] <= '9') ++digits;
  if (digits == digits_start || out.compare(digits, 4, "]\n\n\n") != 0) return npos;
  entry->level = out.substr(at + 1, level_end - at - 1);
  entry->message = out.substr(message_start, message_end - message_start);
  entry->function = out.substr(function_start, function_end - function_start);
  return digits + 4;
}

}  // namespace log_entries_detail

// Splits captured standard output into entries; text that is not an entry is
// returned as an entry with level "?" so that a test comparing lists sees it.
inline std::vector<LogEntry> parseLogEntries(const std::string& out) {
  std::vector<LogEntry> entries;
  std::size_t position = 0;
  std::string stray;
  while (position < out.size()) {
    LogEntry entry;
    const std::size_t next = log_entries_detail::parseOne(out, position, &entry);
    if (next == std::string::npos) {
      stray += out[position++];
      continue;
    }
    if (!stray.empty()) entries.push_back({"?", stray, ""});
    stray.clear();
    entries.push_back(entry);
    position = next;
  }
  if (!stray.empty()) entries.push_back({"?", stray, ""});
  return entries;
}

// The entries logged by one function, in order.
inline std::vector<LogEntry> entriesOf(const std::vector<LogEntry>& entries, const std::string& function) {
  std::vector<LogEntry> selected;
  for (const auto& entry : entries) {
    if (entry.function == function) selected.push_back(entry);
  }
  return selected;
}

}  // namespace fieldbus
