#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "stats/BridgeStats.h"
#include "stats/EnipStats.h"
#include "stats/ModbusStats.h"

namespace fieldbus {

// The bridge's metrics in the Prometheus text exposition format, version
// 0.0.4, for GET /metrics. The renderer knows no socket and no server: the
// service fills a Sample from its sources (the traffic counters, the robot
// link's state, its own request counts) and hands it to render(); that
// filling, ExternIORpc::metricsText(), is defined beside the renderer.
namespace metrics {

constexpr const char* kPath = "/metrics";
constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// Calls of one XML-RPC method since the start, by outcome: answered with a
// result, or with a fault.
struct RpcCalls {
  std::string method;
  uint64_t ok = 0;
  uint64_t fault = 0;
};

// The values one scrape shows, read at one moment from their sources.
struct Sample {
  bool link_up = false;
  bool ranges_set = false;
  // The robot link's diagnosis: the controller's "ADDRESS:PORT" (empty
  // before the first attempt: no info series), whether it connects again
  // after a failure, and its last error (empty: no series).
  std::string controller;
  bool retrying = false;
  std::string last_link_error;
  BridgeStats::Snapshot bridge;
  BridgeStats::CycleHistogram cycles;
  std::vector<RpcCalls> rpc_calls;  // one series pair each, in this order
  uint64_t http_connections = 0;    // open now
  uint64_t refused_requests = 0;
  uint64_t refused_for_room = 0;            // requests refused for want of memory
  double process_start_time_seconds = 0.0;  // since the Unix epoch
  // The output packages a second the daemon asked the controller to stream;
  // 0 while it asks for none (link down, ranges not set, not started).
  double stream_requested_hz = 0.0;
  // The Modbus server's counters; unset (no Modbus families) when it is off.
  std::optional<ModbusStats::Snapshot> modbus;
  // The EtherNet/IP adapter's counters; unset (no families) when it is off.
  std::optional<EnipStats::Snapshot> enip;
  // Writes refused because the sender may not write or came through the
  // read-only listener: over XML-RPC, and over Modbus when it is on.
  uint64_t xmlrpc_writes_refused = 0;
  uint64_t modbus_writes_refused = 0;
  uint64_t enip_writes_refused = 0;  // over EtherNet/IP, when it is on
  // Owners that lost their input registers to the input timeout.
  uint64_t input_timeouts = 0;
};

// The exposition text of `sample`: every family with its HELP and TYPE lines,
// counters as integers, the histogram's buckets cumulative with "+Inf" equal
// to its count. Allocates the text only. Any thread.
std::string render(const Sample& sample);

// `value` as a label value between double quotes: backslash, double quote
// and line feed escaped as the format asks; other bytes as they are.
std::string escapeLabelValue(std::string_view value);

}  // namespace metrics

}  // namespace fieldbus
