#include "tools/fieldbusctl/Output.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "tools/fieldbusctl/JsonWriter.h"

namespace fieldbus {

namespace fieldbusctl {

std::string shortestDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

std::string formatDuration(int64_t seconds) {
  if (seconds < 0) seconds = 0;
  const int64_t d = seconds / 86400, h = seconds / 3600 % 24, m = seconds / 60 % 60, s = seconds % 60;
  char buffer[64];
  if (d > 0) {
    std::snprintf(buffer, sizeof(buffer), "%lldd %02lldh %02lldm", static_cast<long long>(d),
                  static_cast<long long>(h), static_cast<long long>(m));
  } else if (h > 0) {
    std::snprintf(buffer, sizeof(buffer), "%lldh %02lldm %02llds", static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(s));
  } else if (m > 0) {
    std::snprintf(buffer, sizeof(buffer), "%lldm %02llds", static_cast<long long>(m),
                  static_cast<long long>(s));
  } else {
    std::snprintf(buffer, sizeof(buffer), "%llds", static_cast<long long>(s));
  }
  return buffer;
}

std::string linkWords(const BridgeStatus& b) {
  // The connection and configuration states as the daemon numbers them.
  constexpr int kStarted = 2, kPaused = 3, kConfigFailed = 2;
  if (!b.link_up) return "down";
  if (!b.ranges) return "connected, waiting for ranges";
  if (b.config_state == kConfigFailed) return "connected, configuration refused";
  if (b.connection_state == kStarted) return "up";
  if (b.connection_state == kPaused) return "paused";
  return "connected, starting";
}

std::string statusText(const BridgeStatus& b) {
  std::string out;
  out += "link:        " + linkWords(b) + " (connection state " + std::to_string(b.connection_state) +
         ", configuration state " + std::to_string(b.config_state) + ")\n";
  if (b.ranges) {
    const Ranges& r = *b.ranges;
    out += "ranges:      bits " + std::to_string(r.bit_first) + ".." + std::to_string(r.bit_last) +
           ", ints " + std::to_string(r.int_first) + ".." + std::to_string(r.int_last) + ", doubles " +
           std::to_string(r.dbl_first) + ".." + std::to_string(r.dbl_last) + "\n";
  } else {
    out += "ranges:      not set (no client has called setExternIORange)\n";
  }
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.1f", b.stream_rate_hz);
  out += "stream:      " + std::string(rate) + " Hz, last output package " +
         (b.ms_since_last_output < 0 ? std::string("never")
                                     : std::to_string(b.ms_since_last_output) + " ms ago") +
         "\n";
  out += "packages:    " + std::to_string(b.output_packages) + " received, " +
         std::to_string(b.input_packages) + " sent\n";
  out += "link losses: " + std::to_string(b.link_losses) +
         ", reconnections: " + std::to_string(b.reconnections) + "\n";
  out += "refused:     " + std::to_string(b.requests_refused) + " requests\n";
  out += "uptime:      " + formatDuration(b.uptime_seconds) + "\n";
  if (b.access) {
    const WriteAccess& a = *b.access;
    const int64_t refused = a.writes_refused + a.modbus_writes_refused.value_or(0);
    out +=
        "writers:     " +
        (a.restricted ? "allow-list of " + std::to_string(a.writer_networks) +
                            (a.writer_networks == 1 ? " network" : " networks")
                      : std::string("every client may write")) +
        "; " + std::to_string(refused) + " writes refused" +
        (a.modbus_writes_refused ? " (" + std::to_string(*a.modbus_writes_refused) + " over Modbus)" : "") +
        "\n";
    out += "read-only:   " +
           (a.read_only_listener.empty() ? std::string("no listener") : printable(a.read_only_listener)) +
           "\n";
  }
  return out;
}

std::string statusJson(const BridgeStatus& b) {
  JsonWriter j;
  j.beginObject();
  j.key("linkUp").value(b.link_up);
  j.key("connectionState").value(b.connection_state);
  j.key("configState").value(b.config_state);
  j.key("rangesSet").value(b.ranges.has_value());
  j.key("ranges");
  if (b.ranges) {
    const Ranges& r = *b.ranges;
    j.beginObject();
    j.key("bitFirst").value(r.bit_first).key("bitLast").value(r.bit_last);
    j.key("intFirst").value(r.int_first).key("intLast").value(r.int_last);
    j.key("dblFirst").value(r.dbl_first).key("dblLast").value(r.dbl_last);
    j.endObject();
  } else {
    j.null();
  }
  j.key("outputPackages").value(b.output_packages);
  j.key("inputPackages").value(b.input_packages);
  j.key("linkLosses").value(b.link_losses);
  j.key("reconnections").value(b.reconnections);
  j.key("requestsRefused").value(b.requests_refused);
  j.key("msSinceLastOutput").value(b.ms_since_last_output);
  j.key("streamRateHz").value(b.stream_rate_hz);
  j.key("uptimeSeconds").value(b.uptime_seconds);
  if (b.access) {
    const WriteAccess& a = *b.access;
    j.key("writersRestricted").value(a.restricted);
    j.key("writerNetworks").value(a.writer_networks);
    j.key("readOnlyListener").value(a.read_only_listener);
    j.key("writesRefused").value(a.writes_refused);
    if (a.modbus_writes_refused) j.key("modbusWritesRefused").value(*a.modbus_writes_refused);
  }
  j.endObject();
  return j.text() + "\n";
}

std::string holdersText(const std::vector<Holder>& holders) {
  if (holders.empty()) return "no input register is held\n";
  std::string out;
  for (const Holder& h : holders) {
    char line[48];
    std::snprintf(line, sizeof(line), "%-6s %3d  ", kindName(h.type).c_str(), h.index);
    out += line + printable(h.owner) + "\n";
  }
  return out;
}

std::string holdersJson(const std::vector<Holder>& holders) {
  JsonWriter j;
  j.beginArray();
  for (const Holder& h : holders) {
    j.beginObject();
    j.key("type").value(h.type).key("kind").value(kindName(h.type));
    j.key("index").value(h.index).key("owner").value(h.owner);
    j.endObject();
  }
  j.endArray();
  return j.text() + "\n";
}

}  // namespace fieldbusctl

}  // namespace fieldbus
