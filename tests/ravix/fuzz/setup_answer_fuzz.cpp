// Fuzzes the decoding of a set-up answer, and of data packages for the
// recipe it completes. The first byte picks how many of the robot link's
// output names the recipe has; the rest is split at the first 0xFF byte into
// the set-up answer's payload and a data package's payload.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Ravix/RavixFrame.h"
#include "Ravix/RavixRecipeInternal.h"
#include "VantirException.h"

namespace fieldbus {

namespace {

std::vector<std::string> names(std::size_t count) {
  std::vector<std::string> all = {"output_bit_registers0_to_31", "output_bit_registers32_to_63"};
  for (int i = 64; i < 128; ++i) all.push_back("output_bit_register" + std::to_string(i));
  for (int i = 0; i < 48; ++i) all.push_back("output_int_register" + std::to_string(i));
  for (int i = 0; i < 48; ++i) all.push_back("output_double_register" + std::to_string(i));
  all.resize(std::min(count, all.size()));
  if (all.size() > 1) all.back() = all.front();  // a name listed twice
  return all;
}

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::vector<uint8_t> rest(data + 1, data + size);
  const auto split = std::find(rest.begin(), rest.end(), 0xFF);
  const std::vector<uint8_t> answer(rest.begin(), split);
  const std::vector<uint8_t> package(split == rest.end() ? split : split + 1, rest.end());
  if (answer.size() > VANTIR::RAVIX_MAX_PAYLOAD_SIZE || package.size() > VANTIR::RAVIX_MAX_PAYLOAD_SIZE)
    return 0;

  const std::vector<std::string> list = names(1 + data[0] % 162);
  VANTIR::RavixRecipeInternal recipe(list);
  const std::vector<uint8_t> answer_frame = VANTIR::makeFrame('O', answer);
  try {
    recipe.parserTypePackage(answer_frame.data(), answer_frame.size());
  } catch (const VANTIR::VantirException&) {
    return 0;  // refused: the recipe is not used
  }
  for (const std::string& name : list) {
    if (recipe.getTypeName(name).empty()) __builtin_trap();
  }
  const std::vector<uint8_t> data_frame = VANTIR::makeFrame('U', package);
  try {
    recipe.parserDataPackage(data_frame.data(), data_frame.size());
    const std::vector<uint8_t> packed = recipe.packToBytes();
    if (packed.empty() || packed[0] != static_cast<uint8_t>(recipe.getID())) __builtin_trap();
  } catch (const VANTIR::VantirException&) {
    // a package too short for the recipe
  }
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
