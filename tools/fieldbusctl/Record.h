#pragma once

#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>
#include <xmlrpc-c/base.hpp>

#include "tools/fieldbusctl/DaemonClient.h"

namespace fieldbus {

namespace fieldbusctl {

// Registers one "getTrace" call may name.
constexpr std::size_t kMaxTraceRegisters = 64;

// True for a register name as "getTrace" takes it: out|in, bit|int|double
// and an index within the kind's count, joined by dots ("out.int.3").
bool isTraceRegister(const std::string& name);

// One "getTrace" answer: the bounds held, and per package its sequence
// number, receive time and the requested registers' values as CSV fields
// (bits 0 or 1, ints in decimal, doubles in their shortest exact form).
struct TraceChunk {
  int64_t oldest = 0;
  int64_t newest = 0;
  std::vector<int64_t> seq;
  std::vector<int64_t> time_us;
  // Per package, the controller's packages the daemon read but skipped just
  // before it; empty from a daemon that does not say.
  std::vector<int64_t> skipped;
  std::vector<std::vector<std::string>> columns;  // one per register asked
};

// Reads a "getTrace" answer for `registers` registers; throws AnswerError
// naming what is missing, of another type, or of another length.
TraceChunk toTraceChunk(const xmlrpc_c::value& answer, std::size_t registers);

// Writes the CSV of a recording: the header `seq,t_us,` and the register
// names as given, then one row per package, counting the packages written
// and those missed (sequence numbers skipped after the first package
// recorded).
class CsvRecorder {
 public:
  // `after`: the newest package when the recording began; rows start after it.
  CsvRecorder(std::ostream& out, const std::vector<std::string>& names, int64_t after);

  // Writes the rows of `chunk` that follow the last one written.
  void add(const TraceChunk& chunk);

  int64_t last() const { return last_; }
  uint64_t written() const { return written_; }
  uint64_t missed() const { return missed_; }
  // The controller's packages that the daemon skipped between the rows
  // written (read but not answered as it caught up).
  uint64_t skipped() const { return skipped_; }

 private:
  std::ostream& out_;
  int64_t last_;
  uint64_t written_ = 0;
  uint64_t missed_ = 0;
  uint64_t skipped_ = 0;
};

// `fieldbusctl record`: asks "getTrace" for the newest package, then every
// kPollInterval (at once again while more is waiting) for the packages
// after the last one written, and writes them to `out` as CSV. Ends after
// `duration`, or without one on SIGINT or SIGTERM, with one last read, and
// says on `err` how many packages it wrote and how many were missed (and,
// when there were any, how many of the controller's packages the daemon
// skipped between the rows).
// Returns kExitOk; kExitNo when packages were missed or the daemon started
// anew (its sequence numbers went back), which ends the recording; or the
// status of a failed call, which ends it too. The summary comes last.
constexpr std::chrono::milliseconds kPollInterval{100};
int runRecord(DaemonClient& client, const std::vector<std::string>& names,
              std::optional<std::chrono::milliseconds> duration, std::ostream& out, std::ostream& err);

}  // namespace fieldbusctl

}  // namespace fieldbus
