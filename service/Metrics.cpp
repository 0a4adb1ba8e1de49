/*
 * Turns one moment's readings of the bridge into Prometheus exposition text. metricsText() reads
 * every source it has (the robot link, the register image, the bridge counters, the XML-RPC call
 * counts, the HTTP counters, the Modbus and EtherNet/IP counters and the write gate) into a
 * metrics::Sample, and render() then walks that Sample in a fixed order. Each family and series
 * goes through a small Writer, which appends the HELP and TYPE lines and the samples to a single
 * string. Label values pass through escapeLabelValue() and doubles through number(), so the text
 * reads back as the same values.
 */
#include "service/Metrics.h"

#include <charconv>
#include <cstddef>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <utility>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "net/WriteGate.h"
#include "service/ExternIORpc.h"

namespace fieldbus {

namespace metrics {

namespace {

// Shortest text that reads back as the same double: in the style of printf
// %g for bucket bounds, as Prometheus's own clients write them ("2.5e-05",
// "0.0001"), and without an exponent for sample values ("1765000000.25").
std::string number(double value, std::chars_format format) {
  // The shortest fixed form of a tiny subnormal, a "0." followed by more than three hundred zeros,
  // is the longest case, so 400 bytes leave room for any double in either format.
  char text[400];  // the longest fixed form of a double
  const std::to_chars_result result = std::to_chars(text, text + sizeof(text), value, format);
  // to_chars fails only when the text does not fit the buffer. In that case the sample reads as
  // NaN rather than as cut-off digits.
  if (result.ec != std::errc()) return "NaN";
  // to_chars writes no terminating zero, so the string is taken from the range that ends at
  // result.ptr.
  return std::string(text, result.ptr);
}

// The longest error text a label carries.
constexpr std::size_t kMaxErrorLabel = 200;

// Appends to a string that the caller owns and keeps alive. render() holds both the Writer and the
// string for the whole call. Each sample is one "name value" line ending in a line feed.
class Writer {
 public:
  explicit Writer(std::string* out) : out_(out) {}

  // The HELP and TYPE lines that open a family.
  void family(const char* name, const char* type, const char* help) {
    // The help text is appended as given, so every help string passed in must stay on one line.
    out_->append("# HELP ").append(name).append(" ").append(help).append("\n");
    out_->append("# TYPE ").append(name).append(" ").append(type).append("\n");
  }

  // `name` already carries its braced label set when a series has labels, so a labelled sample
  // needs no separate label argument.
  void sample(const std::string& name, const std::string& value) {
    out_->append(name).append(" ").append(value).append("\n");
  }
  // Counters go out through std::to_string as plain integers, never in exponent form, however
  // large they grow.
  void sample(const std::string& name, uint64_t value) { sample(name, std::to_string(value)); }

  // A family of one series without labels.
  void single(const char* name, const char* type, const char* help, const std::string& value) {
    family(name, type, help);
    sample(name, value);
  }
  void single(const char* name, const char* type, const char* help, uint64_t value) {
    single(name, type, help, std::to_string(value));
  }

 private:
  std::string* out_;
};

}  // namespace

std::string escapeLabelValue(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size() + 2);
  escaped.push_back('"');
  // The loop works byte by byte: multibyte UTF-8 sequences pass through unchanged, because none of
  // their bytes equals one of the three escaped characters.
  for (char c : value) {
    if (c == '\\') {
      escaped.append("\\\\");
    } else if (c == '"') {
      escaped.append("\\\"");
    } else if (c == '\n') {
      escaped.append("\\n");
    } else {
      escaped.push_back(c);
    }
  }
  escaped.push_back('"');
  return escaped;
}

// The families come out in this fixed order on every scrape. The 4096-byte reserve only spares the
// string most of its regrowth while the text is appended.
std::string render(const Sample& sample) {
  std::string out;
  out.reserve(4096);
  Writer w(&out);
  const BridgeStats::Snapshot& bridge = sample.bridge;

  w.single("fieldbus_link_up", "gauge", "Whether the robot link is connected (1) or not (0).",
           sample.link_up ? 1u : 0u);
  w.single("fieldbus_ranges_set", "gauge",
           "Whether the input register ranges are set (1), so that packages can be exchanged, or not (0).",
           sample.ranges_set ? 1u : 0u);
  // The HELP and TYPE lines are written even when no series follows. A family with no samples is
  // still valid in the format.
  w.family("fieldbus_controller_info", "gauge", "The robot controller the daemon connects to, as a label.");
  if (!sample.controller.empty()) {
    w.sample("fieldbus_controller_info{controller=" + escapeLabelValue(sample.controller) + "}", 1u);
  }
  w.single("fieldbus_link_retrying", "gauge",
           "Whether the daemon is connecting the robot link again after a failure or a loss (1) or not (0).",
           sample.retrying ? 1u : 0u);
  w.family("fieldbus_link_last_error_info", "gauge",
           "The robot link's last failure as a label; no series while there is none.");
  // The error is cut to kMaxErrorLabel bytes before it is escaped. The label therefore holds at
  // most 200 source bytes, which can grow to 402 characters once each byte is escaped to at most
  // two and the quotes are added.
  if (!sample.last_link_error.empty()) {
    w.sample("fieldbus_link_last_error_info{error=" +
                 escapeLabelValue(std::string_view(sample.last_link_error).substr(0, kMaxErrorLabel)) + "}",
             1u);
  }
  w.single("fieldbus_output_packages_total", "counter", "Output packages received from the robot controller.",
           bridge.output_packages);
  w.single("fieldbus_output_packages_skipped_total", "counter",
           "Output packages read but not answered, because the daemon caught up to the newest; included in "
           "fieldbus_output_packages_total.",
           bridge.output_packages_skipped);
  w.single("fieldbus_input_packages_total", "counter", "Input packages sent to the robot controller.",
           bridge.input_packages);
  w.single(
      "fieldbus_immediate_input_packages_total", "counter",
      "Input packages sent at once for a write between output packages (--immediate-inputs); included in "
      "fieldbus_input_packages_total.",
      bridge.immediate_input_packages);
  w.single("fieldbus_link_losses_total", "counter", "Times the robot link was lost.", bridge.link_losses);
  w.single("fieldbus_reconnections_total", "counter", "Times the robot link was rebuilt after a loss.",
           bridge.reconnections);
  w.single("fieldbus_stream_requested_hz", "gauge",
           "Output packages a second asked of the controller; 0 while no stream is asked for.",
           number(sample.stream_requested_hz, std::chars_format::general));

  // The bucket counts are stored per bucket, but the format wants running totals. `cumulative`
  // adds each bucket to the ones before it, so the last, "+Inf", bucket equals the total number of
  // cycles.
  w.family("fieldbus_exchange_cycle_seconds", "histogram",
           "Time from an output package's arrival to the send of the input package in the same exchange "
           "cycle.");
  uint64_t cumulative = 0;
  for (size_t i = 0; i < BridgeStats::kCycleBuckets; ++i) {
    cumulative += sample.cycles.buckets[i];
    // Any bucket index at or past the count of bounds is the overflow bucket, written as "+Inf".
    // For example, a bound of 25 microseconds becomes 25 / 1e6, which the general format prints as
    // "2.5e-05".
    const std::string le = i < BridgeStats::kCycleBoundsMicros.size()
                               ? number(static_cast<double>(BridgeStats::kCycleBoundsMicros[i]) / 1e6,
                                        std::chars_format::general)
                               : "+Inf";
    // escapeLabelValue() is used here only to put the double quotes around the bound, since
    // neither a number nor "+Inf" contains a byte it escapes.
    w.sample("fieldbus_exchange_cycle_seconds_bucket{le=" + escapeLabelValue(le) + "}", cumulative);
  }
  // The sum is kept in nanoseconds and shown in seconds, in fixed form. For example, a sum of
  // 1500000 ns prints as "0.0015".
  w.sample("fieldbus_exchange_cycle_seconds_sum",
           number(static_cast<double>(sample.cycles.sum_ns) / 1e9, std::chars_format::fixed));
  // After the loop, `cumulative` is the sum of all buckets, so the count matches the "+Inf" bucket
  // as the format requires.
  w.sample("fieldbus_exchange_cycle_seconds_count", cumulative);

  w.family("fieldbus_rpc_requests_total", "counter", "XML-RPC calls by method and outcome (ok or fault).");
  for (const RpcCalls& calls : sample.rpc_calls) {
    // The method label is escaped once, and the outcome label is appended to it for the pair of
    // series each method gets.
    const std::string method = "fieldbus_rpc_requests_total{method=" + escapeLabelValue(calls.method);
    w.sample(method + ",outcome=\"ok\"}", calls.ok);
    w.sample(method + ",outcome=\"fault\"}", calls.fault);
  }

  w.single("fieldbus_http_connections", "gauge", "HTTP connections open now.", sample.http_connections);
  w.single("fieldbus_requests_refused_total", "counter",
           "Requests refused for their form: unreadable, too large, of an unknown method or with bad "
           "parameters.",
           sample.refused_requests);
  w.single("fieldbus_requests_refused_for_room_total", "counter",
           "HTTP requests refused or dropped for want of memory: the peer holding the most of the shared "
           "budget gave way, or an answer would not fit what is left.",
           sample.refused_for_room);
  // The Modbus families appear only when the Sample carries a Modbus snapshot, so a daemon with
  // the server off shows none of them.
  if (sample.modbus) {
    const ModbusStats::Snapshot& m = *sample.modbus;
    w.single("fieldbus_modbus_requests_total", "counter",
             "Modbus request frames answered, exception answers included.", m.requests);
    w.family("fieldbus_modbus_exceptions_total", "counter", "Modbus exception answers by exception code.");
    // kExceptionCodes and m.exceptions are indexed alike, so entry i of the snapshot is the count
    // for code i of the table.
    for (size_t i = 0; i < ModbusStats::kExceptionCodes.size(); ++i) {
      w.sample("fieldbus_modbus_exceptions_total{code=\"" + std::to_string(ModbusStats::kExceptionCodes[i]) +
                   "\"}",
               m.exceptions[i]);
    }
  }
  if (sample.enip) {
    const EnipStats::Snapshot& e = *sample.enip;
    w.single("fieldbus_enip_sessions_total", "counter", "EtherNet/IP TCP connections accepted.",
             e.sessions_accepted);
    w.single("fieldbus_enip_connections_open", "gauge", "EtherNet/IP class 1 connections open now.",
             e.connections_open);
    w.family(
        "fieldbus_enip_connections_closed_total", "counter",
        "EtherNet/IP class 1 connections ended, by Forward_Close, by timeout, or evicted (a non-writer's, "
        "to make room for a writer's).");
    w.sample("fieldbus_enip_connections_closed_total{reason=\"forward_close\"}", e.connections_closed);
    w.sample("fieldbus_enip_connections_closed_total{reason=\"timeout\"}", e.connections_timed_out);
    w.sample("fieldbus_enip_connections_closed_total{reason=\"evicted\"}", e.connections_evicted);
    w.family(
        "fieldbus_enip_refused_total", "counter",
        "EtherNet/IP requests refused for the policy: a Forward_Close from another address than the "
        "connection's, a TCP session when every slot is a writer's, ListIdentity or ListServices over UDP "
        "beyond the answers allowed each second.");
    w.sample("fieldbus_enip_refused_total{what=\"forward_close\"}", e.forward_close_refused);
    w.sample("fieldbus_enip_refused_total{what=\"session\"}", e.sessions_refused);
    w.sample("fieldbus_enip_refused_total{what=\"udp_list\"}", e.udp_requests_limited);
    w.family("fieldbus_enip_packets_total", "counter",
             "EtherNet/IP class 1 packets: sent (T->O), received (O->T of an open connection), and dropped "
             "(no open connection, another sender, malformed).");
    w.sample("fieldbus_enip_packets_total{direction=\"sent\"}", e.packets_sent);
    w.sample("fieldbus_enip_packets_total{direction=\"received\"}", e.packets_received);
    w.sample("fieldbus_enip_packets_total{direction=\"dropped\"}", e.packets_dropped);
    w.family("fieldbus_enip_forward_open_refused_total", "counter",
             "EtherNet/IP Forward_Open requests refused, by extended status.");
    for (size_t i = 0; i < EnipStats::kRefusalStatuses.size(); ++i) {
      char code[8];
      // %04X pads the status to four upper-case hex digits, so 256 prints as "0x0100". The 8-byte
      // buffer holds that, the "0x" and the terminator.
      std::snprintf(code, sizeof code, "0x%04X", EnipStats::kRefusalStatuses[i]);
      w.sample(std::string("fieldbus_enip_forward_open_refused_total{status=\"") + code + "\"}",
               e.refused[i]);
    }
  }
  w.family("fieldbus_writes_refused_total", "counter",
           "Writes refused because the sender may not write (--writers) or came through the read-only "
           "listener (--observe), by protocol.");
  // The XML-RPC series is always written. The Modbus and EtherNet/IP series follow only when that
  // server's snapshot is present, which matches their other families.
  w.sample("fieldbus_writes_refused_total{protocol=\"xmlrpc\"}", sample.xmlrpc_writes_refused);
  if (sample.modbus)
    w.sample("fieldbus_writes_refused_total{protocol=\"modbus\"}", sample.modbus_writes_refused);
  if (sample.enip) w.sample("fieldbus_writes_refused_total{protocol=\"enip\"}", sample.enip_writes_refused);
  w.single("fieldbus_input_timeouts_total", "counter",
           "Owners that lost their input registers because they wrote none of them within --input-timeout.",
           sample.input_timeouts);
  // The fixed form keeps the epoch seconds free of an exponent, for example 1765000000.25.
  w.single("process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
           number(sample.process_start_time_seconds, std::chars_format::fixed));
  return out;
}

}  // namespace metrics

// The service's side of a scrape: every source read once, at this moment,
// into one Sample.
std::string ExternIORpc::metricsText() const {
  metrics::Sample sample;
  // With no link object the link counts as down. Otherwise any connection state but kDisconnected
  // counts as up.
  sample.link_up = ravix_ != nullptr && ravix_->connectionState() != ExternIORavix::kDisconnected;
  if (ravix_ != nullptr) {
    ExternIORavix::Diagnosis link = ravix_->diagnosis();
    sample.controller = std::move(link.controller);
    sample.retrying = link.retrying;
    sample.last_link_error = std::move(link.last_error);
  }
  RegisterRanges ranges;
  // getRanges() fills `ranges`, which is not used here; only its result, whether ranges are set,
  // is kept.
  sample.ranges_set = runtime_ != nullptr && runtime_->getRanges(&ranges);
  // The connection state is read again here, so it can differ from the read above. The rate is
  // taken only while the state is kStarted; otherwise the Sample keeps its default of 0.
  if (ravix_ != nullptr && ravix_->connectionState() == ExternIORavix::kStarted) {
    sample.stream_requested_hz = ravix_->outputFrequency();
  }
  // Without a stats object, `bridge` and `cycles` keep their default values.
  if (stats_ != nullptr) {
    sample.bridge = stats_->snapshot();
    sample.cycles = stats_->cycleHistogram();
  }
  // callCounts() gives each name's "ok" and "fault" counts one after the
  // other; the names are the method table's and "unknown", so bounded.
  for (const auto& [method, outcome, count] : callCounts()) {
    // A new entry starts whenever the name changes from the previous row. For example,
    // ("getTrace","ok",5) followed by ("getTrace","fault",1) fold into one entry with ok 5 and
    // fault 1.
    if (sample.rpc_calls.empty() || sample.rpc_calls.back().method != method) {
      sample.rpc_calls.emplace_back();
      sample.rpc_calls.back().method = method;
    }
    (outcome == "ok" ? sample.rpc_calls.back().ok : sample.rpc_calls.back().fault) = count;
  }
  sample.http_connections = openConnections();
  sample.refused_requests = refusedRequests();
  sample.refused_for_room = refusedForRoom();
  sample.process_start_time_seconds = start_time_seconds_;
  if (modbus_stats_ != nullptr) sample.modbus = modbus_stats_->snapshot();
  if (enip_stats_ != nullptr) sample.enip = enip_stats_->snapshot();
  // All three per-protocol counts are read every time, but render() shows the Modbus and
  // EtherNet/IP ones only when those snapshots were filled above.
  sample.xmlrpc_writes_refused = gate_->refusedCount(WriteGate::Protocol::kXmlRpc);
  sample.modbus_writes_refused = gate_->refusedCount(WriteGate::Protocol::kModbus);
  sample.enip_writes_refused = gate_->refusedCount(WriteGate::Protocol::kEnip);
  // Without a register image the count of input timeouts stays 0.
  if (runtime_ != nullptr) sample.input_timeouts = runtime_->inputTimeouts();
  return metrics::render(sample);
}

}  // namespace fieldbus
