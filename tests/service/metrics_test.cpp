// The metrics text: label values escaped, the histogram's buckets made
// cumulative, every family introduced by its HELP and TYPE lines. The format
// as a whole is read by Prometheus's own parser in the end-to-end test.

#include "service/Metrics.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fieldbus {

namespace {

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool contains(const std::vector<std::string>& all, const std::string& line) {
  for (const std::string& l : all) {
    if (l == line) return true;
  }
  return false;
}

TEST(MetricsTest, LabelValuesAreEscaped) {
  struct Case {
    std::string value;
    std::string escaped;
  };
  const Case cases[] = {
      {"getBridgeStatus", R"("getBridgeStatus")"},
      {"", R"("")"},
      {R"(a"b)", R"("a\"b")"},
      {R"(back\slash)", R"("back\\slash")"},
      {"line\nfeed", R"("line\nfeed")"},
      {"\\n", R"("\\n")"},  // a backslash and an n, not a line feed
      {"tab\tand\xc3\xa9", "\"tab\tand\xc3\xa9\""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.escaped, metrics::escapeLabelValue(c.value)) << c.value;
}

TEST(MetricsTest, RendersCountersHistogramAndCallsOfASample) {
  metrics::Sample sample;
  sample.link_up = true;
  sample.bridge.output_packages = 1001;
  sample.bridge.input_packages = 999;
  sample.bridge.immediate_input_packages = 12;
  sample.bridge.link_losses = 2;
  sample.bridge.reconnections = 1;
  sample.cycles.buckets[0] = 5;                               // <= 25 us
  sample.cycles.buckets[2] = 3;                               // <= 100 us
  sample.cycles.buckets[BridgeStats::kCycleBuckets - 1] = 1;  // beyond the last bound
  sample.cycles.count = 9;
  sample.cycles.sum_ns = 1'500'000'000;
  sample.rpc_calls = {{"getBridgeStatus", 7, 0}, {"we\"ird", 0, 4}};
  sample.http_connections = 3;
  sample.refused_requests = 4;
  sample.refused_for_room = 11;
  sample.xmlrpc_writes_refused = 6;
  sample.modbus_writes_refused = 5;  // not shown: the Modbus server is off
  sample.process_start_time_seconds = 1765000000.25;
  sample.stream_requested_hz = 50.0;
  sample.input_timeouts = 8;
  const std::vector<std::string> text = lines(metrics::render(sample));
  EXPECT_FALSE(contains(text, "fieldbus_writes_refused_total{protocol=\"modbus\"} 5"));

  const char* const expected[] = {
      "fieldbus_link_up 1",
      "fieldbus_output_packages_total 1001",
      "fieldbus_input_packages_total 999",
      "fieldbus_immediate_input_packages_total 12",
      "fieldbus_link_losses_total 2",
      "fieldbus_reconnections_total 1",
      "fieldbus_stream_requested_hz 50",
      "fieldbus_exchange_cycle_seconds_bucket{le=\"2.5e-05\"} 5",
      "fieldbus_exchange_cycle_seconds_bucket{le=\"5e-05\"} 5",
      "fieldbus_exchange_cycle_seconds_bucket{le=\"0.0001\"} 8",
      "fieldbus_exchange_cycle_seconds_bucket{le=\"0.1\"} 8",
      "fieldbus_exchange_cycle_seconds_bucket{le=\"+Inf\"} 9",
      "fieldbus_exchange_cycle_seconds_sum 1.5",
      "fieldbus_exchange_cycle_seconds_count 9",
      "fieldbus_rpc_requests_total{method=\"getBridgeStatus\",outcome=\"ok\"} 7",
      "fieldbus_rpc_requests_total{method=\"getBridgeStatus\",outcome=\"fault\"} 0",
      "fieldbus_rpc_requests_total{method=\"we\\\"ird\",outcome=\"fault\"} 4",
      "fieldbus_http_connections 3",
      "fieldbus_requests_refused_total 4",
      "fieldbus_requests_refused_for_room_total 11",
      "fieldbus_writes_refused_total{protocol=\"xmlrpc\"} 6",
      "fieldbus_input_timeouts_total 8",
      "process_start_time_seconds 1765000000.25",
      "# TYPE fieldbus_exchange_cycle_seconds histogram",
      "# TYPE fieldbus_rpc_requests_total counter",
      "# TYPE fieldbus_http_connections gauge",
  };
  for (const char* line : expected) EXPECT_TRUE(contains(text, line)) << line;

  // Each family is announced (HELP, then TYPE) once, before its samples; a
  // sample's family is its name less the histogram's suffixes.
  std::set<std::string> announced;
  for (size_t i = 0; i < text.size(); ++i) {
    const std::string& line = text[i];
    ASSERT_FALSE(line.empty());
    if (line.rfind("# HELP ", 0) == 0) {
      const std::string name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(announced.insert(name).second) << name;
      ASSERT_LT(i + 1, text.size());
      EXPECT_EQ(0u, text[i + 1].rfind("# TYPE " + name + " ", 0)) << text[i + 1];
      continue;
    }
    if (line[0] == '#') continue;
    std::string name = line.substr(0, line.find_first_of("{ "));
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      if (announced.count(name) == 0 && name.size() > s.size() &&
          name.compare(name.size() - s.size(), s.size(), s) == 0) {
        name.erase(name.size() - s.size());
      }
    }
    EXPECT_EQ(1u, announced.count(name)) << line;
  }
  EXPECT_EQ(20u, announced.size());
}

// Why the exchange stands still: the ranges, the controller (a label value
// escaped like any other), whether the link is retrying, its last error
// (cut to a bounded label), and the output packages skipped; the info
// series are left out while there is nothing to say.
TEST(MetricsTest, ShowsWhyTheExchangeStandsStill) {
  metrics::Sample sample;
  std::string text = metrics::render(sample);
  for (const char* line :
       {"fieldbus_ranges_set 0\n", "fieldbus_link_retrying 0\n", "fieldbus_output_packages_skipped_total 0\n",
        "# TYPE fieldbus_controller_info gauge\n# HELP fieldbus_link_retrying"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
  }
  EXPECT_EQ(std::string::npos, text.find("fieldbus_link_last_error_info{"));

  sample.ranges_set = true;
  sample.controller = "cell\"1\":30004";
  sample.retrying = true;
  sample.last_link_error = "cannot connect to cell:30004: Connection refused \\ " + std::string(300, 'x');
  sample.bridge.output_packages_skipped = 82;
  text = metrics::render(sample);
  for (const std::string& line : std::vector<std::string>{
           "fieldbus_ranges_set 1\n", "fieldbus_controller_info{controller=\"cell\\\"1\\\":30004\"} 1\n",
           "fieldbus_link_retrying 1\n", "fieldbus_output_packages_skipped_total 82\n",
           "fieldbus_link_last_error_info{error=\"cannot connect to cell:30004: Connection refused \\\\ " +
               std::string(200 - 51, 'x') + "\"} 1\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
  }
}

}  // namespace

namespace {

// With the Modbus server on, its requests and exceptions by code; without it
// no Modbus family at all.
TEST(MetricsTest, ModbusFamiliesOnlyWithTheModbusServer) {
  metrics::Sample sample;
  EXPECT_EQ(std::string::npos, metrics::render(sample).find("fieldbus_modbus"));
  ModbusStats::Snapshot modbus;
  modbus.requests = 12;
  modbus.exceptions = {1, 2, 0, 5};  // codes 1, 2, 3, 6
  sample.modbus = modbus;
  const std::string text = metrics::render(sample);
  for (const char* line :
       {"# TYPE fieldbus_modbus_requests_total counter\nfieldbus_modbus_requests_total 12\n",
        "# TYPE fieldbus_modbus_exceptions_total counter\n",
        "fieldbus_modbus_exceptions_total{code=\"1\"} 1\n",
        "fieldbus_modbus_exceptions_total{code=\"2\"} 2\n",
        "fieldbus_modbus_exceptions_total{code=\"3\"} 0\n",
        "fieldbus_modbus_exceptions_total{code=\"6\"} 5\n"}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line << "\n" << text;
  }
}

}  // namespace

}  // namespace fieldbus
