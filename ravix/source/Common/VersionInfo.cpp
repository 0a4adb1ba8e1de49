#include "Vantir/VersionInfo.h"

#include <charconv>
#include <system_error>
#include <tuple>

#include "Common/Utils.h"

namespace VANTIR {

namespace {
auto asTuple(const VersionInfo& v) { return std::make_tuple(v.major, v.minor, v.bugfix, v.build); }
}  // namespace

// Delegates so the constructor and fromString share one parsing rule.
VersionInfo::VersionInfo(const std::string& text) : VersionInfo(fromString(text)) {}

std::string VersionInfo::toString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(bugfix) + "." +
         std::to_string(build);
}

VersionInfo VersionInfo::fromString(const std::string& text) {
  const std::vector<std::string> parts = UTILS::StringUtils::splitString(text, ".");
  uint32_t fields[4] = {0, 0, 0, 0};
  for (std::size_t i = 0; i < parts.size() && i < 4; ++i) {
    // Decimal digits only: a sign, a space or a value beyond 32 bits is
    // malformed and reads as 0 rather than wrapping.
    const std::string& part = parts[i];
    uint32_t value = 0;
    const auto result = std::from_chars(part.data(), part.data() + part.size(), value);
    // "3a" stops early and an empty part yields no digits, so both leave the field 0; "1.x.3"
    // gives 1.0.3.0.
    if (!part.empty() && result.ec == std::errc() && result.ptr == part.data() + part.size())
      fields[i] = value;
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
