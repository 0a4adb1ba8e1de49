#pragma once

#include <ostream>
#include <regex>
#include <string>
#include <vector>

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

// Splits captured standard output into entries; text that is not an entry is
// returned as an entry with level "?" so that a test comparing lists sees it.
inline std::vector<LogEntry> parseLogEntries(const std::string& out) {
  static const std::regex entry_re(R"(\[([A-Z]+)\] - \[\n\n([\s\S]*?)\n\n\] - \[(\w+) - line: \d+\]\n\n\n)");
  std::vector<LogEntry> entries;
  auto position = out.cbegin();
  std::smatch match;
  while (std::regex_search(position, out.cend(), match, entry_re)) {
    if (match.prefix().length() > 0) entries.push_back({"?", match.prefix().str(), ""});
    entries.push_back({match[1].str(), match[2].str(), match[3].str()});
    position = match[0].second;
  }
  if (position != out.cend()) entries.push_back({"?", std::string(position, out.cend()), ""});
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
