// Codec cost of the robot link's recipes: 162 variables (2 UINT32 words,
// 64 BOOL, 48 INT32, 48 DOUBLE), as one output data package is decoded and one
// input data package packed per exchange cycle.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "Common/Utils.h"
#include "Ravix/RavixFrame.h"
#include "Ravix/RavixRecipeInternal.h"

namespace fieldbus {

namespace {

using namespace VANTIR;
using UTILS::EndianUtils;

struct RegisterRecipe {
  std::vector<std::string> names;
  std::string types;
  std::size_t value_bytes = 0;
};

RegisterRecipe registerRecipe(const std::string& prefix) {
  RegisterRecipe r;
  auto add = [&r](const std::string& name, const char* type, std::size_t size) {
    r.names.push_back(name);
    r.types += (r.types.empty() ? "" : ",") + std::string(type);
    r.value_bytes += size;
  };
  add(prefix + "_bit_registers0_to_31", "UINT32", 4);
  add(prefix + "_bit_registers32_to_63", "UINT32", 4);
  for (int i = 64; i < 128; ++i) add(prefix + "_bit_register" + std::to_string(i), "BOOL", 1);
  for (int i = 0; i < 48; ++i) add(prefix + "_int_register" + std::to_string(i), "INT32", 4);
  for (int i = 0; i < 48; ++i) add(prefix + "_double_register" + std::to_string(i), "DOUBLE", 8);
  return r;
}

std::vector<uint8_t> frame(uint8_t type, uint8_t id, const std::vector<uint8_t>& body) {
  std::vector<uint8_t> payload(1 + body.size());
  payload[0] = id;
  std::copy(body.begin(), body.end(), payload.begin() + 1);
  return makeFrame(type, payload);
}

std::shared_ptr<RavixRecipeInternal> setUp(const RegisterRecipe& r, uint8_t id) {
  auto recipe = std::make_shared<RavixRecipeInternal>(r.names);
  const std::vector<uint8_t> answer = frame(79, id, std::vector<uint8_t>(r.types.begin(), r.types.end()));
  recipe->parserTypePackage(static_cast<int>(answer.size()), answer);
  return recipe;
}

std::vector<uint8_t> outputPackage(const RegisterRecipe& r, uint8_t id) {
  std::vector<uint8_t> body(r.value_bytes);
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 37 + 11);
  return frame(85, id, body);
}

// Each name's wire position, resolved once as the robot link does.
std::vector<int> positions(RavixRecipeInternal& recipe, const RegisterRecipe& r) {
  std::vector<int> slots;
  for (const std::string& name : r.names) slots.push_back(recipe.indexOf(name));
  return slots;
}

// Each name's byte offset within the recipe's encoded values.
std::vector<int> encodedOffsets(RavixRecipeInternal& recipe, const RegisterRecipe& r) {
  const RavixRecipe::Values values(recipe);
  std::vector<int> at;
  for (const int slot : positions(recipe, r)) at.push_back(values.offsetOf(slot));
  return at;
}

void BM_DecodeOutputPackage(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("output");
  auto recipe = setUp(r, 2);
  const std::vector<uint8_t> package = outputPackage(r, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(recipe->parserDataPackage(static_cast<int>(package.size()), package));
  }
}
BENCHMARK(BM_DecodeOutputPackage);

void BM_PackInputPackage(benchmark::State& state) {
  auto recipe = setUp(registerRecipe("input"), 1);
  for (auto _ : state) {
    std::vector<uint8_t> bytes = recipe->packToBytes();
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_PackInputPackage);

// The robot link's publication: every input variable set, then one pack.
void BM_SetValuesAndPack(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("input");
  auto recipe = setUp(r, 1);
  int32_t n = 0;
  for (auto _ : state) {
    recipe->setValue(r.names[0], static_cast<uint32_t>(++n));
    recipe->setValue(r.names[1], static_cast<uint32_t>(n));
    for (std::size_t i = 2; i < 66; ++i) recipe->setValue(r.names[i], static_cast<bool>((n + i) & 1));
    for (std::size_t i = 66; i < 114; ++i) recipe->setValue(r.names[i], n);
    for (std::size_t i = 114; i < 162; ++i) recipe->setValue(r.names[i], n * 0.5);
    std::vector<uint8_t> bytes = recipe->packToBytes();
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_SetValuesAndPack);

// The robot link's acquisition: one decode, then every output variable read.
void BM_DecodeAndGetValues(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("output");
  auto recipe = setUp(r, 2);
  const std::vector<uint8_t> package = outputPackage(r, 2);
  uint32_t word = 0;
  bool bit = false;
  int32_t integer = 0;
  double real = 0;
  for (auto _ : state) {
    recipe->parserDataPackage(static_cast<int>(package.size()), package);
    recipe->getValue(r.names[0], word);
    recipe->getValue(r.names[1], word);
    for (std::size_t i = 2; i < 66; ++i) recipe->getValue(r.names[i], bit);
    for (std::size_t i = 66; i < 114; ++i) recipe->getValue(r.names[i], integer);
    for (std::size_t i = 114; i < 162; ++i) recipe->getValue(r.names[i], real);
    benchmark::DoNotOptimize(word);
    benchmark::DoNotOptimize(bit);
    benchmark::DoNotOptimize(integer);
    benchmark::DoNotOptimize(real);
  }
}
BENCHMARK(BM_DecodeAndGetValues);

// The same publication as the robot link makes it: positions resolved once,
// every value stored under one lock, then one pack into a reused buffer.
void BM_SetValuesBySlotAndPack(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("input");
  auto recipe = setUp(r, 1);
  const std::vector<int> slots = positions(*recipe, r);
  std::vector<uint8_t> bytes;
  int32_t n = 0;
  for (auto _ : state) {
    {
      RavixRecipe::Values values(*recipe);
      values.set(slots[0], static_cast<uint32_t>(++n));
      values.set(slots[1], static_cast<uint32_t>(n));
      for (std::size_t i = 2; i < 66; ++i) values.set(slots[i], static_cast<bool>((n + i) & 1));
      for (std::size_t i = 66; i < 114; ++i) values.set(slots[i], n);
      for (std::size_t i = 114; i < 162; ++i) values.set(slots[i], n * 0.5);
    }
    bytes.clear();
    recipe->packTo(bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_SetValuesBySlotAndPack);

// The same acquisition as the robot link makes it: one decode, then every
// value read by position under one lock.
void BM_DecodeAndGetValuesBySlot(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("output");
  auto recipe = setUp(r, 2);
  const std::vector<uint8_t> package = outputPackage(r, 2);
  const std::vector<int> slots = positions(*recipe, r);
  uint32_t word = 0;
  bool bit = false;
  int32_t integer = 0;
  double real = 0;
  for (auto _ : state) {
    recipe->parserDataPackage(package.data(), package.size());
    const RavixRecipe::Values values(*recipe);
    word = *values.get<uint32_t>(slots[0]);
    word ^= *values.get<uint32_t>(slots[1]);
    for (std::size_t i = 2; i < 66; ++i) bit ^= *values.get<bool>(slots[i]);
    for (std::size_t i = 66; i < 114; ++i) integer ^= *values.get<int32_t>(slots[i]);
    for (std::size_t i = 114; i < 162; ++i) real += *values.get<double>(slots[i]);
    benchmark::DoNotOptimize(word);
    benchmark::DoNotOptimize(bit);
    benchmark::DoNotOptimize(integer);
    benchmark::DoNotOptimize(real);
  }
}
BENCHMARK(BM_DecodeAndGetValuesBySlot);

// What the robot link does now: values written in place into the encoded
// bytes at offsets resolved once, then packed (a copy).
void BM_WriteEncodedAndPack(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("input");
  auto recipe = setUp(r, 1);
  const std::vector<int> at = encodedOffsets(*recipe, r);
  std::vector<uint8_t> bytes;
  int32_t n = 0;
  for (auto _ : state) {
    {
      RavixRecipe::Values values(*recipe);
      uint8_t* out = values.encodedForWrite();
      EndianUtils::encode(static_cast<uint32_t>(++n), out + at[0]);
      EndianUtils::encode(static_cast<uint32_t>(n), out + at[1]);
      for (std::size_t i = 2; i < 66; ++i) out[at[i]] = static_cast<uint8_t>((n + i) & 1);
      for (std::size_t i = 66; i < 114; ++i) EndianUtils::encode(n, out + at[i]);
      for (std::size_t i = 114; i < 162; ++i) EndianUtils::encode(n * 0.5, out + at[i]);
    }
    bytes.clear();
    recipe->packTo(bytes);
    benchmark::DoNotOptimize(bytes.data());
  }
}
BENCHMARK(BM_WriteEncodedAndPack);

// The acquisition as the robot link makes it now: the package lands in the
// encoded bytes, every value is read from there at its offset.
void BM_ParseAndReadEncoded(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("output");
  auto recipe = setUp(r, 2);
  const std::vector<uint8_t> package = outputPackage(r, 2);
  const std::vector<int> at = encodedOffsets(*recipe, r);
  uint32_t word = 0;
  bool bit = false;
  int32_t integer = 0;
  double real = 0;
  for (auto _ : state) {
    recipe->parserDataPackage(package.data(), package.size());
    RavixRecipe::Values values(*recipe);
    const uint8_t* in = values.encoded();
    word = EndianUtils::decode<uint32_t>(in + at[0]);
    word ^= EndianUtils::decode<uint32_t>(in + at[1]);
    for (std::size_t i = 2; i < 66; ++i) bit ^= in[at[i]] != 0;
    for (std::size_t i = 66; i < 114; ++i) integer ^= EndianUtils::decode<int32_t>(in + at[i]);
    for (std::size_t i = 114; i < 162; ++i) real += EndianUtils::decode<double>(in + at[i]);
    benchmark::DoNotOptimize(word);
    benchmark::DoNotOptimize(bit);
    benchmark::DoNotOptimize(integer);
    benchmark::DoNotOptimize(real);
  }
}
BENCHMARK(BM_ParseAndReadEncoded);

// Splitting a received chunk of 4 output packages and a text message into
// frames, as the client does after each read.
void BM_SplitFrames(benchmark::State& state) {
  const RegisterRecipe r = registerRecipe("output");
  std::vector<uint8_t> chunk;
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint8_t> package = outputPackage(r, 2);
    chunk.insert(chunk.end(), package.begin(), package.end());
  }
  const std::vector<uint8_t> text = makeFrame(77, std::vector<uint8_t>(40, 'x'));
  chunk.insert(chunk.end(), text.begin(), text.end());
  RavixFrameReader reader;
  std::size_t frames = 0;
  for (auto _ : state) {
    reader.append(chunk.data(), chunk.size());
    RavixFrame frame;
    while (reader.next(frame) == RavixFrameReader::Status::FRAME) ++frames;
  }
  benchmark::DoNotOptimize(frames);
}
BENCHMARK(BM_SplitFrames);

}  // namespace

}  // namespace fieldbus
