// Byte-level behaviour of the protocol library without a socket: big-endian
// packing, text splitting, exception texts, the recipe type table, value
// conversions and the decoding of set-up answers and data packages.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "Common/Utils.h"
#include "Ravix/RavixRecipeInternal.h"
#include "Vantir/VersionInfo.h"
#include "VantirException.h"
#include "scripted_peer.h"

namespace fieldbus {

namespace {

using namespace VANTIR;
using ravix_test::Bytes;
using ravix_test::bytesOf;
using ravix_test::concat;
using ravix_test::frame;
using UTILS::EndianUtils;
using Code = VantirException::Code;

// kData and kSetup are the type bytes that frame() writes into a package header; the data and
// set-up decoders are only ever fed frames built with the matching one.
constexpr uint8_t kData = 85;
constexpr uint8_t kSetup = 79;

// Big-endian IEEE-754 encodings of 1.0, 2.0 and -2.0, the two's-complement bytes of -2 and the
// bytes of 0xDEADBEEF, most significant first; the packing tests and the type table share them, so
// the same bytes are checked in both directions.
const Bytes kDoubleOne = {0x3F, 0xF0, 0, 0, 0, 0, 0, 0};
const Bytes kDoubleTwo = {0x40, 0x00, 0, 0, 0, 0, 0, 0};
const Bytes kDoubleMinusTwo = {0xC0, 0x00, 0, 0, 0, 0, 0, 0};
const Bytes kInt32MinusTwo = {0xFF, 0xFF, 0xFF, 0xFE};
const Bytes kUint32Big = {0xDE, 0xAD, 0xBE, 0xEF};

// A recipe completed from a set-up answer with `id` and the comma-joined
// `types`.
std::shared_ptr<RavixRecipeInternal> makeRecipe(const std::vector<std::string>& names, uint8_t id,
                                                const std::string& types) {
  // The set-up answer's payload is the id byte followed by the type names as text, and the length
  // passed is the whole buffer, so only the type list decides the outcome; a mismatch between
  // names and types throws, as in the fault cases below.
  auto recipe = std::make_shared<RavixRecipeInternal>(names);
  const Bytes answer = frame(kSetup, concat({{id}, bytesOf(types)}));
  recipe->parserTypePackage(static_cast<int>(answer.size()), answer);
  return recipe;
}

// Returns what parserDataPackage returns: false for a package carrying another id, true once the
// values are taken; short or cut frames throw instead.
bool parseData(RavixRecipeInternal& recipe, uint8_t id, const Bytes& values) {
  const Bytes package = frame(kData, concat({{id}, values}));
  return recipe.parserDataPackage(static_cast<int>(package.size()), package);
}

// Runs `call` and returns the code and message of the VantirException it
// throws; fails the test when it throws nothing.
std::pair<Code, std::string> caught(const std::function<void()>& call) {
  // Returning SUCCESS with an empty message after ADD_FAILURE makes the caller's checks on code
  // and text fail as well, so a missing throw shows up in each of them.
  try {
    call();
  } catch (const VantirException& error) {
    return {error.exception_code_, error.what()};
  }
  ADD_FAILURE() << "no VantirException";
  return {Code::SUCCESS, ""};
}

// Whether `recipe` holds exactly `expected` (same alternative, same value)
// under `name`.
::testing::AssertionResult holds(const RavixRecipe& recipe, const std::string& name,
                                 const RavixTypeVariant& expected) {
  // The visitor default-constructs a value of the expected alternative; getValue fails when the
  // stored alternative differs, so a wrong type is reported apart from a wrong value. Exact == on
  // doubles works here because every expected double is exactly representable.
  return boost::apply_visitor(
      [&](const auto& want) -> ::testing::AssertionResult {
        std::decay_t<decltype(want)> got{};
        if (!recipe.getValue(name, got)) return ::testing::AssertionFailure() << name << " has another type";
        if (!(got == want)) return ::testing::AssertionFailure() << name << " holds another value";
        return ::testing::AssertionSuccess();
      },
      expected);
}

TEST(EndianUtils, PacksMostSignificantByteFirst) {
  // 4660 is 0x1234, so the high byte 0x12 comes first. Arrays pack element by element, each
  // big-endian: the vector6int32_t gives -2, then 16 zero bytes for the four zeros, then 1, 2, 3,
  // 4.
  EXPECT_EQ(EndianUtils::pack<uint16_t>(4660), (Bytes{0x12, 0x34}));
  EXPECT_EQ(EndianUtils::pack<int32_t>(-2), kInt32MinusTwo);
  EXPECT_EQ(EndianUtils::pack<uint32_t>(0xDEADBEEF), kUint32Big);
  EXPECT_EQ(EndianUtils::pack<uint64_t>(0x0102030405060708ULL), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(EndianUtils::pack<double>(1.0), kDoubleOne);
  EXPECT_EQ(EndianUtils::pack(vector3d_t{1.0, 2.0, -2.0}), concat({kDoubleOne, kDoubleTwo, kDoubleMinusTwo}));
  EXPECT_EQ(EndianUtils::pack(vector6int32_t{-2, 0, 0, 0, 0, 0x01020304}),
            concat({kInt32MinusTwo, Bytes(16, 0), {1, 2, 3, 4}}));
}

TEST(EndianUtils, UnpacksAtOffsetAndAdvances) {
  // Three filler bytes precede the values: from offset 3, bytes 0, 0, 1, 2 read as 0x102 = 258 and
  // the offset moves on by four to 7; the next four read as -2 and the offset lands on 11, the
  // buffer's end.
  const Bytes message = {9, 9, 9, 0, 0, 1, 2, 0xFF, 0xFF, 0xFF, 0xFE};
  int offset = 3;
  uint32_t value = 0;
  EndianUtils::unpack(message, offset, value);
  EXPECT_EQ(value, 258u);
  EXPECT_EQ(offset, 7);
  int32_t negative = 0;
  EndianUtils::unpack(message, offset, negative);
  EXPECT_EQ(negative, -2);
  EXPECT_EQ(offset, 11);

  const Bytes doubles = concat({kDoubleMinusTwo, kDoubleOne, kDoubleTwo});
  vector3d_t array{};
  offset = 0;
  // An array is read as consecutive doubles, eight bytes each, so three of them move the offset
  // from 0 to 24.
  EndianUtils::unpack(doubles, offset, array);
  EXPECT_EQ(array, (vector3d_t{-2.0, 1.0, 2.0}));
  EXPECT_EQ(offset, 24);

  double positioned = 0;
  // The iterator overload reads at the given position and has no offset to advance; position 8 is
  // the second double, 1.0.
  EndianUtils::unpack(doubles.cbegin() + 8, positioned);
  EXPECT_EQ(positioned, 1.0);
}

TEST(StringUtils, SplitKeepsEveryPiece) {
  struct Case {
    std::string input;
    std::string separator;
    std::vector<std::string> pieces;
  };
  // Pieces are kept even when empty: n separators always give n + 1 pieces, so "" gives one empty
  // piece and "," two. A longer separator is matched only as a whole ("a::b:c" splits once), and
  // an empty separator leaves the input in one piece.
  const std::vector<Case> cases = {
      {"UINT32,DOUBLE", ",", {"UINT32", "DOUBLE"}},
      {"a,,b", ",", {"a", "", "b"}},
      {"", ",", {""}},
      {"a,", ",", {"a", ""}},
      {",", ",", {"", ""}},
      {"a", ",", {"a"}},
      {"a::b:c", "::", {"a", "b:c"}},
      {"a,b", "", {"a,b"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UTILS::StringUtils::splitString(c.input, c.separator), c.pieces) << '"' << c.input << '"';
  }
}

TEST(VantirException, CodesHaveFixedTexts) {
  // Each code from 0 to 7 has its own text; 8, 42 and -1, cast to Code, all fall back to the same
  // unknown-code text.
  const std::vector<std::pair<int, std::string>> cases = {
      {0, "success"},
      {1, "socket option cancel"},
      {2, "socket connect fail"},
      {3, "socket disconnected"},
      {4, "ravix unknow variable type"},
      {5, "ravix recipe parser fail"},
      {6, "parametric is illegal"},
      {7, "dashboard not expect recive"},
      {8, "unknow code"},
      {42, "unknow code"},
      {-1, "unknow code"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VantirException::exceptionCodeToString(static_cast<Code>(c.first)), c.second) << c.first;
  }

  // what() joins the code's text and the given message with ": ", and the std::runtime_error base
  // returns the same text, so the full message is held by the base.
  const VantirException error(Code::RAVIX_RECIPE_PARSER_FAIL, "bad recipe");
  EXPECT_STREQ(error.what(), "ravix recipe parser fail: bad recipe");
  EXPECT_EQ(static_cast<int>(error.exception_code_), 5);
  const std::runtime_error& as_base = error;
  EXPECT_STREQ(as_base.what(), "ravix recipe parser fail: bad recipe");
}

TEST(VersionInfo, TextRoundTripAndOrder) {
  // Missing parts read as 0, so "x.2" becomes 0.2.0.0. 4294967296 is 2^32, one past the 32-bit
  // range, and reads as 0, while 4294967295 still fits. Comparison is numeric part by part: 2 < 10
  // in the second part decides despite 3, 4 versus 0, 0 after it.
  const VersionInfo version = VersionInfo::fromString("1.2.30.4");
  EXPECT_EQ(version.toString(), "1.2.30.4");
  // Malformed parts read as 0: not a number, a sign, beyond 32 bits.
  EXPECT_EQ(VersionInfo("x.2").toString(), "0.2.0.0");
  EXPECT_EQ(VersionInfo("-1.+2.4294967296.4294967295").toString(), "0.0.0.4294967295");
  EXPECT_LT(VersionInfo(1, 2, 3, 4), VersionInfo(1, 10, 0, 0));
  EXPECT_EQ(SDK_VERSION_INFO, VersionInfo(1, 1, 0, 0));
}

// Each protocol type: its wire size, its zero value after set-up, and a value
// that decodes from the given bytes and packs back to them.
struct TypeCase {
  // The type text as written in the set-up answer; it also names each instantiated test.
  std::string name;
  // The value a fresh recipe holds for this type right after set-up, before any data package.
  RavixTypeVariant zero;
  // The big-endian encoding of `value`; its size is also taken as the type's size on the wire.
  Bytes wire;
  RavixTypeVariant value;
};

class RecipeTypeTable : public ::testing::TestWithParam<TypeCase> {};

TEST_P(RecipeTypeTable, ZeroSizeAndRoundTrip) {
  const TypeCase& c = GetParam();
  // Before any data, packToBytes gives the id byte and then as many zero bytes as the type
  // occupies; for UINT32 that is {2, 0, 0, 0, 0}.
  auto recipe = makeRecipe({"v"}, 2, c.name);
  EXPECT_EQ(recipe->getID(), 2);
  EXPECT_TRUE(holds(*recipe, "v", c.zero));
  EXPECT_EQ(recipe->packToBytes(), concat({{2}, Bytes(c.wire.size(), 0)}));

  // Decoding `wire` and packing again must give the same bytes, so the decoder and encoder agree
  // on each type's layout.
  ASSERT_TRUE(parseData(*recipe, 2, c.wire));
  EXPECT_TRUE(holds(*recipe, "v", c.value));
  EXPECT_EQ(recipe->packToBytes(), concat({{2}, c.wire}));
}

// BOOL takes one byte; in VECTOR6INT32 the 16 zero bytes are the four middle zeros and 0, 0, 1, 2
// is 258; in VECTOR6UINT32 the 20 zero bytes are the first five elements.
INSTANTIATE_TEST_SUITE_P(
    AllTypes, RecipeTypeTable,
    ::testing::Values(
        TypeCase{"BOOL", false, {1}, true}, TypeCase{"UINT8", uint8_t{0}, {0xAB}, uint8_t{0xAB}},
        TypeCase{"UINT16", uint16_t{0}, {0x12, 0x34}, uint16_t{0x1234}},
        TypeCase{"UINT32", uint32_t{0}, kUint32Big, uint32_t{0xDEADBEEF}},
        TypeCase{"UINT64", uint64_t{0}, {1, 2, 3, 4, 5, 6, 7, 8}, uint64_t{0x0102030405060708ULL}},
        TypeCase{"INT32", int32_t{0}, kInt32MinusTwo, int32_t{-2}},
        TypeCase{"DOUBLE", 0.0, kDoubleMinusTwo, -2.0},
        TypeCase{"VECTOR3D", vector3d_t{}, concat({kDoubleOne, kDoubleTwo, kDoubleMinusTwo}),
                 vector3d_t{1.0, 2.0, -2.0}},
        TypeCase{"VECTOR6D", vector6d_t{},
                 concat({kDoubleOne, kDoubleTwo, kDoubleMinusTwo, kDoubleOne, kDoubleTwo, kDoubleMinusTwo}),
                 vector6d_t{1.0, 2.0, -2.0, 1.0, 2.0, -2.0}},
        TypeCase{"VECTOR6INT32", vector6int32_t{}, concat({kInt32MinusTwo, Bytes(16, 0), {0, 0, 1, 2}}),
                 vector6int32_t{-2, 0, 0, 0, 0, 258}},
        TypeCase{"VECTOR6UINT32", vector6uint32_t{}, concat({Bytes(20, 0), kUint32Big}),
                 vector6uint32_t{0, 0, 0, 0, 0, 0xDEADBEEF}}),
    [](const ::testing::TestParamInfo<TypeCase>& info) { return info.param.name; });

TEST(Recipe, SetValueConvertsToTheDeclaredType) {
  struct Case {
    std::string type;
    std::function<bool(RavixRecipe&)> set;
    bool stored;
    RavixTypeVariant expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Scalars convert to the declared type and setValue still returns true: integers wrap (300 in
  // UINT8 is 300 - 256 = 44, -1 in UINT16 is 0xFFFF), doubles truncate toward zero (3.9 and -3.9
  // to 3 and -3), and for BOOL any non-zero value is true. A refused write returns false and
  // leaves the zero value from set-up.
  const std::vector<Case> cases = {
      {"BOOL", [](RavixRecipe& r) { return r.setValue("v", uint32_t{5}); }, true, true},
      {"BOOL", [](RavixRecipe& r) { return r.setValue("v", 0.0); }, true, false},
      {"UINT8", [](RavixRecipe& r) { return r.setValue("v", uint32_t{300}); }, true, uint8_t{44}},
      {"UINT8", [](RavixRecipe& r) { return r.setValue("v", true); }, true, uint8_t{1}},
      {"UINT16", [](RavixRecipe& r) { return r.setValue("v", int32_t{-1}); }, true, uint16_t{0xFFFF}},
      {"UINT32", [](RavixRecipe& r) { return r.setValue("v", 3.9); }, true, uint32_t{3}},
      {"UINT64", [](RavixRecipe& r) { return r.setValue("v", int32_t{-1}); }, true, ~uint64_t{0}},
      {"INT32", [](RavixRecipe& r) { return r.setValue("v", 3.9); }, true, int32_t{3}},
      {"INT32", [](RavixRecipe& r) { return r.setValue("v", -3.9); }, true, int32_t{-3}},
      {"INT32", [](RavixRecipe& r) { return r.setValue("v", uint8_t{200}); }, true, int32_t{200}},
      {"DOUBLE", [](RavixRecipe& r) { return r.setValue("v", int32_t{-7}); }, true, -7.0},
      {"DOUBLE", [](RavixRecipe& r) { return r.setValue("v", true); }, true, 1.0},
      // Doubles outside an integer type's range saturate instead of being
      // undefined; NaN reads as 0.
      {"INT32", [](RavixRecipe& r) { return r.setValue("v", 1e20); }, true,
       std::numeric_limits<int32_t>::max()},
      {"INT32", [](RavixRecipe& r) { return r.setValue("v", -1e20); }, true,
       std::numeric_limits<int32_t>::min()},
      {"INT32", [nan](RavixRecipe& r) { return r.setValue("v", nan); }, true, int32_t{0}},
      {"UINT32", [](RavixRecipe& r) { return r.setValue("v", -5.0); }, true, uint32_t{0}},
      {"UINT64", [](RavixRecipe& r) { return r.setValue("v", 1e30); }, true, ~uint64_t{0}},
      // Arrays: only the same array type is stored.
      {"VECTOR3D", [](RavixRecipe& r) { return r.setValue("v", 1.0); }, false, vector3d_t{}},
      {"VECTOR3D",
       [](RavixRecipe& r) {
         return r.setValue("v", vector3d_t{1, 2, 3});
       },
       true, vector3d_t{1, 2, 3}},
      {"VECTOR6D",
       [](RavixRecipe& r) {
         return r.setValue("v", vector3d_t{1, 2, 3});
       },
       false, vector6d_t{}},
      {"VECTOR6UINT32",
       [](RavixRecipe& r) {
         return r.setValue("v", vector6uint32_t{1, 2, 3, 4, 5, 6});
       },
       true, vector6uint32_t{1, 2, 3, 4, 5, 6}},
      {"INT32", [](RavixRecipe& r) { return r.setValue("v", vector6int32_t{}); }, false, int32_t{0}},
      {"INT32", [](RavixRecipe& r) { return r.setValue("absent", 1); }, false, int32_t{0}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // Each case gets a fresh recipe, so an earlier case's stored value never shows through; the
    // index identifies the failing case.
    auto recipe = makeRecipe({"v"}, 1, cases[i].type);
    EXPECT_EQ(cases[i].set(*recipe), cases[i].stored) << "case " << i;
    EXPECT_TRUE(holds(*recipe, "v", cases[i].expected)) << "case " << i;
  }
}

TEST(Recipe, BoolPacksAsOneAndParsesAnyNonZeroByte) {
  auto recipe = makeRecipe({"b"}, 1, "BOOL");
  // The 5 stored into BOOL packs as a single 1 after the id byte 1. Resetting to false first makes
  // the later parse of byte 2 an actual change to true.
  recipe->setValue("b", 5u);
  EXPECT_EQ(recipe->packToBytes(), (Bytes{1, 1}));
  recipe->setValue("b", 0);
  ASSERT_TRUE(parseData(*recipe, 1, {2}));
  EXPECT_TRUE(holds(*recipe, "b", true));
}

TEST(Recipe, GetValueOfAnotherTypeOrAbsentNameLeavesOutUntouched) {
  // No conversion on read: a UINT32 entry does not answer an int32_t request, and the out value
  // keeps its 77 both for a wrong type and for an unknown name.
  auto recipe = makeRecipe({"u"}, 1, "UINT32");
  int32_t wrong_type = 77;
  EXPECT_FALSE(recipe->getValue("u", wrong_type));
  EXPECT_EQ(wrong_type, 77);
  uint32_t absent = 77;
  EXPECT_FALSE(recipe->getValue("nope", absent));
  EXPECT_EQ(absent, 77u);
}

TEST(Recipe, SetupAnswerGivesIdAndZeroValues) {
  // Names and types pair up in order; UINT32 takes 4 bytes and DOUBLE 8, so packing gives 1 + 12
  // bytes, and the data 0, 0, 1, 2 then decodes as 258.
  auto recipe = makeRecipe({"a", "b"}, 7, "UINT32,DOUBLE");
  EXPECT_EQ(recipe->getID(), 7);
  EXPECT_EQ(recipe->getRecipe(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(holds(*recipe, "a", uint32_t{0}));
  EXPECT_TRUE(holds(*recipe, "b", 0.0));
  EXPECT_EQ(recipe->packToBytes().size(), 1u + 12u);

  ASSERT_TRUE(parseData(*recipe, 7, concat({{0, 0, 1, 2}, kDoubleOne})));
  EXPECT_TRUE(holds(*recipe, "a", uint32_t{258}));
  EXPECT_TRUE(holds(*recipe, "b", 1.0));
}

TEST(Recipe, SetupAnswerFaults) {
  struct Case {
    std::vector<std::string> names;
    Bytes answer;
    Code code;
    std::string message;
  };
  // The faults are: more types than names, a type text outside the table (FLOAT), a lower-case
  // spelling, since names are matched with case, and an empty type list, which splits into one
  // empty type for the first name. The message names the variable at the failing position and its
  // type text.
  const std::vector<Case> cases = {
      {{"a"},
       frame(kSetup, concat({{3}, bytesOf("BOOL,BOOL")})),
       Code::RAVIX_RECIPE_PARSER_FAIL,
       "ravix recipe parser fail: not match recipe"},
      {{"a", "b"},
       frame(kSetup, concat({{3}, bytesOf("INT32,FLOAT")})),
       Code::RAVIX_UNKNOW_VARIABLE_TYPE,
       "ravix unknow variable type: variable \"b\" error type: FLOAT"},
      {{"a"},
       frame(kSetup, concat({{3}, bytesOf("bool")})),
       Code::RAVIX_UNKNOW_VARIABLE_TYPE,
       "ravix unknow variable type: variable \"a\" error type: bool"},
      {{"a"},
       frame(kSetup, {3}),
       Code::RAVIX_UNKNOW_VARIABLE_TYPE,
       "ravix unknow variable type: variable \"a\" error type: "},
  };
  for (const Case& c : cases) {
    RavixRecipeInternal recipe(c.names);
    const auto error = caught([&] { recipe.parserTypePackage(static_cast<int>(c.answer.size()), c.answer); });
    EXPECT_EQ(error.first, c.code);
    EXPECT_EQ(error.second, c.message);
    // The id byte is taken before the types are checked, so it is 3 even after a throw.
    EXPECT_EQ(recipe.getID(), 3);
  }

  // Entries made before an unknown type remain.
  RavixRecipeInternal partial({"a", "b"});
  const Bytes answer = frame(kSetup, concat({{3}, bytesOf("INT32,FLOAT")}));
  EXPECT_THROW(partial.parserTypePackage(static_cast<int>(answer.size()), answer), VantirException);
  EXPECT_TRUE(holds(partial, "a", int32_t{0}));
}

TEST(Recipe, ShortFramesAreRejectedWithoutChange) {
  auto recipe = makeRecipe({"a", "b"}, 7, "UINT32,DOUBLE");
  // Known values a = 9 and b = 1.0 let each rejected frame below be checked for leaving them as
  // they were.
  ASSERT_TRUE(parseData(*recipe, 7, concat({{0, 0, 0, 9}, kDoubleOne})));

  struct Case {
    const char* what;
    Bytes buffer;
    int package_len;
  };
  // full carries id 7, four bytes for UINT32 and eight for DOUBLE; one_short gives the double only
  // seven bytes.
  const Bytes full = frame(kData, concat({{7}, {0, 0, 0, 1}, kDoubleTwo}));
  const Bytes one_short = frame(kData, concat({{7}, {0, 0, 0, 1}, Bytes(7, 0)}));
  // The cases cover a payload short by one byte, a frame with no id byte, a length shorter than
  // the header, a negative length, a length past the buffer and a length shorter than the frame.
  // Every one throws and both values stay, so nothing is written before the sizes have been
  // checked.
  const std::vector<Case> cases = {
      {"values one byte short", one_short, static_cast<int>(one_short.size())},
      {"no id byte", frame(kData), 3},
      {"length below the header", frame(kData), 2},
      {"negative length", full, -1},
      {"length beyond the buffer", full, static_cast<int>(full.size()) + 1},
      {"frame cut within the buffer", full, static_cast<int>(full.size()) - 1},
  };
  for (const Case& c : cases) {
    const auto error = caught([&] { recipe->parserDataPackage(c.package_len, c.buffer); });
    EXPECT_EQ(error.first, Code::RAVIX_RECIPE_PARSER_FAIL) << c.what;
    EXPECT_TRUE(holds(*recipe, "a", uint32_t{9})) << c.what;
    EXPECT_TRUE(holds(*recipe, "b", 1.0)) << c.what;
  }

  // A set-up frame with no id byte is rejected both at its own length and at a length past the
  // buffer, and the id keeps its starting value of 0.
  const Bytes short_answer = frame(kSetup);
  RavixRecipeInternal fresh({"a"});
  EXPECT_EQ(caught([&] { fresh.parserTypePackage(3, short_answer); }).first, Code::RAVIX_RECIPE_PARSER_FAIL);
  EXPECT_EQ(caught([&] { fresh.parserTypePackage(10, short_answer); }).first, Code::RAVIX_RECIPE_PARSER_FAIL);
  EXPECT_EQ(fresh.getID(), 0);

  // Bytes past the frame belong to later frames; a longer frame is read up to
  // the values it needs.
  Bytes with_next = concat({full, frame(kData, {7})});
  ASSERT_TRUE(recipe->parserDataPackage(static_cast<int>(full.size()), with_next));
  EXPECT_TRUE(holds(*recipe, "b", 2.0));
  ASSERT_TRUE(parseData(*recipe, 7, concat({{0, 0, 0, 5}, kDoubleOne, {0xAA}})));
  EXPECT_TRUE(holds(*recipe, "a", uint32_t{5}));
}

TEST(Recipe, PackageForAnotherIdChangesNothing) {
  // A foreign id yields false rather than a throw, even with an empty payload too short for an
  // INT32, so the id is compared before the value sizes.
  auto recipe = makeRecipe({"a"}, 4, "INT32");
  recipe->setValue("a", 11);
  EXPECT_FALSE(parseData(*recipe, 3, {0, 0, 0, 1}));
  EXPECT_TRUE(holds(*recipe, "a", int32_t{11}));
  // Another recipe's package may be shorter than this one's values.
  EXPECT_FALSE(parseData(*recipe, 3, {}));
}

TEST(Recipe, NameListedTwiceHasOneValueAtBothPositions) {
  // A repeated name shares one value: positions 0 and 2 both write "a", and the later one wins
  // with 2. Packing writes that value at both positions, giving id 1, 5, the BOOL byte 1, 5.
  auto recipe = makeRecipe({"a", "b", "a"}, 1, "INT32,BOOL,INT32");
  ASSERT_TRUE(parseData(*recipe, 1, {0, 0, 0, 1, 1, 0, 0, 0, 2}));
  EXPECT_TRUE(holds(*recipe, "a", int32_t{2}));
  recipe->setValue("a", 5);
  EXPECT_EQ(recipe->packToBytes(), (Bytes{1, 0, 0, 0, 5, 1, 0, 0, 0, 5}));
}

// Access by name finds each of many names that differ only in their last
// bytes, whatever their length (shorter than, equal to and longer than one
// eight-byte step), before and after the recipe has laid out its values, and
// nothing for names that are one byte off.
TEST(Recipe, ValuesByNameAmongManySimilarNames) {
  // Five stems with 40 indices each give 200 names; the 40-character stem is longer than eight
  // bytes, "r" shorter.
  std::vector<std::string> names;
  for (const std::string& stem : {std::string("r"), std::string("reg_"), std::string("register"),
                                  std::string("input_int_register"), std::string(40, 'x')}) {
    for (int i = 0; i < 40; ++i) names.push_back(stem + std::to_string(i));
  }
  std::string types;
  for (std::size_t i = 0; i < names.size(); ++i) types += i == 0 ? "INT32" : ",INT32";
  auto recipe = makeRecipe(names, 1, types);
  // Round 0 stores i and round 1 stores i + 1000, so a value left over from the first round would
  // fail the second round's checks.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "before the first pack" : "after it");
    for (std::size_t i = 0; i < names.size(); ++i) {
      ASSERT_TRUE(recipe->setValue(names[i], static_cast<int32_t>(i + 1000 * round))) << names[i];
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
      int32_t value = -1;
      ASSERT_TRUE(recipe->getValue(names[i], value)) << names[i];
      EXPECT_EQ(value, static_cast<int32_t>(i + 1000 * round)) << names[i];
    }
    // Each absent name is one byte off a present one: index 40 past 0 to 39, a trailing space, an
    // extra 'x', a capital R, plus the empty name.
    for (const std::string& absent : {std::string("r40"), std::string("reg_40"), std::string("register3 "),
                                      std::string("input_int_register40"), std::string(40, 'x') + "x",
                                      std::string(), std::string("R0")}) {
      int32_t value = -1;
      EXPECT_FALSE(recipe->setValue(absent, 1)) << absent;
      EXPECT_FALSE(recipe->getValue(absent, value)) << absent;
    }
    const Bytes packed = recipe->packToBytes();
    // 200 INT32 values take 800 bytes after the id byte. Value k sits at 1 + 4k to 4 + 4k, so byte
    // 160 is the low byte of value 39: 39 in round 0, and 1039 = 1024 + 15 gives 15 in round 1.
    ASSERT_EQ(packed.size(), 1 + 4 * names.size());
    EXPECT_EQ(packed[4 * 39 + 4], static_cast<uint8_t>(39 + 1000 * round));  // the last of the first stem
  }
}

// Typed access by wire position, as the robot link uses it after resolving
// its names once: exact types only, conversions on write as by name.
TEST(Recipe, ValuesByPositionUnderOneLock) {
  // "i" appears at positions 2 and 4 and so shares one value between them.
  auto recipe = makeRecipe({"w", "b", "i", "d", "i"}, 3, "UINT32,BOOL,INT32,DOUBLE,INT32");
  EXPECT_EQ(recipe->getTypeName("w"), "UINT32");
  EXPECT_EQ(recipe->getTypeName("d"), "DOUBLE");
  // An unknown name gives an empty type text and index -1.
  EXPECT_EQ(recipe->getTypeName("missing"), "");
  EXPECT_EQ(recipe->indexOf("i"), 2) << "the first position of a name listed twice";
  EXPECT_EQ(recipe->indexOf("missing"), -1);
  {
    // Values reaches the entries by wire position; the test keeps it in a block and uses access by
    // name only after the block ends.
    RavixRecipe::Values values(*recipe);
    // Writes convert as setValue does: 2 into BOOL becomes true, 3.9 into INT32 becomes 3, -2 into
    // DOUBLE becomes -2.0. Positions below 0 or at or past the count are refused.
    EXPECT_TRUE(values.set(0, uint32_t{0xDEADBEEF}));
    EXPECT_TRUE(values.set(1, uint8_t{2}));
    EXPECT_TRUE(values.set(2, 3.9));
    EXPECT_TRUE(values.set(3, -2));
    EXPECT_FALSE(values.set(-1, 1));
    EXPECT_FALSE(values.set(5, 1));
    // get<T> gives a pointer only when T is the stored type; a wrong type or a bad index gives
    // nullptr.
    ASSERT_NE(values.get<int32_t>(2), nullptr);
    EXPECT_EQ(*values.get<int32_t>(2), 3);
    EXPECT_EQ(values.get<double>(2), nullptr) << "no conversion on read";
    EXPECT_EQ(values.get<int32_t>(-1), nullptr);
  }
  // Position 4 was never written but shows 3, because it shares the value of "i" with position 2.
  EXPECT_EQ(recipe->packToBytes(),
            concat({{3}, kUint32Big, {1}, {0, 0, 0, 3}, kDoubleMinusTwo, {0, 0, 0, 3}}));
}

// The encoded bytes and the table by name or position hold the same, newest
// values, whichever side was written last: a parsed package, a value stored
// by name or position, bytes written in place.
TEST(Recipe, EncodedValuesAndTableFollowWhicheverWasWrittenLast) {
  auto recipe = makeRecipe({"w", "b", "i", "d"}, 3, "UINT32,BOOL,INT32,DOUBLE");
  const Bytes first = concat({kUint32Big, {1}, kInt32MinusTwo, kDoubleOne});
  {
    RavixRecipe::Values values(*recipe);
    // Offsets add up the sizes before each position: UINT32 4, BOOL 1, INT32 4, so 0, 4, 5 and 9,
    // with the DOUBLE ending at 17; positions out of range give -1.
    EXPECT_EQ((std::vector<int>{0, 4, 5, 9, -1, -1}),
              (std::vector<int>{values.offsetOf(0), values.offsetOf(1), values.offsetOf(2),
                                values.offsetOf(3), values.offsetOf(4), values.offsetOf(-1)}));
    ASSERT_NE(values.encoded(), nullptr);
    // encoded() covers only the values, without the id byte, and holds zeros until a package
    // arrives.
    EXPECT_EQ(Bytes(values.encoded(), values.encoded() + 17), Bytes(17, 0))
        << "zero values before any package";
  }
  ASSERT_TRUE(parseData(*recipe, 3, first));
  {
    RavixRecipe::Values values(*recipe);
    EXPECT_EQ(Bytes(values.encoded(), values.encoded() + 17), first);
  }
  EXPECT_TRUE(holds(*recipe, "w", uint32_t{0xDEADBEEF}));
  EXPECT_TRUE(holds(*recipe, "i", int32_t{-2}));

  // Stored by position, then by name: the bytes follow.
  {
    RavixRecipe::Values values(*recipe);
    // Storing 7 at position 2 rewrites bytes 5 to 8 at once and leaves the UINT32 and BOOL bytes
    // before it as they were.
    EXPECT_TRUE(values.set(2, 7));
    const uint8_t* bytes = values.encoded();
    EXPECT_EQ(Bytes(bytes + 5, bytes + 9), (Bytes{0, 0, 0, 7}));
    EXPECT_EQ(Bytes(bytes, bytes + 5), concat({kUint32Big, {1}}));
  }
  // A write by name reaches the encoded bytes too, so packing shows the BOOL as 0.
  recipe->setValue("b", false);
  EXPECT_EQ(recipe->packToBytes(), concat({{3}, kUint32Big, {0}, {0, 0, 0, 7}, kDoubleOne}));

  // Written in place: the table follows, other values stay.
  {
    RavixRecipe::Values values(*recipe);
    // Writing into encodedForWrite() changes the encoded bytes directly; the following get<double>
    // and holds must see -2.0, so the table is read back from the bytes.
    uint8_t* bytes = values.encodedForWrite();
    ASSERT_NE(bytes, nullptr);
    EndianUtils::encode(-2.0, bytes + values.offsetOf(3));
    ASSERT_NE(values.get<double>(3), nullptr);
    EXPECT_EQ(*values.get<double>(3), -2.0);
  }
  EXPECT_TRUE(holds(*recipe, "d", -2.0));
  EXPECT_TRUE(holds(*recipe, "i", int32_t{7}));
  EXPECT_EQ(recipe->packToBytes(), concat({{3}, kUint32Big, {0}, {0, 0, 0, 7}, kDoubleMinusTwo}));

  // A new package replaces everything, also a value the table had not yet taken.
  {
    RavixRecipe::Values values(*recipe);
    // The in-place 9 is never read through the table before the package arrives, and the package's
    // -2 replaces it.
    EndianUtils::encode(int32_t{9}, values.encodedForWrite() + values.offsetOf(2));
  }
  ASSERT_TRUE(parseData(*recipe, 3, first));
  EXPECT_TRUE(holds(*recipe, "i", int32_t{-2}));
  EXPECT_EQ(recipe->packToBytes(), concat({{3}, first}));

  // No bytes for a recipe whose positions do not map one to one onto values.
  auto twice = makeRecipe({"a", "b", "a"}, 1, "INT32,BOOL,INT32");
  // With a repeated name the positions do not map one to one onto values, so both byte pointers
  // are null.
  RavixRecipe::Values values(*twice);
  EXPECT_EQ(values.encoded(), nullptr);
  EXPECT_EQ(values.encodedForWrite(), nullptr);
}

TEST(Recipe, NamesWithoutEntries) {
  // A recipe built from names alone, with no set-up answer, cannot pack and throws "bad recipe";
  // its bytes are null as well.
  RavixRecipeInternal recipe({"a", "b"});
  const auto error = caught([&] { recipe.packToBytes(); });
  EXPECT_EQ(error.first, Code::RAVIX_RECIPE_PARSER_FAIL);
  EXPECT_EQ(error.second, "ravix recipe parser fail: bad recipe");
  {
    RavixRecipe::Values values(recipe);
    EXPECT_EQ(values.encoded(), nullptr) << "no bytes while a name has no value";
  }

  // Decoding gives each missing name a BOOL entry, one byte each.
  EXPECT_EQ(caught([&] { parseData(recipe, 0, {1}); }).first, Code::RAVIX_RECIPE_PARSER_FAIL);
  ASSERT_TRUE(parseData(recipe, 0, {1, 0}));
  EXPECT_TRUE(holds(recipe, "a", true));
  EXPECT_TRUE(holds(recipe, "b", false));
  EXPECT_EQ(recipe.packToBytes(), (Bytes{0, 1, 0}));
  RavixRecipe::Values values(recipe);
  ASSERT_NE(values.encoded(), nullptr) << "every name has a value now";
  EXPECT_EQ(Bytes(values.encoded(), values.encoded() + 2), (Bytes{1, 0}));
}

}  // namespace

}  // namespace fieldbus
