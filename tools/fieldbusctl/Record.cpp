/*
 * Records chosen registers from the daemon's getTrace method as CSV. runRecord first asks for the
 * trace position only, then polls for the packages after the last one written; each answer is
 * checked by toTraceChunk into a TraceChunk and handed to CsvRecorder, which writes the rows and
 * counts the packages missed and skipped. StopSignals turns SIGINT and SIGTERM into a flag the
 * loop polls, so the recording ends at the duration, on a signal, on a daemon restart or on an
 * error, and in each case a summary goes to err.
 */
#include "tools/fieldbusctl/Record.h"

#include <signal.h>
#include <time.h>

#include <iterator>
#include <map>
#include <ostream>
#include <thread>

#include "tools/fieldbusctl/Commands.h"
#include "tools/fieldbusctl/HttpClient.h"
#include "tools/fieldbusctl/Model.h"
#include "tools/fieldbusctl/Output.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace fieldbusctl {

// Takes DIRECTION.KIND.INDEX with an index in plain decimal below the kind's count: "out.int.3"
// passes, while "in.bit.128", "out.int.03" and "out.int.3.1" fail (further dots land in the index
// and fail the digit check).
bool isTraceRegister(const std::string& name) {
  const std::size_t first = name.find('.');
  const std::size_t second = first == std::string::npos ? first : name.find('.', first + 1);
  if (second == std::string::npos) return false;
  const std::string direction = name.substr(0, first);
  const std::string kind = name.substr(first + 1, second - first - 1);
  const std::string index = name.substr(second + 1);
  if (direction != "out" && direction != "in") return false;
  int count = 0;
  if (kind == "bit") {
    count = kBitCount;
  } else if (kind == "int") {
    count = kIntCount;
  } else if (kind == "double") {
    count = kDoubleCount;
  } else {
    return false;
  }
  // At most three digits keep the stoi below within int range; leading zeros are refused, so one
  // register has one spelling.
  if (index.empty() || index.size() > 3 || (index.size() > 1 && index[0] == '0')) return false;
  if (index.find_first_not_of("0123456789") != std::string::npos) return false;
  return std::stoi(index) < count;
}

namespace {

// Both a missing member and a wrong type throw, each naming the member.
const xmlrpc_c::value& member(const std::map<std::string, xmlrpc_c::value>& members, const char* name,
                              xmlrpc_c::value::type_t type) {
  const auto found = members.find(name);
  if (found == members.end()) throw AnswerError(std::string("getTrace answer lacks \"") + name + "\"");
  if (found->second.type() != type) {
    throw AnswerError(std::string("getTrace answer's \"") + name + "\" is of another type");
  }
  return found->second;
}

std::vector<xmlrpc_c::value> array(const xmlrpc_c::value& value) {
  return xmlrpc_c::value_array(value).vectorValueValue();
}

// Only i8 elements are accepted, unlike toCount in Model.cpp, which also takes int.
std::vector<int64_t> i8Array(const xmlrpc_c::value& value, const char* name) {
  std::vector<int64_t> out;
  for (const xmlrpc_c::value& item : array(value)) {
    if (item.type() != xmlrpc_c::value::TYPE_I8) {
      throw AnswerError(std::string("getTrace answer's \"") + name + "\" holds a value other than i8");
    }
    out.push_back(xmlrpc_c::value_i8(item));
  }
  return out;
}

// One CSV field: booleans as 1 or 0, ints in decimal, doubles through the wire layer's
// formatDouble; any other type throws.
std::string field(const xmlrpc_c::value& value) {
  switch (value.type()) {
    case xmlrpc_c::value::TYPE_BOOLEAN:
      return xmlrpc_c::value_boolean(value).cvalue() ? "1" : "0";
    case xmlrpc_c::value::TYPE_INT:
      return std::to_string(xmlrpc_c::value_int(value).cvalue());
    case xmlrpc_c::value::TYPE_DOUBLE:
      return xmlrpc_wire::formatDouble(xmlrpc_c::value_double(value).cvalue());
    default:
      throw AnswerError("getTrace answer's \"values\" holds a value other than boolean, int or double");
  }
}

// Holds the number of the last stop signal caught, 0 for none; volatile sig_atomic_t is the type a
// handler may write.
volatile sig_atomic_t g_stop_signal = 0;

void onStopSignal(int number) { g_stop_signal = number; }

// SIGINT and SIGTERM end the recording instead of the process, so that the
// rows read so far are written and the summary said; the previous handlers
// come back on destruction.
class StopSignals {
 public:
  static constexpr int kSignals[] = {SIGINT, SIGTERM};

  // Resets the flag first, so that a signal caught during an earlier recording does not end this
  // one.
  StopSignals() {
    g_stop_signal = 0;
    struct sigaction action {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &action, &previous_[i]);
  }
  // Puts back the handlers saved in previous_, in the same order as kSignals.
  ~StopSignals() {
    for (std::size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &previous_[i], nullptr);
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  bool caught() const { return g_stop_signal != 0; }

 private:
  struct sigaction previous_[std::size(kSignals)]{};
};

// Parameters in order: the sequence number to read after as i8, the register names, and a package
// limit only when one is given.
xmlrpc_c::value traceCall(DaemonClient& client, const std::vector<std::string>& names, int64_t after,
                          std::optional<int> max_packages = std::nullopt) {
  std::vector<xmlrpc_c::value> list;
  for (const std::string& name : names) list.push_back(xmlrpc_c::value_string(name));
  xmlrpc_c::paramList params;
  params.add(xmlrpc_c::value_i8(after));
  params.add(xmlrpc_c::value_array(list));
  if (max_packages) params.add(xmlrpc_c::value_int(*max_packages));
  return client.call("getTrace", params);
}

}  // namespace

// Checks the whole shape before returning: "timeUs", "skipped" when present, and every column must
// have as many entries as "seq", with one column per register in the order asked, and "seq" must
// rise strictly; CsvRecorder relies on all of this when indexing rows.
TraceChunk toTraceChunk(const xmlrpc_c::value& answer, std::size_t registers) {
  if (answer.type() != xmlrpc_c::value::TYPE_STRUCT) throw AnswerError("getTrace answer is not a struct");
  const std::map<std::string, xmlrpc_c::value> members = xmlrpc_c::value_struct(answer);
  TraceChunk chunk;
  chunk.oldest = xmlrpc_c::value_i8(member(members, "oldest", xmlrpc_c::value::TYPE_I8));
  chunk.newest = xmlrpc_c::value_i8(member(members, "newest", xmlrpc_c::value::TYPE_I8));
  chunk.seq = i8Array(member(members, "seq", xmlrpc_c::value::TYPE_ARRAY), "seq");
  chunk.time_us = i8Array(member(members, "timeUs", xmlrpc_c::value::TYPE_ARRAY), "timeUs");
  if (chunk.time_us.size() != chunk.seq.size())
    throw AnswerError("getTrace answer's \"timeUs\" is of another length");
  if (members.count("skipped") != 0) {
    chunk.skipped = i8Array(member(members, "skipped", xmlrpc_c::value::TYPE_ARRAY), "skipped");
    if (chunk.skipped.size() != chunk.seq.size())
      throw AnswerError("getTrace answer's \"skipped\" is of another length");
  }
  const std::vector<xmlrpc_c::value> columns = array(member(members, "values", xmlrpc_c::value::TYPE_ARRAY));
  if (columns.size() != registers)
    throw AnswerError("getTrace answer's \"values\" has another number of columns");
  for (const xmlrpc_c::value& column : columns) {
    if (column.type() != xmlrpc_c::value::TYPE_ARRAY)
      throw AnswerError("getTrace answer's \"values\" holds a non-array");
    std::vector<std::string> fields;
    for (const xmlrpc_c::value& item : array(column)) fields.push_back(field(item));
    if (fields.size() != chunk.seq.size())
      throw AnswerError("getTrace answer's \"values\" has a column of another length");
    chunk.columns.push_back(std::move(fields));
  }
  for (std::size_t i = 1; i < chunk.seq.size(); ++i) {
    if (chunk.seq[i] <= chunk.seq[i - 1]) throw AnswerError("getTrace answer's \"seq\" does not ascend");
  }
  return chunk;
}

// The header names the columns as the user typed the registers, e.g.
// "seq,t_us,out.int.3,in.bit.5"; `after` becomes last_, so only later packages are written.
CsvRecorder::CsvRecorder(std::ostream& out, const std::vector<std::string>& names, int64_t after)
    : out_(out), last_(after) {
  out_ << "seq,t_us";
  for (const std::string& name : names) out_ << "," << name;
  out_ << "\n";
}

// Rows at or below last_ were already written and are dropped. A gap counts as missed: last_ 10
// and then seq 14 add 3.
void CsvRecorder::add(const TraceChunk& chunk) {
  for (std::size_t row = 0; row < chunk.seq.size(); ++row) {
    const int64_t seq = chunk.seq[row];
    if (seq <= last_) continue;
    missed_ += static_cast<uint64_t>(seq - last_ - 1);
    last_ = seq;
    out_ << seq << "," << chunk.time_us[row];
    for (const std::vector<std::string>& column : chunk.columns) out_ << "," << column[row];
    out_ << "\n";
    ++written_;
    // The first row's count lies before the recording began.
    if (written_ > 1 && row < chunk.skipped.size() && chunk.skipped[row] > 0) {
      skipped_ += static_cast<uint64_t>(chunk.skipped[row]);
    }
  }
  // Packages the daemon no longer holds and that were never answered.
  if (chunk.seq.empty() && chunk.oldest > last_ + 1) {
    missed_ += static_cast<uint64_t>(chunk.oldest - last_ - 1);
    last_ = chunk.oldest - 1;
  }
  // Flushed after each chunk, so the file can be read while the recording runs.
  out_.flush();
}

int runRecord(DaemonClient& client, const std::vector<std::string>& names,
              std::optional<std::chrono::milliseconds> duration, std::ostream& out, std::ostream& err) {
  using Clock = std::chrono::steady_clock;
  const StopSignals signals;
  // A limit of 0 packages only reports the position; recording starts after its "newest", so
  // packages from before the command are not written.
  const TraceChunk start = toTraceChunk(traceCall(client, names, 0, 0), names.size());
  CsvRecorder csv(out, names, start.newest);
  // Without a duration the end is the largest time point, so only a signal or an error ends the
  // loop.
  const Clock::time_point end = duration ? Clock::now() + *duration : Clock::time_point::max();
  int status = kExitOk;
  try {
    bool last_read = false;
    while (!last_read) {
      // Decided before the call, so that after a stop or the end one last read still collects what
      // arrived meanwhile.
      last_read = signals.caught() || Clock::now() >= end;
      const TraceChunk chunk = toTraceChunk(traceCall(client, names, csv.last()), names.size());
      // A newest sequence number below the one already written can only mean the numbering began
      // again.
      if (chunk.newest < csv.last()) {
        err << "fieldbusctl: the daemon started anew during the recording; its packages since are not "
               "recorded\n";
        status = kExitNo;
        break;
      }
      csv.add(chunk);
      // A backlog is read without sleeping; the next pass decides afresh whether this is the last
      // read.
      if (csv.last() < chunk.newest) {
        last_read = false;  // more is waiting: read on at once
        continue;
      }
      // Sleeps in short steps, so that a signal or the end is seen soon.
      const Clock::time_point wake = std::min(end, Clock::now() + kPollInterval);
      while (!last_read && !signals.caught() && Clock::now() < wake) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
  } catch (const TransportError& e) {
    // Errors end the loop but not the function, so the summary below is still written with the
    // rows recorded so far.
    err << "fieldbusctl: cannot reach the daemon: " << printable(e.what()) << "\n";
    status = kExitUnreachable;
  } catch (const FaultError& e) {
    err << "fieldbusctl: the daemon answered with " << printable(e.what()) << "\n";
    status = kExitBadAnswer;
  } catch (const AnswerError& e) {
    err << "fieldbusctl: unexpected answer: " << printable(e.what()) << "\n";
    status = kExitBadAnswer;
  }
  err << "fieldbusctl: wrote " << csv.written() << " package" << (csv.written() == 1 ? "" : "s") << ", ";
  if (csv.missed() == 0) {
    err << "none missed";
  } else {
    err << "missed " << csv.missed() << " (the daemon had overwritten them before they were read)";
    // Missed packages turn success into kExitNo but never replace an error status that is already
    // set.
    if (status == kExitOk) status = kExitNo;
  }
  if (csv.skipped() > 0) {
    err << "; between the rows the daemon skipped " << csv.skipped()
        << " of the controller's packages (read but not answered as it caught up)";
  }
  err << "\n";
  return status;
}

}  // namespace fieldbusctl

}  // namespace fieldbus
