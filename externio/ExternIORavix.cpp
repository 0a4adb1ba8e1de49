#include "externio/ExternIORavix.h"

#include <algorithm>
#include <array>
#include <string>
#include <thread>

#include "daemon/Logger.h"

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

}  // namespace

ExternIORavix::ExternIORavix(int controller_port, RetryBackoff::Clock& clock)
    : controller_port_(controller_port),
      connect_backoff_(clock),
      config_backoff_(clock),
      start_backoff_(clock) {}

ExternIORavix::~ExternIORavix() {
  output_recipe_.reset();
  input_recipe_.reset();
}

bool ExternIORavix::isLinkLoss(const VantirException& e, Call call) {
  switch (e.exception_code_) {
    case VantirException::Code::SOCKET_OPT_CANCEL:
    case VantirException::Code::SOCKET_CONNECT_FAIL:
    case VantirException::Code::SOCKET_FAIL:
      return true;
    case VantirException::Code::RAVIX_RECIPE_PARSER_FAIL:
      // A set-up answer that lists another number of types is a refusal on a
      // sound stream; any other parse failure means frames the library had to
      // drop, so the stream is out of step. A send raises it only for a local
      // recipe fault, which a new connection would not mend.
      if (call == Call::kSend) return false;
      if (call == Call::kSetup) return std::string(e.what()).find("not match recipe") == std::string::npos;
      return true;
    default:
      return false;
  }
}

void ExternIORavix::linkLost() {
  connection_state_.store(0, std::memory_order_relaxed);
  // Only the daemon thread writes the states, so a plain read-then-write is
  // enough; a failed configuration keeps 2 so that it is still reported.
  if (config_state_.load(std::memory_order_relaxed) == 1) config_state_.store(0, std::memory_order_relaxed);
  output_recipe_.reset();
  input_recipe_.reset();
  // The old socket, if the library still holds one, is replaced and thereby
  // closed by the next connect; a disconnect here could block on a pause
  // request over the dead link.
  connect_backoff_.failed();
}

bool ExternIORavix::connectRobot(const ExternIOOption& option) {
  connect_backoff_.wait();
  Logger* logger = Logger::getInstance();
  try {
    logger->log<Logger::INFO>("RAVIX connect robot", __func__, __LINE__);
    client_.connect(option.ip, controller_port_);
    if (!client_.negotiateProtocolVersion(VANTIR::RavixClientInterface::DEFAULT_PROTOCOL_VERSION)) {
      client_.disconnect();
      logger->log<Logger::ERROR>("RAVIX negotiate protocol version fail", __func__, __LINE__);
      connect_backoff_.failed();
      return false;
    }
  } catch (const VantirException& e) {
    logger->log<Logger::ERROR>("RAVIX connect exception %s", __func__, __LINE__, e.what());
    connect_backoff_.failed();
    return false;
  }
  logger->log<Logger::INFO>("RAVIX connect robot success", __func__, __LINE__);
  config_backoff_.succeeded();
  start_backoff_.succeeded();
  connection_state_.store(1, std::memory_order_relaxed);
  return true;
}

bool ExternIORavix::configRobotDataExchange(const ExternIOOption& option) {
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
  try {
    input_recipe_ = client_.setupInputRecipe(input_list);
    output_recipe_ = client_.setupOutputRecipe(output_list, kOutputFrequency);
  } catch (const VantirException& e) {
    logger->log<Logger::ERROR>("RAVIX setup recipe fail: %s", __func__, __LINE__, e.what());
    config_state_.store(2, std::memory_order_relaxed);
    if (isLinkLoss(e, Call::kSetup)) {
      linkLost();
    } else {
      config_backoff_.failed();
    }
    return false;
  }
  config_state_.store(1, std::memory_order_relaxed);
  config_backoff_.succeeded();
  logger->log<Logger::INFO>("RAVIX config success", __func__, __LINE__);
  return true;
}

bool ExternIORavix::startRobot() {
  start_backoff_.wait();
  try {
    if (client_.start()) {
      connection_state_.store(2, std::memory_order_relaxed);
      start_backoff_.succeeded();
      return true;
    }
  } catch (const VantirException& e) {
    if (isLinkLoss(e, Call::kStartPause)) {
      Logger::getInstance()->log<Logger::ERROR>("RAVIX start fail: %s", __func__, __LINE__, e.what());
      linkLost();
      return false;
    }
    // Any other failure is a refusal on a live link: retried after the back-off, unlogged.
  }
  start_backoff_.failed();
  return false;
}

bool ExternIORavix::stopRobot() {
  try {
    if (client_.pause()) {
      connection_state_.store(3, std::memory_order_relaxed);
      return true;
    }
  } catch (const VantirException& e) {
    if (isLinkLoss(e, Call::kStartPause)) {
      Logger::getInstance()->log<Logger::ERROR>("RAVIX pause fail: %s", __func__, __LINE__, e.what());
      linkLost();
    }
    // Any other failure is a refusal on a live link: the caller carries on, unlogged.
  }
  return false;
}

void ExternIORavix::exit() {}

bool ExternIORavix::getRobotOutputData(ExternIODataEx* record, const ExternIOOption& /*option*/) {
  if (record == nullptr || !output_recipe_) return false;
  try {
    if (!client_.receiveData(output_recipe_, true)) return false;
  } catch (const VantirException& e) {
    Logger* logger = Logger::getInstance();
    logger->log<Logger::ERROR>("RAVIX receive fail", __func__, __LINE__);
    if (isLinkLoss(e, Call::kReceive)) {
      logger->log<Logger::ERROR>("RAVIX link lost: %s", __func__, __LINE__, e.what());
      linkLost();
    }
    return false;
  }
  connect_backoff_.succeeded();

  const NameTables& table = names();
  const VANTIR::RavixRecipe& recipe = *output_recipe_;
  uint32_t word = 0;
  recipe.getValue(table.output_word0, word);
  unpackWord(word, &record->bit_registers, 0);
  word = 0;
  recipe.getValue(table.output_word1, word);
  unpackWord(word, &record->bit_registers, 32);
  for (int i = kFirstSingleBit; i < kBitRegisterCount; ++i) {
    bool bit = false;
    if (recipe.getValue(table.output_bit[i], bit)) record->bit_registers[i] = bit ? 1 : 0;
  }
  for (int i = 0; i < kIntRegisterCount; ++i) recipe.getValue(table.output_int[i], record->int_registers[i]);
  for (int i = 0; i < kDoubleRegisterCount; ++i)
    recipe.getValue(table.output_double[i], record->double_registers[i]);
  return true;
}

bool ExternIORavix::setRobotInputData(const ExternIODataEx* record, const ExternIOOption& option) {
  if (record == nullptr || !input_recipe_) return false;
  const NameTables& table = names();
  VANTIR::RavixRecipe& recipe = *input_recipe_;
  // Names the recipe lacks are ignored by setValue, so only the variables the
  // configuration claimed change. Indices are kept within the record.
  if (option.bit_first >= 0 && option.bit_last >= 0) {
    recipe.setValue(table.input_word0, packWord(record->bit_registers, 0));
    recipe.setValue(table.input_word1, packWord(record->bit_registers, 32));
    const int last = std::min(option.bit_last, kBitRegisterCount - 1);
    for (int i = kFirstSingleBit; i <= last; ++i)
      recipe.setValue(table.input_bit[i], record->bit_registers[i] != 0);
  }
  if (option.int_first >= 0 && option.int_last >= 0) {
    const int last = std::min(option.int_last, kIntRegisterCount - 1);
    for (int i = option.int_first; i <= last; ++i)
      recipe.setValue(table.input_int[i], record->int_registers[i]);
  }
  if (option.double_first >= 0 && option.double_last >= 0) {
    const int last = std::min(option.double_last, kDoubleRegisterCount - 1);
    for (int i = option.double_first; i <= last; ++i) {
      recipe.setValue(table.input_double[i], record->double_registers[i]);
    }
  }
  try {
    client_.send(input_recipe_);
  } catch (const VantirException& e) {
    Logger::getInstance()->log<Logger::ERROR>("RAVIX send fail: %s", __func__, __LINE__, e.what());
    if (isLinkLoss(e, Call::kSend)) linkLost();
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
