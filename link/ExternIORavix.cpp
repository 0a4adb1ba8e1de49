#include "link/ExternIORavix.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>

#include "Common/Utils.h"
#include "log/Logger.h"
#include "text/Text.h"

namespace fieldbus {

using VANTIR::VantirException;

namespace {

const char* const kInputBitPrefix = "input_bit_register";
const char* const kInputIntPrefix = "input_int_register";
const char* const kInputDoublePrefix = "input_double_register";
const char* const kOutputBitPrefix = "output_bit_register";
const char* const kOutputIntPrefix = "output_int_register";
const char* const kOutputDoublePrefix = "output_double_register";

// First bit register that travels as a single variable rather than in a word.
constexpr int kFirstSingleBit = 64;

// The per-register variable names, built once: the exchange touches up to 162
// of them per cycle and must not format names on that path. Bit entries below
// kFirstSingleBit stay empty (those registers travel in words).
struct NameTables {
  const std::string input_word0{"input_bit_registers0_to_31"};
  const std::string input_word1{"input_bit_registers32_to_63"};
  const std::string output_word0{"output_bit_registers0_to_31"};
  const std::string output_word1{"output_bit_registers32_to_63"};
  std::array<std::string, kBitRegisterCount> input_bit;
  std::array<std::string, kIntRegisterCount> input_int;
  std::array<std::string, kDoubleRegisterCount> input_double;
  std::array<std::string, kBitRegisterCount> output_bit;
  std::array<std::string, kIntRegisterCount> output_int;
  std::array<std::string, kDoubleRegisterCount> output_double;
  std::vector<std::string> output_list;

  NameTables() {
    for (int i = kFirstSingleBit; i < kBitRegisterCount; ++i) {
      input_bit[i] = kInputBitPrefix + std::to_string(i);
      output_bit[i] = kOutputBitPrefix + std::to_string(i);
    }
    for (int i = 0; i < kIntRegisterCount; ++i) {
      input_int[i] = kInputIntPrefix + std::to_string(i);
      output_int[i] = kOutputIntPrefix + std::to_string(i);
    }
    for (int i = 0; i < kDoubleRegisterCount; ++i) {
      input_double[i] = kInputDoublePrefix + std::to_string(i);
      output_double[i] = kOutputDoublePrefix + std::to_string(i);
    }
    output_list.reserve(2 + (kBitRegisterCount - kFirstSingleBit) + kIntRegisterCount + kDoubleRegisterCount);
    output_list.push_back(output_word0);
    output_list.push_back(output_word1);
    for (int i = kFirstSingleBit; i < kBitRegisterCount; ++i) output_list.push_back(output_bit[i]);
    for (int i = 0; i < kIntRegisterCount; ++i) output_list.push_back(output_int[i]);
    for (int i = 0; i < kDoubleRegisterCount; ++i) output_list.push_back(output_double[i]);
  }
};

const NameTables& names() {
  static const NameTables tables;
  return tables;
}

// Appends prefix + index for every index from `first` through `last`, taking
// the prebuilt name where the table has one. Bounds past the register counts
// still yield names (which the controller then refuses).
template <std::size_t N>
void appendNames(std::vector<std::string>* list, const std::array<std::string, N>& table, const char* prefix,
                 int32_t first, int32_t last) {
  for (int64_t i = first; i <= last; ++i) {
    if (i < static_cast<int64_t>(N) && !table[i].empty()) {
      list->push_back(table[i]);
    } else {
      list->push_back(prefix + std::to_string(i));
    }
  }
}

// Bit n of the result is set exactly when bit register `first` + n is non-zero.
uint32_t packWord(const std::array<uint8_t, kBitRegisterCount>& bits, int first) {
  uint32_t word = 0;
  for (int n = 0; n < 32; ++n) {
    if (bits[first + n] != 0) word |= (1u << n);
  }
  return word;
}

void unpackWord(uint32_t word, std::array<uint8_t, kBitRegisterCount>* bits, int first) {
  for (int n = 0; n < 32; ++n) (*bits)[first + n] = static_cast<uint8_t>((word >> n) & 1u);
}

// The longest text of a library failure that goes into one log entry.
constexpr std::size_t kMaxLoggedText = 1024;

// Text that may come from the controller, fit for a log entry: control
// characters escaped and cut inside the message, so that the entry keeps its
// format whatever the controller sends.
std::string logText(const char* message) { return text::printable(message, text::logStyle(kMaxLoggedText)); }

// The protocol type the robot link needs for one of its variable names.
const char* neededType(const std::string& name) {
  if (name.find("bit_registers") != std::string::npos) return "UINT32";
  if (name.find("bit_register") != std::string::npos) return "BOOL";
  if (name.find("int_register") != std::string::npos) return "INT32";
  return "DOUBLE";
}

// Empty when the controller declared the needed type for every name;
// otherwise a message naming the first variable that does not fit.
std::string typeMismatch(const VANTIR::RavixRecipe& recipe, const std::vector<std::string>& names) {
  std::string first;
  int count = 0;
  for (const std::string& name : names) {
    const char* needed = neededType(name);
    const std::string declared = recipe.getTypeName(name);
    if (declared == needed) continue;
    if (count++ == 0) {
      first = "variable \"" + name + "\" needs type " + needed + ", the controller declared " + declared;
    }
  }
  if (count > 1) first += " (and " + std::to_string(count - 1) + " more)";
  return first;
}

// The reason of a link lost for want of output packages, as the last error.
std::string noPackageText(int recipe_id) {
  return "no data package of output recipe " + std::to_string(recipe_id) + " within " +
         std::to_string(ExternIORavix::kOutputTimeout.count()) + " ms";
}

// The rate as a log entry shows it: "50", "125", "62.5".
std::string frequencyText(double hz) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", hz);
  return text;
}

}  // namespace

constexpr std::chrono::milliseconds ExternIORavix::kOutputTimeout;

ExternIORavix::ExternIORavix(int controller_port, RetryBackoff::Clock& clock)
    : controller_port_(controller_port),
      connect_backoff_(clock),
      outage_(clock),
      config_backoff_(clock),
      start_backoff_(clock),
      clock_(&clock) {}

ExternIORavix::~ExternIORavix() {
  output_recipe_.reset();
  input_recipe_.reset();
}

ExternIORavix::RegisterSlots ExternIORavix::resolveSlots(VANTIR::RavixRecipe& recipe, bool output) {
  const NameTables& table = names();
  const auto& bits = output ? table.output_bit : table.input_bit;
  const auto& ints = output ? table.output_int : table.input_int;
  const auto& doubles = output ? table.output_double : table.input_double;
  // Wire positions first, then their byte offsets under the recipe's lock.
  RegisterSlots slots;
  slots.word0 = recipe.indexOf(output ? table.output_word0 : table.input_word0);
  slots.word1 = recipe.indexOf(output ? table.output_word1 : table.input_word1);
  for (int i = 0; i < kBitRegisterCount; ++i)
    slots.bit[i] = i < kFirstSingleBit ? -1 : recipe.indexOf(bits[i]);
  for (int i = 0; i < kIntRegisterCount; ++i) slots.integer[i] = recipe.indexOf(ints[i]);
  for (int i = 0; i < kDoubleRegisterCount; ++i) slots.real[i] = recipe.indexOf(doubles[i]);
  const VANTIR::RavixRecipe::Values values(recipe);
  slots.word0 = values.offsetOf(slots.word0);
  slots.word1 = values.offsetOf(slots.word1);
  for (int& at : slots.bit) at = values.offsetOf(at);
  for (int& at : slots.integer) at = values.offsetOf(at);
  for (int& at : slots.real) at = values.offsetOf(at);
  return slots;
}

ExternIORavix::Diagnosis ExternIORavix::diagnosis() const {
  Diagnosis d;
  RetryBackoff::TimePoint retry_at;
  {
    std::lock_guard<std::mutex> lock(diagnosis_mutex_);
    d.controller = controller_;
    d.last_error = last_error_;
    d.retrying = retrying_;
    retry_at = retry_at_;
  }
  if (d.retrying) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(retry_at - clock_->now());
    d.retry_in_ms = std::max<int64_t>(0, left.count());
  }
  return d;
}

void ExternIORavix::noteLinkError(const std::string& text, bool retrying) {
  std::lock_guard<std::mutex> lock(diagnosis_mutex_);
  last_error_ = text;
  retrying_ = retrying;
  retry_at_ = connect_backoff_.notBefore();
}

void ExternIORavix::linkLost(const std::string& reason) {
  connection_state_.store(kDisconnected, std::memory_order_relaxed);
  // Only the daemon thread writes the states, so a plain read-then-write is
  // enough; a failed configuration keeps kConfigFailed so that it is still
  // reported.
  if (config_state_.load(std::memory_order_relaxed) == kConfigured) {
    config_state_.store(kNotConfigured, std::memory_order_relaxed);
  }
  output_recipe_.reset();
  input_recipe_.reset();
  // The old socket, if the library still holds one, is replaced and thereby
  // closed by the next connect; a disconnect here could wait on a pause
  // request over the dead link.
  connect_backoff_.failed();
  noteLinkError("link lost: " + reason, true);
}

void ExternIORavix::configFailed(bool link_intact, const std::string& reason) {
  // Only the controller's answer on a sound link is a failed configuration
  // (what isInputInUse reports); a set-up cut short by end of file or a
  // time-out is a lost link and says nothing about the recipes.
  if (link_intact) {
    config_state_.store(kConfigFailed, std::memory_order_relaxed);
    config_backoff_.failed();
    noteLinkError("configuration refused: " + reason, false);
  } else {
    linkLost(reason);
  }
}

bool ExternIORavix::connectRobot(const ExternIOOption& option) {
  connect_backoff_.wait();
  Logger* logger = Logger::getInstance();
  const std::string endpoint = option.ip + ":" + std::to_string(controller_port_);
  {
    std::lock_guard<std::mutex> lock(diagnosis_mutex_);
    if (controller_ != endpoint) controller_ = endpoint;
  }
  // While the controller stays unreachable, the attempts go unlogged but for
  // a summary now and then (OutageReport).
  const bool quiet = outage_.inOutage();
  bool failed = false;
  std::string cause;  // of a failure, as the summary names it
  bool refused_version = false;
  try {
    if (!quiet) logger->log<Logger::INFO>("RAVIX connect robot", __func__, __LINE__);
    client_.connect(option.ip, controller_port_);
    if (!client_.negotiateProtocolVersion(VANTIR::RavixClientInterface::DEFAULT_PROTOCOL_VERSION)) {
      client_.disconnect();
      failed = refused_version = true;
      cause = "protocol version refused";
    }
  } catch (const VantirException& e) {
    failed = true;
    cause = logText(e.what());
  }
  if (failed) {
    connect_backoff_.failed();
    noteLinkError("cannot connect to " + endpoint + ": " + cause, true);
    const OutageReport::Decision decision = outage_.failed(endpoint, cause);
    if (decision.action == OutageReport::Action::kFull) {
      if (quiet) logger->log<Logger::INFO>("RAVIX connect robot", __func__, __LINE__);
      if (refused_version) {
        logger->log<Logger::ERROR>("RAVIX negotiate protocol version fail", __func__, __LINE__);
      } else {
        logger->log<Logger::ERROR>("RAVIX connect exception %s", __func__, __LINE__, cause.c_str());
      }
    } else if (decision.action == OutageReport::Action::kSummary) {
      logger->log<Logger::ERROR>("RAVIX %s", __func__, __LINE__, decision.summary.c_str());
    }
    return false;
  }
  logger->log<Logger::INFO>("RAVIX connect robot success", __func__, __LINE__);
  const std::string back = outage_.succeeded(endpoint);
  if (!back.empty()) logger->log<Logger::INFO>("RAVIX %s", __func__, __LINE__, back.c_str());
  config_backoff_.succeeded();
  start_backoff_.succeeded();
  noteLinkError(std::string(), false);
  connection_state_.store(kConnected, std::memory_order_relaxed);
  return true;
}

bool ExternIORavix::configRobotDataExchange(const ExternIOOption& option) {
  // A link lost earlier in this cycle is rebuilt first; set-ups on it could
  // only fail, and would report a refusal that did not happen.
  if (connectionState() == kDisconnected) return false;
  config_backoff_.wait();
  Logger* logger = Logger::getInstance();
  {
    Logger::DisperseMsg msg;
    msg.append("RAVIX start config...\n");
    msg.append("\tbool registers range: [%d, %d]\n", option.bit_first, option.bit_last);
    msg.append("\tint registers range: [%d, %d]\n", option.int_first, option.int_last);
    msg.append("\tfloat registers range: [%d, %d]\n", option.double_first, option.double_last);
    logger->log<Logger::INFO>(std::string(msg.get_msg()), __func__, __LINE__);
  }
  const std::vector<std::string> input_list = inputNameList(option);
  const std::vector<std::string>& output_list = names().output_list;
  // Whatever an earlier configuration set up is dropped first, so that a
  // failed one leaves nothing to send or read on a half-configured link.
  input_recipe_.reset();
  output_recipe_.reset();
  VANTIR::RavixRecipeSharedPtr input;
  VANTIR::RavixRecipeSharedPtr output;
  try {
    input = client_.setupInputRecipe(input_list);
  } catch (const VantirException& e) {
    const std::string reason = logText(e.what());
    logger->log<Logger::ERROR>("RAVIX setup recipe fail: %s", __func__, __LINE__, reason.c_str());
    configFailed(e.link_intact_, "input recipe: " + reason);
    return false;
  }
  try {
    output = client_.setupOutputRecipe(output_list, output_frequency_);
  } catch (const VantirException& e) {
    // The rate is named: a controller refuses an output set-up whose rate
    // it cannot stream.
    const std::string reason = logText(e.what());
    logger->log<Logger::ERROR>("RAVIX setup recipe fail: %s (output recipe at %s Hz)", __func__, __LINE__,
                               reason.c_str(), frequencyText(output_frequency_).c_str());
    configFailed(e.link_intact_, "output recipe at " + frequencyText(output_frequency_) + " Hz: " + reason);
    return false;
  }
  std::string mismatch = typeMismatch(*input, input_list);
  if (mismatch.empty()) mismatch = typeMismatch(*output, output_list);
  if (!mismatch.empty()) {
    // A recipe of the wrong types would carry wrong values, or none at all.
    const std::string reason = logText(mismatch.c_str());
    logger->log<Logger::ERROR>("RAVIX setup recipe fail: %s", __func__, __LINE__, reason.c_str());
    configFailed(true, reason);
    return false;
  }
  input_recipe_ = std::move(input);
  output_recipe_ = std::move(output);
  input_slots_ = resolveSlots(*input_recipe_, false);
  output_slots_ = resolveSlots(*output_recipe_, true);
  config_state_.store(kConfigured, std::memory_order_relaxed);
  config_backoff_.succeeded();
  noteLinkError(std::string(), false);
  logger->log<Logger::INFO>("RAVIX config success", __func__, __LINE__);
  return true;
}

bool ExternIORavix::startRobot() {
  // Synchronisation runs only with both recipes set up on this connection.
  if (connectionState() == kDisconnected || configState() != kConfigured || !input_recipe_ ||
      !output_recipe_) {
    return false;
  }
  start_backoff_.wait();
  try {
    if (client_.start()) {
      connection_state_.store(kStarted, std::memory_order_relaxed);
      start_backoff_.succeeded();
      output_deadline_ = Clock::now() + kOutputTimeout;
      return true;
    }
  } catch (const VantirException& e) {
    if (!e.link_intact_) {
      const std::string reason = logText(e.what());
      Logger::getInstance()->log<Logger::ERROR>("RAVIX start fail: %s", __func__, __LINE__, reason.c_str());
      linkLost("start: " + reason);
      return false;
    }
    // A failure that left the link usable is a refusal: retried after the back-off, unlogged.
  }
  start_backoff_.failed();
  return false;
}

bool ExternIORavix::stopRobot() {
  if (connectionState() == kDisconnected) return false;
  try {
    if (client_.pause()) {
      connection_state_.store(kPaused, std::memory_order_relaxed);
      return true;
    }
  } catch (const VantirException& e) {
    if (!e.link_intact_) {
      const std::string reason = logText(e.what());
      Logger::getInstance()->log<Logger::ERROR>("RAVIX pause fail: %s", __func__, __LINE__, reason.c_str());
      linkLost("pause: " + reason);
    }
    // A failure that left the link usable is a refusal: the caller carries on, unlogged.
  }
  return false;
}

bool ExternIORavix::watchIdleLink() {
  const int32_t state = connectionState();
  if (state == kDisconnected) return false;
  if (state == kStarted || !client_.peerClosed()) return true;
  static const char* const kReason = "the controller closed the connection";
  Logger::getInstance()->log<Logger::ERROR>("RAVIX link lost: %s", __func__, __LINE__, kReason);
  linkLost(kReason);
  return false;
}

void ExternIORavix::exit() {}

bool ExternIORavix::getRobotOutputData(ExternIODataEx* record, const ExternIOOption& /*option*/) {
  return receiveOutput(record, nullptr, __func__) == OutputWait::kPackage;
}

ExternIORavix::OutputWait ExternIORavix::waitRobotOutputData(ExternIODataEx* record,
                                                             Clock::time_point wake_from) {
  return receiveOutput(record, &wake_from, "getRobotOutputData");
}

ExternIORavix::OutputWait ExternIORavix::receiveOutput(ExternIODataEx* record,
                                                       const Clock::time_point* wake_from,
                                                       const char* caller) {
  if (record == nullptr || !output_recipe_) return OutputWait::kNothing;
  bool filled = false;
  try {
    // The wait ends with the package deadline, so that a link is called lost
    // kOutputTimeout after its last package rather than a whole receive later.
    if (wake_from != nullptr) {
      using Result = VANTIR::RavixClientInterface::ReceiveResult;
      const Result result = client_.receiveDataOrWake(output_recipe_, true, output_deadline_, *wake_from);
      if (result == Result::kWoken) return OutputWait::kWoken;
      filled = result == Result::kFilled;
    } else {
      filled = client_.receiveData(output_recipe_, true, output_deadline_);
    }
  } catch (const VantirException& e) {
    Logger* logger = Logger::getInstance();
    logger->log<Logger::ERROR>("RAVIX receive fail", caller, __LINE__);
    if (e.exception_code_ == VantirException::Code::SOCKET_OPT_CANCEL && Clock::now() >= output_deadline_) {
      // The package deadline ended the wait: reported as when packages of
      // another recipe fill it, whatever was left of it when the wait began.
      logger->log<Logger::ERROR>("RAVIX link lost: no data package of output recipe %d within %d ms", caller,
                                 __LINE__, output_recipe_->getID(), static_cast<int>(kOutputTimeout.count()));
      linkLost(noPackageText(output_recipe_->getID()));
    } else if (!e.link_intact_) {
      const std::string reason = logText(e.what());
      logger->log<Logger::ERROR>("RAVIX link lost: %s", caller, __LINE__, reason.c_str());
      linkLost(reason);
    }
    return OutputWait::kNothing;
  }
  const Clock::time_point now = Clock::now();
  if (!filled) {
    // Packages of another recipe keep arriving, but none of ours: the
    // controller streams something else, which is as good as nothing.
    if (now < output_deadline_) return OutputWait::kNothing;
    Logger* logger = Logger::getInstance();
    logger->log<Logger::ERROR>("RAVIX receive fail", caller, __LINE__);
    logger->log<Logger::ERROR>("RAVIX link lost: no data package of output recipe %d within %d ms", caller,
                               __LINE__, output_recipe_->getID(), static_cast<int>(kOutputTimeout.count()));
    linkLost(noPackageText(output_recipe_->getID()));
    return OutputWait::kNothing;
  }
  output_deadline_ = now + kOutputTimeout;
  connect_backoff_.succeeded();
  const int packages = client_.packagesFilledByLastReceive();
  skipped_ = packages > 1 ? static_cast<uint64_t>(packages - 1) : 0;

  // The types were checked at configuration, so each register's value is in
  // its type's encoding at its offset; the bytes are read in place rather
  // than decoded into the recipe's table first.
  using VANTIR::UTILS::EndianUtils;
  const RegisterSlots& at = output_slots_;
  VANTIR::RavixRecipe::Values values(*output_recipe_);
  const uint8_t* bytes = values.encoded();
  if (bytes == nullptr) return OutputWait::kNothing;  // a recipe with a name that has no value
  if (at.word0 >= 0) unpackWord(EndianUtils::decode<uint32_t>(bytes + at.word0), &record->bit_registers, 0);
  if (at.word1 >= 0) unpackWord(EndianUtils::decode<uint32_t>(bytes + at.word1), &record->bit_registers, 32);
  for (int i = kFirstSingleBit; i < kBitRegisterCount; ++i) {
    if (at.bit[i] >= 0) record->bit_registers[i] = bytes[at.bit[i]] != 0 ? 1 : 0;
  }
  for (int i = 0; i < kIntRegisterCount; ++i) {
    if (at.integer[i] >= 0) record->int_registers[i] = EndianUtils::decode<int32_t>(bytes + at.integer[i]);
  }
  for (int i = 0; i < kDoubleRegisterCount; ++i) {
    if (at.real[i] >= 0) record->double_registers[i] = EndianUtils::decode<double>(bytes + at.real[i]);
  }
  return OutputWait::kPackage;
}

bool ExternIORavix::setRobotInputData(const ExternIODataEx* record, const ExternIOOption& option) {
  if (record == nullptr || !input_recipe_) return false;
  {
    // Written in place into the recipe's encoded values, in the types checked
    // at configuration. Variables the recipe lacks have offset -1 and are
    // skipped, so only the variables the configuration claimed change.
    // Indices stay within the record.
    using VANTIR::UTILS::EndianUtils;
    const RegisterSlots& at = input_slots_;
    VANTIR::RavixRecipe::Values values(*input_recipe_);
    uint8_t* bytes = values.encodedForWrite();
    if (bytes == nullptr) return false;  // a recipe with a name that has no value
    if (option.bit_first >= 0 && option.bit_last >= 0) {
      if (at.word0 >= 0) EndianUtils::encode(packWord(record->bit_registers, 0), bytes + at.word0);
      if (at.word1 >= 0) EndianUtils::encode(packWord(record->bit_registers, 32), bytes + at.word1);
      const int last = std::min(option.bit_last, kBitRegisterCount - 1);
      for (int i = kFirstSingleBit; i <= last; ++i) {
        if (at.bit[i] >= 0) bytes[at.bit[i]] = record->bit_registers[i] != 0 ? 1 : 0;
      }
    }
    if (option.int_first >= 0 && option.int_last >= 0) {
      const int last = std::min(option.int_last, kIntRegisterCount - 1);
      for (int i = option.int_first; i <= last; ++i) {
        if (at.integer[i] >= 0) EndianUtils::encode(record->int_registers[i], bytes + at.integer[i]);
      }
    }
    if (option.double_first >= 0 && option.double_last >= 0) {
      const int last = std::min(option.double_last, kDoubleRegisterCount - 1);
      for (int i = option.double_first; i <= last; ++i) {
        if (at.real[i] >= 0) EndianUtils::encode(record->double_registers[i], bytes + at.real[i]);
      }
    }
  }
  try {
    client_.send(input_recipe_);
  } catch (const VantirException& e) {
    const std::string reason = logText(e.what());
    Logger::getInstance()->log<Logger::ERROR>("RAVIX send fail: %s", __func__, __LINE__, reason.c_str());
    if (!e.link_intact_) linkLost("send: " + reason);
    return false;
  }
  return true;
}

std::vector<std::string> ExternIORavix::inputNameList(const ExternIOOption& option) {
  const NameTables& table = names();
  std::vector<std::string> list;
  if (option.bit_first >= 0 && option.bit_last >= 0) {
    if (option.bit_first <= 31) {
      list.push_back(table.input_word0);
      if (option.bit_last >= 32) list.push_back(table.input_word1);
    } else if (option.bit_first <= 63) {
      list.push_back(table.input_word1);
    }
    if (option.bit_last >= kFirstSingleBit) {
      appendNames(&list, table.input_bit, kInputBitPrefix, std::max(option.bit_first, kFirstSingleBit),
                  option.bit_last);
    }
  }
  if (option.int_first >= 0 && option.int_last >= 0) {
    appendNames(&list, table.input_int, kInputIntPrefix, option.int_first, option.int_last);
  }
  if (option.double_first >= 0 && option.double_last >= 0) {
    appendNames(&list, table.input_double, kInputDoublePrefix, option.double_first, option.double_last);
  }
  return list;
}

std::vector<std::string> ExternIORavix::outputNameList() { return names().output_list; }

}  // namespace fieldbus
