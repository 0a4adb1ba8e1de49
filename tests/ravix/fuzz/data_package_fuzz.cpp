// Fuzzes the decoding of data packages into a recipe of every protocol type,
// and the typed access the robot link makes afterwards. The first byte picks
// the recipe's id; the whole input is a data package's payload.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "Ravix/RavixFrame.h"
#include "Ravix/RavixRecipeInternal.h"
#include "VantirException.h"

namespace fieldbus {

namespace {

const char* const kTypes =
    "BOOL,UINT8,UINT16,UINT32,UINT64,INT32,DOUBLE,VECTOR3D,VECTOR6D,VECTOR6INT32,VECTOR6UINT32,INT32,DOUBLE";
const std::vector<std::string> kNames = {"b",  "u8", "u16", "u32", "u64",  "i32", "d",
                                         "v3", "v6", "v6i", "v6u", "i32b", "db"};

}  // namespace

int fuzzOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > VANTIR::RAVIX_MAX_PAYLOAD_SIZE) return 0;
  VANTIR::RavixRecipeInternal recipe(kNames);
  std::vector<uint8_t> answer = {data[0]};
  answer.insert(answer.end(), kTypes, kTypes + std::string(kTypes).size());
  const std::vector<uint8_t> setup = VANTIR::makeFrame('O', answer);
  recipe.parserTypePackage(setup.data(), setup.size());

  const std::vector<uint8_t> frame = VANTIR::makeFrame('U', std::vector<uint8_t>(data, data + size));
  bool parsed = false;
  try {
    parsed = recipe.parserDataPackage(frame.data(), frame.size());
  } catch (const VANTIR::VantirException&) {
    return 0;  // too short for the recipe
  }
  if (parsed != (data[0] == static_cast<uint8_t>(recipe.getID()))) __builtin_trap();

  // The access the robot link makes: typed reads by position and by name,
  // and writes converted to the declared types.
  VANTIR::RavixRecipe::Values values(recipe);
  int32_t integer = 0;
  if (values.get<int32_t>(5) == nullptr || values.get<double>(5) != nullptr) __builtin_trap();
  if (const double* number = values.get<double>(12)) values.set(11, *number);
  values.set(0, integer);
  values.set(3, 1.0e300);
  return 0;
}

}  // namespace fieldbus

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return fieldbus::fuzzOneInput(data, size);
}
