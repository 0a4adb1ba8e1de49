/*
 * Answers three read-only XML-RPC queries: the bridge's status as one struct, the register image
 * with its owner listing, and a slice of the trace ring. Each execute() first reads its sources,
 * then turns the values into xmlrpc_c values through shared helpers: count() for counters,
 * doubleOrName() for doubles, and registers() for a register record. GetTrace checks every
 * parameter through readCount() and badParameter() before it touches the ring, so a bad call
 * faults with a type fault (CODE_TYPE) and reads nothing. No method keeps state between calls.
 */
#include "service/StatusMethods.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "log/Logger.h"
#include "service/Methods.h"
#include "stats/BridgeStats.h"
#include "stats/EnipStats.h"
#include "stats/ModbusStats.h"
#include "stats/TraceRing.h"
#include "text/Text.h"

namespace EXTERN_IO_RPC_METHOD {

using namespace fieldbus;

namespace {

using Members = std::map<std::string, xmlrpc_c::value>;

// XML-RPC's int is 32 bits wide, so counters go out as i8.
xmlrpc_c::value count(uint64_t n) { return xmlrpc_c::value_i8(static_cast<xmlrpc_int64>(n)); }

// XML-RPC carries finite doubles only. A register holding NaN or an infinity
// (the controller may stream one) is carried as the string "NaN", "Infinity"
// or "-Infinity" in its place, so that one such value does not blind the
// whole view.
xmlrpc_c::value doubleOrName(double number) {
  if (std::isfinite(number)) return xmlrpc_c::value_double(number);
  if (std::isnan(number)) return xmlrpc_c::value_string("NaN");
  // By this point the number is infinite, so its sign alone picks "Infinity" or "-Infinity".
  return xmlrpc_c::value_string(number > 0 ? "Infinity" : "-Infinity");
}

xmlrpc_c::value registers(const ExternIODataEx& record) {
  std::vector<xmlrpc_c::value> bits;
  bits.reserve(record.bit_registers.size());
  // A bit register is true for any nonzero byte, so a byte of 2 reads as true.
  for (uint8_t bit : record.bit_registers) bits.push_back(xmlrpc_c::value_boolean(bit != 0));
  std::vector<xmlrpc_c::value> ints;
  ints.reserve(record.int_registers.size());
  for (int32_t number : record.int_registers) ints.push_back(xmlrpc_c::value_int(number));
  std::vector<xmlrpc_c::value> doubles;
  doubles.reserve(record.double_registers.size());
  for (double number : record.double_registers) doubles.push_back(doubleOrName(number));
  return xmlrpc_c::value_struct(Members{{"bits", xmlrpc_c::value_array(bits)},
                                        {"ints", xmlrpc_c::value_array(ints)},
                                        {"doubles", xmlrpc_c::value_array(doubles)}});
}

[[noreturn]] void badParameter(unsigned int position, const std::string& what) {
  // The position counts from 0, so a message reads like "parameter 1 (registers) must be an
  // array".
  throw xmlrpc_c::fault("parameter " + std::to_string(position) + " " + what, xmlrpc_c::fault::CODE_TYPE);
}

// A count that may come as an int or an i8 (JavaScript clients send every
// integer as one kind); never negative.
int64_t readCount(const xmlrpc_c::paramList& params, unsigned int position, const char* name) {
  int64_t count = 0;
  // An int is widened to 64 bits. Both kinds then meet the same check against negative values
  // below.
  if (params[position].type() == xmlrpc_c::value::TYPE_INT) {
    count = xmlrpc_c::value_int(params[position]);
  } else if (params[position].type() == xmlrpc_c::value::TYPE_I8) {
    count = xmlrpc_c::value_i8(params[position]);
  } else {
    badParameter(position, std::string("(") + name + ") must be an int or i8");
  }
  if (count < 0) badParameter(position, std::string("(") + name + ") must not be negative");
  return count;
}

// A client's name as a fault may quote it: its first 40 bytes, anything but
// printable ASCII (the quote and the backslash included) as \xNN.
std::string quoted(const std::string& name) {
  constexpr std::size_t kMaxQuoted = 40;
  // The name is cut at 40 bytes before it is escaped, and "..." is added only when it was longer
  // than that.
  return "\"" + text::printable(std::string_view(name).substr(0, kMaxQuoted), text::kQuotedStyle) +
         (name.size() > kMaxQuoted ? "..." : "") + "\"";
}

// The link in words, as the page and fieldbusctl show it: "up" only while
// packages are exchanged, which needs the ranges a client sets.
const char* linkState(int32_t connection, int32_t config, bool ranges_set) {
  // The order of the checks decides which state wins. For example, a started link whose ranges are
  // not set reads "connected, waiting for ranges", and a refused configuration is reported before
  // started or paused.
  if (connection == ExternIORavix::kDisconnected) return "down";
  if (!ranges_set) return "connected, waiting for ranges";
  if (config == ExternIORavix::kConfigFailed) return "connected, configuration refused";
  if (connection == ExternIORavix::kStarted) return "up";
  if (connection == ExternIORavix::kPaused) return "paused";
  return "connected, starting";
}

}  // namespace

// Every source is read once, before the struct is built. refused_requests_ is called without a
// check, while access_ and refused_for_room_ are checked for being empty and fall back to zero
// values. A missing stats object gives a zeroed snapshot.
void GetBridgeStatus::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  const int32_t connection = ravix_->connectionState();
  const int32_t config = ravix_->configState();
  RegisterRanges ranges;
  const bool ranges_set = runtime_->getRanges(&ranges);
  const BridgeStats::Snapshot stats = stats_ != nullptr ? stats_->snapshot() : BridgeStats::Snapshot{};
  const uint64_t refused = refused_requests_();
  const WriteAccess access = access_ ? access_() : WriteAccess{};
  const ExternIORavix::Diagnosis link = ravix_->diagnosis();

  Members status{
      {"linkUp", xmlrpc_c::value_boolean(connection != ExternIORavix::kDisconnected)},
      {"linkState", xmlrpc_c::value_string(linkState(connection, config, ranges_set))},
      {"connectionState", xmlrpc_c::value_int(connection)},
      {"configState", xmlrpc_c::value_int(config)},
      {"rangesSet", xmlrpc_c::value_boolean(ranges_set)},
      {"controller", xmlrpc_c::value_string(link.controller)},
      {"lastLinkError", xmlrpc_c::value_string(link.last_error)},
      {"retrying", xmlrpc_c::value_boolean(link.retrying)},
      {"retryInMs", xmlrpc_c::value_i8(link.retry_in_ms)},
      {"outputPackages", count(stats.output_packages)},
      {"outputPackagesSkipped", count(stats.output_packages_skipped)},
      {"inputPackages", count(stats.input_packages)},
      {"immediateInputPackages", count(stats.immediate_input_packages)},
      {"linkLosses", count(stats.link_losses)},
      {"reconnections", count(stats.reconnections)},
      {"requestsRefused", count(refused)},
      {"requestsRefusedForRoom", count(refused_for_room_ ? refused_for_room_() : 0)},
      {"msSinceLastOutput", xmlrpc_c::value_i8(stats.ms_since_last_output)},
      {"outputsReceived", xmlrpc_c::value_boolean(stats.outputs_since_connect)},
      {"streamRateHz", xmlrpc_c::value_double(stats.stream_rate_hz)},
      {"uptimeSeconds", xmlrpc_c::value_i8(stats.uptime_seconds)},
      {"writersRestricted", xmlrpc_c::value_boolean(access.restricted)},
      {"writerNetworks", count(access.writer_networks)},
      {"readOnlyListener", xmlrpc_c::value_string(access.read_only_listener)},
      {"writesRefused", count(access.writes_refused)},
      {"inputTimeouts", count(runtime_->inputTimeouts())},
  };
  // `ranges` is filled only when getRanges() returns true, so the "ranges" member is added only
  // then.
  if (ranges_set) {
    status["ranges"] = xmlrpc_c::value_struct(Members{{"bitFirst", xmlrpc_c::value_int(ranges.bit_first)},
                                                      {"bitLast", xmlrpc_c::value_int(ranges.bit_last)},
                                                      {"intFirst", xmlrpc_c::value_int(ranges.int_first)},
                                                      {"intLast", xmlrpc_c::value_int(ranges.int_last)},
                                                      {"dblFirst", xmlrpc_c::value_int(ranges.double_first)},
                                                      {"dblLast", xmlrpc_c::value_int(ranges.double_last)}});
  }
  // The "modbus" and "enip" members appear only when their stats objects exist. The Modbus
  // exceptions are keyed by the decimal code.
  if (modbus_ != nullptr) {
    const ModbusStats::Snapshot m = modbus_->snapshot();
    Members exceptions;
    for (std::size_t i = 0; i < ModbusStats::kExceptionCodes.size(); ++i) {
      exceptions[std::to_string(ModbusStats::kExceptionCodes[i])] = count(m.exceptions[i]);
    }
    status["modbus"] = xmlrpc_c::value_struct(Members{
        {"requests", count(m.requests)},
        {"exceptions", xmlrpc_c::value_struct(exceptions)},
        {"connectionsAccepted", count(m.connections_accepted)},
        {"connectionsEvicted", count(m.connections_evicted)},
        {"connectionsMalformed", count(m.connections_malformed)},
        {"connectionsTimedOut", count(m.connections_timed_out)},
        {"writesRefused", count(access.modbus_writes_refused)},
    });
  }
  if (enip_ != nullptr) {
    const EnipStats::Snapshot e = enip_->snapshot();
    Members refused;
    for (std::size_t i = 0; i < EnipStats::kRefusalStatuses.size(); ++i) {
      char code[8];
      // The statuses use the same "0x%04X" keys as the metrics page, so a status of 256 is keyed
      // "0x0100".
      std::snprintf(code, sizeof code, "0x%04X", EnipStats::kRefusalStatuses[i]);
      refused[code] = count(e.refused[i]);
    }
    status["enip"] = xmlrpc_c::value_struct(Members{
        {"sessionsAccepted", count(e.sessions_accepted)},
        {"sessionsEvicted", count(e.sessions_evicted)},
        {"sessionsMalformed", count(e.sessions_malformed)},
        {"sessionsTimedOut", count(e.sessions_timed_out)},
        {"requests", count(e.requests)},
        {"connectionsOpened", count(e.connections_opened)},
        {"connectionsClosed", count(e.connections_closed)},
        {"connectionsTimedOut", count(e.connections_timed_out)},
        {"connectionsOpen", count(e.connections_open)},
        {"packetsReceived", count(e.packets_received)},
        {"packetsApplied", count(e.packets_applied)},
        {"packetsIdle", count(e.packets_idle)},
        {"packetsStale", count(e.packets_stale)},
        {"packetsSent", count(e.packets_sent)},
        {"packetsDropped", count(e.packets_dropped)},
        {"connectionsEvicted", count(e.connections_evicted)},
        {"forwardCloseRefused", count(e.forward_close_refused)},
        {"sessionsRefused", count(e.sessions_refused)},
        {"udpRequestsLimited", count(e.udp_requests_limited)},
        {"forwardOpenRefused", xmlrpc_c::value_struct(refused)},
    });
  }
  *result = xmlrpc_c::value_struct(status);
}

void GetRegisterImage::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  // 1.5 KB of registers: on the heap, as each connection thread's stack is small.
  auto image = std::make_unique<ExternIORunTime::ImageSnapshot>();
  runtime_->getImageSnapshot(image.get());

  std::vector<xmlrpc_c::value> owners;
  try {
    // Only building the owner listing is guarded. A std::exception thrown there empties the
    // listing, but the registers are still answered.
    owners.reserve(image->owners.size());
    for (const ExternIORunTime::OccupyRela& rela : image->owners) {
      owners.push_back(occupyEntry(rela.type, rela.index, rela.owner));
    }
  } catch (const std::exception& e) {
    // As "getOccupyRelationship" does: an empty listing, and the reason in
    // the log; the registers are still answered.
    Logger::getInstance()->log<Logger::ERROR>("build value has wrong %s", __func__, __LINE__, e.what());
    owners.clear();
  }
  *result = xmlrpc_c::value_struct(Members{{"input", registers(image->input)},
                                           {"output", registers(image->output)},
                                           {"owners", xmlrpc_c::value_array(owners)}});
}

void GetTrace::execute(const xmlrpc_c::paramList& params, xmlrpc_c::value* result) {
  // When fewer than two parameters arrive, the fault names the first missing position: none gives
  // "parameter 0 is missing", and one gives "parameter 1 is missing".
  if (params.size() < 2) badParameter(static_cast<unsigned int>(params.size()), "is missing");
  const int64_t after = readCount(params, 0, "after");

  if (params[1].type() != xmlrpc_c::value::TYPE_ARRAY) badParameter(1, "(registers) must be an array");
  const std::vector<xmlrpc_c::value> names = xmlrpc_c::value_array(params[1]).vectorValueValue();
  // The size is checked before any name is parsed, so an oversized list is refused without
  // parsing.
  if (names.size() > kMaxRegisters) {
    badParameter(1, "(registers) names more than " + std::to_string(kMaxRegisters) + " registers");
  }
  std::vector<TraceRing::Register> registers;
  registers.reserve(names.size());
  std::string unknown;
  // A non-string entry faults at once. Unknown names are collected instead, so a single fault
  // lists every name that could not be parsed.
  for (const xmlrpc_c::value& entry : names) {
    if (entry.type() != xmlrpc_c::value::TYPE_STRING) badParameter(1, "(registers) must hold strings only");
    const std::string name = xmlrpc_c::value_string(entry);
    const std::optional<TraceRing::Register> reg = TraceRing::parseRegister(name);
    if (reg) {
      registers.push_back(*reg);
    } else {
      unknown += (unknown.empty() ? "" : ", ") + quoted(name);
    }
  }
  if (!unknown.empty()) {
    badParameter(1,
                 "(registers) names no register as DIRECTION.KIND.INDEX (out.int.3, in.bit.5): " + unknown);
  }

  std::size_t max_packages = kMaxPackages;
  // maxPackages can only lower the cap. A larger request keeps kMaxPackages, and 0 is accepted and
  // asks for no packages.
  if (params.size() > 2) {
    const int64_t asked = readCount(params, 2, "maxPackages");
    if (static_cast<uint64_t>(asked) < max_packages) max_packages = static_cast<std::size_t>(asked);
  }
  // Each package costs one value per register plus three more for its sequence number, time and
  // skip count. With 5 registers, for example, the cap becomes kMaxValues / 8. The divisor is
  // never 0.
  max_packages = std::min(max_packages, kMaxValues / (registers.size() + 3));

  // `after` was checked to be non-negative, so the cast keeps its value.
  const TraceRing::Slice slice = trace_->read(static_cast<uint64_t>(after), registers, max_packages);

  std::vector<xmlrpc_c::value> seq;
  seq.reserve(slice.seq.size());
  for (uint64_t n : slice.seq) seq.push_back(count(n));
  std::vector<xmlrpc_c::value> times;
  times.reserve(slice.received_us.size());
  for (int64_t t : slice.received_us) times.push_back(xmlrpc_c::value_i8(t));
  std::vector<xmlrpc_c::value> skipped;
  skipped.reserve(slice.skipped.size());
  for (uint64_t n : slice.skipped) skipped.push_back(count(n));
  std::vector<xmlrpc_c::value> columns;
  columns.reserve(registers.size());
  // slice.columns[r] belongs to registers[r]. Bit registers come in the ints column and go out as
  // booleans, nonzero meaning true.
  for (std::size_t r = 0; r < registers.size(); ++r) {
    const TraceRing::Column& column = slice.columns[r];
    std::vector<xmlrpc_c::value> values;
    if (registers[r].kind == TraceRing::Register::kDouble) {
      values.reserve(column.doubles.size());
      for (double v : column.doubles) values.push_back(xmlrpc_c::value_double(v));
    } else if (registers[r].kind == TraceRing::Register::kInt) {
      values.reserve(column.ints.size());
      for (int32_t v : column.ints) values.push_back(xmlrpc_c::value_int(v));
    } else {
      values.reserve(column.ints.size());
      for (int32_t v : column.ints) values.push_back(xmlrpc_c::value_boolean(v != 0));
    }
    columns.push_back(xmlrpc_c::value_array(values));
  }
  *result = xmlrpc_c::value_struct(Members{{"oldest", count(slice.oldest)},
                                           {"newest", count(slice.newest)},
                                           {"seq", xmlrpc_c::value_array(seq)},
                                           {"timeUs", xmlrpc_c::value_array(times)},
                                           {"skipped", xmlrpc_c::value_array(skipped)},
                                           {"values", xmlrpc_c::value_array(columns)}});
}

}  // namespace EXTERN_IO_RPC_METHOD
