#include "Vantir/VersionInfo.h"

#include <cstdlib>
#include <tuple>

#include "Common/Utils.h"

namespace VANTIR {

namespace {
auto asTuple(const VersionInfo& v) { return std::make_tuple(v.major, v.minor, v.bugfix, v.build); }
}  // namespace

VersionInfo::VersionInfo(const std::string& text) : VersionInfo(fromString(text)) {}

std::string VersionInfo::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bugfix) + "." +
         std::to_string(build);
}

VersionInfo VersionInfo::fromString(const std::string& text) {
  const std::vector<std::string> parts = UTILS::StringUtils::splitString(text, ".");
  uint32_t fields[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < parts.size() && i < 4; ++i) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(parts[i].c_str(), &end, 10);
    if (!parts[i].empty() && end && *end == '\0') fields[i] = static_cast<uint32_t>(value);
  }
  VersionInfo result;
  result.major = fields[0];
  result.minor = fields[1];
  result.bugfix = fields[2];
  result.build = fields[3];
  return result;
}

bool VersionInfo::operator==(const VersionInfo& other) const { return asTuple(*this) == asTuple(other); }
bool VersionInfo::operator!=(const VersionInfo& other) const { return asTuple(*this) != asTuple(other); }
bool VersionInfo::operator>(const VersionInfo& other) const { return asTuple(*this) > asTuple(other); }
bool VersionInfo::operator>=(const VersionInfo& other) const { return asTuple(*this) >= asTuple(other); }
bool VersionInfo::operator<(const VersionInfo& other) const { return asTuple(*this) < asTuple(other); }
bool VersionInfo::operator<=(const VersionInfo& other) const { return asTuple(*this) <= asTuple(other); }

}  // namespace VANTIR
