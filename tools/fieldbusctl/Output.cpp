/*
 * Turns BridgeStatus values, raw getBridgeStatus answers and holder lists into the text and JSON
 * that fieldbusctl prints. The text forms are labelled lines, aligned by hand, and every string
 * that comes from the daemon goes through printable. The JSON forms use JsonWriter; statusJson
 * walks the raw XML-RPC answer, not BridgeStatus, so members this tool does not model still
 * appear. Every result ends with a newline.
 */
#include "tools/fieldbusctl/Output.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <map>
#include <utility>
#include <vector>

#include "tools/fieldbusctl/JsonWriter.h"

namespace fieldbus {

namespace fieldbusctl {

// NaN and the infinities are handled first, because to_chars would write "nan" and "inf"; to_chars
// with no format writes the shortest text that reads back exactly, which fits well inside 32
// characters.
std::string shortestDouble(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Infinity" : "Infinity";
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

// Negative input counts as zero, and only the three largest units are shown, the leading one
// unpadded: 3723 gives "1h 02m 03s"; 93784 gives d=1, h=26%24=2, m=1563%60=3, so "1d 02h 03m" with
// the seconds dropped.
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

// The order of checks decides which word wins: a down link hides everything else, and missing
// ranges come before a refused configuration. kConfigFailed has the same number as kStarted but is
// compared against config_state. Link up, ranges set, config 0: connection 2 gives "up", 1 gives
// "connected, starting".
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

// The controller, writers and read-only lines appear only when the daemon reported their groups.
std::string statusText(const BridgeStatus& b) {
  std::string out;
  out += "link:        " + linkWords(b) + " (connection state " + std::to_string(b.connection_state) +
         ", configuration state " + std::to_string(b.config_state) + ")\n";
  if (b.diagnosis) {
    const LinkDiagnosis& d = *b.diagnosis;
    out += "controller:  " + (d.controller.empty() ? std::string("none yet") : printable(d.controller));
    if (d.retrying) out += ", retrying (next attempt in " + std::to_string(d.retry_in_ms) + " ms)";
    out += "\n";
    if (!d.last_error.empty()) out += "last error:  " + printable(d.last_error) + "\n";
  }
  if (b.ranges) {
    const Ranges& r = *b.ranges;
    out += "ranges:      bits " + std::to_string(r.bit_first) + ".." + std::to_string(r.bit_last) +
           ", ints " + std::to_string(r.int_first) + ".." + std::to_string(r.int_last) + ", doubles " +
           std::to_string(r.dbl_first) + ".." + std::to_string(r.dbl_last) + "\n";
  } else {
    out += "ranges:      not set (no client has called setExternIORange)\n";
  }
  char rate[32];
  // One decimal place, e.g. 249.96 Hz prints as "250.0".
  std::snprintf(rate, sizeof(rate), "%.1f", b.stream_rate_hz);
  out += "stream:      " + std::string(rate) + " Hz, last output package " +
         (b.ms_since_last_output < 0 ? std::string("never")
                                     : std::to_string(b.ms_since_last_output) + " ms ago") +
         "\n";
  out += "packages:    " + std::to_string(b.output_packages) + " received, " +
         std::to_string(b.input_packages) + " sent" +
         (b.output_packages_skipped
              ? ", " + std::to_string(*b.output_packages_skipped) + " read but not answered"
              : std::string()) +
         "\n";
  out += "link losses: " + std::to_string(b.link_losses) +
         ", reconnections: " + std::to_string(b.reconnections) + "\n";
  out += "refused:     " + std::to_string(b.requests_refused) + " requests\n";
  out += "uptime:      " + formatDuration(b.uptime_seconds) + "\n";
  if (b.access) {
    const WriteAccess& a = *b.access;
    // The total adds the Modbus refusals, counting 0 when they are absent: 3 over XML-RPC and 2
    // over Modbus print "5 writes refused (2 over Modbus)".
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

namespace {

// One XML-RPC value as JSON, containers walked with a stack of their own
// rather than by recursion: ints, i8 and doubles as numbers, booleans,
// strings, arrays and structs as they are; nil and the types the daemon
// never sends (dates, base64) as null.
void writeValue(JsonWriter& j, const xmlrpc_c::value& root) {
  // One open container: arrays are stored as pairs with empty names, so that arrays and structs
  // share a single loop, and `next` is the index of the entry still to write.
  struct Open {
    bool is_struct;
    std::vector<std::pair<std::string, xmlrpc_c::value>> entries;
    std::size_t next = 0;
  };
  // An explicit stack, so the depth of nesting in an answer does not deepen the call stack.
  std::vector<Open> open;
  // Writes a scalar, or begins a container and pushes it.
  const auto put = [&](const xmlrpc_c::value& v) {
    switch (v.type()) {
      case xmlrpc_c::value::TYPE_INT:
        j.value(static_cast<int64_t>(xmlrpc_c::value_int(v).cvalue()));
        break;
      case xmlrpc_c::value::TYPE_I8:
        j.value(static_cast<int64_t>(xmlrpc_c::value_i8(v).cvalue()));
        break;
      case xmlrpc_c::value::TYPE_BOOLEAN:
        j.value(xmlrpc_c::value_boolean(v).cvalue());
        break;
      case xmlrpc_c::value::TYPE_DOUBLE:
        j.value(xmlrpc_c::value_double(v).cvalue());
        break;
      case xmlrpc_c::value::TYPE_STRING:
        j.value(xmlrpc_c::value_string(v).cvalue());
        break;
      case xmlrpc_c::value::TYPE_ARRAY: {
        Open o{false, {}, 0};
        for (const xmlrpc_c::value& item : xmlrpc_c::value_array(v).vectorValueValue()) {
          o.entries.emplace_back(std::string(), item);
        }
        j.beginArray();
        open.push_back(std::move(o));
        break;
      }
      case xmlrpc_c::value::TYPE_STRUCT: {
        // The members come from a std::map, so JSON keys come out in name order.
        const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(v).cvalue();
        j.beginObject();
        open.push_back(Open{true, {members.begin(), members.end()}, 0});
        break;
      }
      default:
        j.null();
    }
  };
  put(root);
  while (!open.empty()) {
    Open& top = open.back();
    // Once every entry is written, the container is closed and popped, and its parent resumes at
    // its own `next`.
    if (top.next == top.entries.size()) {
      if (top.is_struct) {
        j.endObject();
      } else {
        j.endArray();
      }
      open.pop_back();
      continue;
    }
    // Copied out: put() may push and so move `top`.
    const std::pair<std::string, xmlrpc_c::value> entry = top.entries[top.next++];
    if (top.is_struct) j.key(entry.first);
    put(entry.second);
  }
}

}  // namespace

// An answer that is not a struct gives an object holding only "ranges": null; emplace never
// replaces, so a "ranges" or "modbusWritesRefused" already present is kept. The "modbus" struct
// itself is still written as well.
std::string statusJson(const xmlrpc_c::value& answer) {
  std::map<std::string, xmlrpc_c::value> members;
  if (answer.type() == xmlrpc_c::value::TYPE_STRUCT) members = xmlrpc_c::value_struct(answer).cvalue();
  // As earlier versions wrote them: "ranges" null until set, and the Modbus
  // writes refused beside the XML-RPC ones.
  if (members.count("ranges") == 0) members.emplace("ranges", xmlrpc_c::value_nil());
  const auto modbus = members.find("modbus");
  if (modbus != members.end() && modbus->second.type() == xmlrpc_c::value::TYPE_STRUCT) {
    const std::map<std::string, xmlrpc_c::value> m = xmlrpc_c::value_struct(modbus->second).cvalue();
    const auto refused = m.find("writesRefused");
    if (refused != m.end()) members.emplace("modbusWritesRefused", refused->second);
  }
  JsonWriter j;
  // The edited map is wrapped as a struct again so that writeValue walks it like any other answer.
  writeValue(j, xmlrpc_c::value_struct(members));
  return j.text() + "\n";
}

std::string holdersText(const std::vector<Holder>& holders) {
  if (holders.empty()) return "no input register is held\n";
  std::string out;
  for (const Holder& h : holders) {
    char line[48];
    // E.g. type 1, index 7 gives "int      7  ": the kind padded to six, the index right-aligned
    // in three, then two spaces before the owner.
    std::snprintf(line, sizeof(line), "%-6s %3d  ", kindName(h.type).c_str(), h.index);
    out += line + printable(h.owner) + "\n";
  }
  return out;
}

// An empty list gives "[]"; "kind" repeats "type" in words for readers of the JSON.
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
