/*
 * Answers two read-only XML-RPC calls for operator views. GetBridgeStatus gathers the link and
 * configuration states, the configured ranges, a statistics snapshot and the refused-request count
 * into one struct. GetRegisterImage has the runtime copy the input image, the output image and the
 * owner listing into a heap snapshot, then turns that copy into XML-RPC values. Non-finite doubles
 * go out as names. Neither method holds a runtime lock while it builds its answer.
 */
#include "externio/ExternIORpcStatusMethods.h"

#include <cmath>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemon/Logger.h"
#include "externio/BridgeStats.h"
#include "externio/ExternIORavix.h"
#include "externio/ExternIORunTime.h"

namespace EXTERN_IO_RPC_METHOD {

namespace {

using Members = std::map<std::string, xmlrpc_c::value>;

// XML-RPC has no unsigned integer, so each 64-bit counter goes out as a signed i8.
xmlrpc_c::value count(uint64_t n) { return xmlrpc_c::value_i8(static_cast<xmlrpc_int64>(n)); }

// XML-RPC carries finite doubles only. A register holding NaN or an infinity
// (the controller may stream one) is carried as the string "NaN", "Infinity"
// or "-Infinity" in its place, so that one such value does not blind the
// whole view.
xmlrpc_c::value doubleOrName(double number) {
  if (std::isfinite(number)) return xmlrpc_c::value_double(number);
  if (std::isnan(number)) return xmlrpc_c::value_string("NaN");
  // Only infinities reach this line; the sign picks the name, so +inf becomes "Infinity".
  return xmlrpc_c::value_string(number > 0 ? "Infinity" : "-Infinity");
}

// Index n of each array is register n, and any non-zero bit byte reads as true. Each vector is
// reserved to its register count (128, 48 and 48), so the loops do not reallocate.
xmlrpc_c::value registers(const ExternIODataEx& record) {
  std::vector<xmlrpc_c::value> bits;
  bits.reserve(record.bit_registers.size());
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

}  // namespace

// Each source is read in its own call, so the fields need not all describe the same instant.
void GetBridgeStatus::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  const int32_t connection = ravix_->connectionState();
  const int32_t config = ravix_->configState();
  ExternIORanges ranges;
  // Answers false before configuration and leaves `ranges` untouched; those unset bounds are only
  // used when this is true.
  const bool ranges_set = runtime_->getRanges(&ranges);
  const BridgeStats::Snapshot stats = stats_->snapshot();
  const uint64_t refused = refused_requests_();

  // linkUp is true for every connection state other than 0; for example, state 2 gives true.
  Members status{
      {"linkUp", xmlrpc_c::value_boolean(connection != 0)},
      {"connectionState", xmlrpc_c::value_int(connection)},
      {"configState", xmlrpc_c::value_int(config)},
      {"rangesSet", xmlrpc_c::value_boolean(ranges_set)},
      {"outputPackages", count(stats.output_packages)},
      {"inputPackages", count(stats.input_packages)},
      {"linkLosses", count(stats.link_losses)},
      {"reconnections", count(stats.reconnections)},
      {"requestsRefused", count(refused)},
      {"msSinceLastOutput", xmlrpc_c::value_i8(stats.ms_since_last_output)},
      {"streamRateHz", xmlrpc_c::value_double(stats.stream_rate_hz)},
      {"uptimeSeconds", xmlrpc_c::value_i8(stats.uptime_seconds)},
  };
  // The "ranges" member is left out entirely, rather than sent empty, until the bounds are
  // configured.
  if (ranges_set) {
    status["ranges"] = xmlrpc_c::value_struct(Members{{"bitFirst", xmlrpc_c::value_int(ranges.bit_first)},
                                                      {"bitLast", xmlrpc_c::value_int(ranges.bit_last)},
                                                      {"intFirst", xmlrpc_c::value_int(ranges.int_first)},
                                                      {"intLast", xmlrpc_c::value_int(ranges.int_last)},
                                                      {"dblFirst", xmlrpc_c::value_int(ranges.double_first)},
                                                      {"dblLast", xmlrpc_c::value_int(ranges.double_last)}});
  }
  *result = xmlrpc_c::value_struct(status);
}

void GetRegisterImage::execute(const xmlrpc_c::paramList& /*params*/, xmlrpc_c::value* result) {
  // 1.5 KB of registers: on the heap, as each connection thread's stack is small.
  auto image = std::make_unique<ExternIORunTime::ImageSnapshot>();
  // Input registers and owners are copied under the input lock, then outputs under the output
  // lock. The two directions may therefore come from different cycles. Owners stay empty before
  // configuration.
  runtime_->getImageSnapshot(image.get());

  std::vector<xmlrpc_c::value> owners;
  // Only the owner listing is guarded here, since copying names and growing the vector can throw.
  try {
    owners.reserve(image->owners.size());
    for (const ExternIORunTime::OccupyRela& rela : image->owners) {
      owners.push_back(xmlrpc_c::value_struct(Members{{"type", xmlrpc_c::value_int(rela.type)},
                                                      {"index", xmlrpc_c::value_int(rela.index)},
                                                      {"owner", xmlrpc_c::value_string(rela.owner)}}));
    }
  } catch (const std::exception& e) {
    // As "getOccupyRelationship" does: an empty listing, and the reason in
    // the log; the registers are still answered.
    Logger::getInstance()->log<Logger::ERROR>("build value has wrong %s", __func__, __LINE__, e.what());
    // A partly built listing is discarded, so a client never receives a truncated list as if it
    // were complete.
    owners.clear();
  }
  *result = xmlrpc_c::value_struct(Members{{"input", registers(image->input)},
                                           {"output", registers(image->output)},
                                           {"owners", xmlrpc_c::value_array(owners)}});
}

}  // namespace EXTERN_IO_RPC_METHOD
