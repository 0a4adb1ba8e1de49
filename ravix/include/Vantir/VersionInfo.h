#pragma once

#include <cstdint>
#include <string>

namespace VANTIR {

// A four-part version number, as the controller reports its own version.
struct VersionInfo {
  uint32_t major = 0;
  uint32_t minor = 0;
  uint32_t bugfix = 0;
  uint32_t build = 0;

  constexpr VersionInfo() = default;
  constexpr VersionInfo(int major_, int minor_, int bugfix_, int build_)
      : major(static_cast<uint32_t>(major_)),
        minor(static_cast<uint32_t>(minor_)),
        bugfix(static_cast<uint32_t>(bugfix_)),
        build(static_cast<uint32_t>(build_)) {}
  // Parses "major.minor.bugfix.build"; missing or malformed parts read as 0.
  explicit VersionInfo(const std::string& text);

  constexpr VersionInfo(const VersionInfo&) = default;
  VersionInfo& operator=(const VersionInfo&) = default;

  // "major.minor.bugfix.build".
  std::string toString() const;
  static VersionInfo fromString(const std::string& text);

  bool operator==(const VersionInfo& other) const;
  bool operator!=(const VersionInfo& other) const;
  bool operator>(const VersionInfo& other) const;
  bool operator>=(const VersionInfo& other) const;
  bool operator<(const VersionInfo& other) const;
  bool operator<=(const VersionInfo& other) const;
};

// The library's own version. Internal linkage: every unit has its own copy.
static constexpr VersionInfo SDK_VERSION_INFO(1, 1, 0, 0);

}  // namespace VANTIR
