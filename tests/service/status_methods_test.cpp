// "getBridgeStatus" and "getRegisterImage" through the real XML-RPC server:
// the agreed member names and types, the values behind them, and the owner
// listing matching "getOccupyRelationship".

#include <gtest/gtest.h>

#include <climits>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "service_fixture.h"
#include "stats/BridgeStats.h"

namespace fieldbus {

namespace {

using service_test::ServiceTest;
using xmlrpc_c::value;
using Members = std::map<std::string, value>;

// Checks that `v` is a struct and copies its members into a map keyed by name. Any other type
// records a non-fatal failure and gives an empty map, so the caller's count and name checks report
// it instead of the struct conversion being applied to the wrong type.
Members members(const value& v) {
  EXPECT_EQ(value::TYPE_STRUCT, v.type());
  return v.type() == value::TYPE_STRUCT ? Members(xmlrpc_c::value_struct(v)) : Members();
}

// Checks that `v` is an array and returns its elements in order; any other type records a failure
// and gives an empty vector.
std::vector<value> items(const value& v) {
  EXPECT_EQ(value::TYPE_ARRAY, v.type());
  return v.type() == value::TYPE_ARRAY ? xmlrpc_c::value_array(v).vectorValueValue() : std::vector<value>();
}

// Collects the member names into a sorted set, so comparing with an expected set ignores the order
// in which the server sent them.
std::set<std::string> names(const Members& m) {
  std::set<std::string> out;
  for (const auto& entry : m) out.insert(entry.first);
  return out;
}

// Unwrap one XML-RPC value of a known type into the plain C++ type the expectations compare
// against.
bool asBool(const value& v) { return xmlrpc_c::value_boolean(v); }
int asInt(const value& v) { return xmlrpc_c::value_int(v); }
int64_t asI8(const value& v) { return xmlrpc_c::value_i8(v); }
double asDouble(const value& v) { return xmlrpc_c::value_double(v); }

// Builds a parameter list with the values in the given order; the order is the positional order
// the server's methods read.
xmlrpc_c::paramList params(std::vector<value> list) {
  xmlrpc_c::paramList out;
  for (const value& v : list) out.add(v);
  return out;
}
// Shorthands for the string and int parameters the calls below pass.
value str(const std::string& s) { return xmlrpc_c::value_string(s); }
value num(int n) { return xmlrpc_c::value_int(n); }

// The exact members "getBridgeStatus" answers with no ranges set and no Modbus counters: 26 names.
// Tests that set ranges or turn Modbus on add "ranges" or "modbus" to a copy of it.
const std::set<std::string> kStatusMembers = {"linkUp",
                                              "linkState",
                                              "connectionState",
                                              "configState",
                                              "rangesSet",
                                              "outputPackages",
                                              "inputPackages",
                                              "linkLosses",
                                              "reconnections",
                                              "requestsRefused",
                                              "requestsRefusedForRoom",
                                              "msSinceLastOutput",
                                              "outputsReceived",
                                              "streamRateHz",
                                              "uptimeSeconds",
                                              "immediateInputPackages",
                                              "writersRestricted",
                                              "writerNetworks",
                                              "readOnlyListener",
                                              "writesRefused",
                                              "controller",
                                              "lastLinkError",
                                              "retrying",
                                              "retryInMs",
                                              "outputPackagesSkipped",
                                              "inputTimeouts"};

// Uses the base fixture unchanged, with `modbus_stats_` left null, so the answers carry no
// "modbus" member.
class StatusMethodsTest : public ServiceTest {};

TEST_F(StatusMethodsTest, BridgeStatusBeforeAnythingHappened) {
  // Parameters are not expected, and ignored when sent.
  for (const xmlrpc_c::paramList& list : {xmlrpc_c::paramList(), params({num(1), str("x")})}) {
    // Both the empty list and the list of an int and a string must give the same struct; the loop
    // runs every check below once for each.
    const Members status = members(call("getBridgeStatus", list));
    EXPECT_EQ(kStatusMembers, names(status));  // no "ranges" before they are set
    struct Typed {
      const char* name;
      value::type_t type;
    };
    // The type of each member, checked by XML-RPC type tag: counters and times are 64-bit i8, the
    // two states are plain ints.
    const Typed types[] = {{"linkUp", value::TYPE_BOOLEAN},
                           {"linkState", value::TYPE_STRING},
                           {"connectionState", value::TYPE_INT},
                           {"configState", value::TYPE_INT},
                           {"rangesSet", value::TYPE_BOOLEAN},
                           {"outputPackages", value::TYPE_I8},
                           {"inputPackages", value::TYPE_I8},
                           {"linkLosses", value::TYPE_I8},
                           {"reconnections", value::TYPE_I8},
                           {"requestsRefused", value::TYPE_I8},
                           {"requestsRefusedForRoom", value::TYPE_I8},
                           {"msSinceLastOutput", value::TYPE_I8},
                           {"outputsReceived", value::TYPE_BOOLEAN},
                           {"streamRateHz", value::TYPE_DOUBLE},
                           {"uptimeSeconds", value::TYPE_I8},
                           {"immediateInputPackages", value::TYPE_I8},
                           {"writersRestricted", value::TYPE_BOOLEAN},
                           {"writerNetworks", value::TYPE_I8},
                           {"readOnlyListener", value::TYPE_STRING},
                           {"writesRefused", value::TYPE_I8},
                           {"controller", value::TYPE_STRING},
                           {"lastLinkError", value::TYPE_STRING},
                           {"retrying", value::TYPE_BOOLEAN},
                           {"retryInMs", value::TYPE_I8},
                           {"outputPackagesSkipped", value::TYPE_I8},
                           {"inputTimeouts", value::TYPE_I8}};
    for (const Typed& t : types) {
      // ASSERT stops the test at the first missing member, so the `status.at()` calls that follow
      // never look up a name that is absent.
      ASSERT_EQ(1u, status.count(t.name)) << t.name;
      EXPECT_EQ(t.type, status.at(t.name).type()) << t.name;
    }
    EXPECT_FALSE(asBool(status.at("linkUp")));
    EXPECT_EQ("down", xmlrpc_c::value_string(status.at("linkState")).cvalue());
    EXPECT_EQ(0, asInt(status.at("connectionState")));
    EXPECT_EQ(0, asInt(status.at("configState")));
    EXPECT_FALSE(asBool(status.at("rangesSet")));
    // No attempt yet, so nothing to say about the link.
    EXPECT_EQ("", xmlrpc_c::value_string(status.at("controller")).cvalue());
    EXPECT_EQ("", xmlrpc_c::value_string(status.at("lastLinkError")).cvalue());
    EXPECT_FALSE(asBool(status.at("retrying")));
    EXPECT_EQ(0, asI8(status.at("retryInMs")));
    for (const char* count : {"outputPackages", "outputPackagesSkipped", "inputPackages",
                              "immediateInputPackages", "linkLosses", "reconnections"}) {
      EXPECT_EQ(0, asI8(status.at(count))) << count;
    }
    // -1 stands for "no output received yet", together with `outputsReceived` false and a stream
    // rate of 0.
    EXPECT_EQ(-1, asI8(status.at("msSinceLastOutput")));
    EXPECT_FALSE(asBool(status.at("outputsReceived")));
    EXPECT_EQ(0.0, asDouble(status.at("streamRateHz")));
    // Only a lower bound, since the service may have been up for any number of seconds by the time
    // of the call.
    EXPECT_LE(0, asI8(status.at("uptimeSeconds")));
    // Without an allow-list or a read-only listener: every client may write.
    EXPECT_FALSE(asBool(status.at("writersRestricted")));
    EXPECT_EQ(0, asI8(status.at("writerNetworks")));
    EXPECT_EQ("", xmlrpc_c::value_string(status.at("readOnlyListener")).cvalue());
    EXPECT_EQ(0, asI8(status.at("writesRefused")));
  }
}

TEST_F(StatusMethodsTest, BridgeStatusReportsRangesAndTheDaemonThreadsCounts) {
  // The six bounds, in order, are first and last bit, first and last int, and first and last
  // double register. The `bounds` map below expects them back under those names.
  ASSERT_TRUE(asBool(call("setExternIORange", params({num(1), num(100), num(2), num(40), num(0), num(47)}))));
  // What the daemon thread records in its cycles.
  BridgeStats& stats = bridge_stats_;
  // Link losses are counted at each change from a non-zero state to 0: 2→0 and then 2→0 again,
  // which gives 2. Reconnections are counted at a change from 0 back to non-zero after a loss: the
  // 0→1 in the middle, which gives 1. The first 1 follows no loss.
  for (int32_t state : {1, 2, 0, 0, 1, 2, 0}) stats.connectionSeen(state);
  for (int i = 0; i < 3; ++i) stats.outputReceived();
  // This call counts its own package plus the four it skipped. With the three single calls above,
  // outputPackages is 3 + 1 + 4 = 8 and outputPackagesSkipped is 4.
  stats.outputReceived(BridgeStats::Clock::now(), 4);  // caught up over four older packages
  for (int i = 0; i < 5; ++i) stats.inputSent();

  const Members status = members(call("getBridgeStatus"));
  std::set<std::string> expected = kStatusMembers;
  expected.insert("ranges");
  EXPECT_EQ(expected, names(status));
  EXPECT_TRUE(asBool(status.at("rangesSet")));
  const Members ranges = members(status.at("ranges"));
  const std::map<std::string, int> bounds = {{"bitFirst", 1}, {"bitLast", 100}, {"intFirst", 2},
                                             {"intLast", 40}, {"dblFirst", 0},  {"dblLast", 47}};
  // Exactly the six bounds, so an extra member fails here even if all six named ones match.
  ASSERT_EQ(6u, ranges.size());
  for (const auto& [name, bound] : bounds) {
    ASSERT_EQ(1u, ranges.count(name)) << name;
    EXPECT_EQ(value::TYPE_INT, ranges.at(name).type()) << name;
    EXPECT_EQ(bound, asInt(ranges.at(name))) << name;
  }
  EXPECT_EQ(8, asI8(status.at("outputPackages")));
  EXPECT_EQ(4, asI8(status.at("outputPackagesSkipped")));
  EXPECT_EQ(5, asI8(status.at("inputPackages")));
  EXPECT_EQ(2, asI8(status.at("linkLosses")));
  EXPECT_EQ(1, asI8(status.at("reconnections")));
  // The last output was recorded just before the call, so the gap is expected to be under the 5000
  // ms the client waits for an answer.
  EXPECT_LE(0, asI8(status.at("msSinceLastOutput")));
  EXPECT_GT(5000, asI8(status.at("msSinceLastOutput")));
  EXPECT_TRUE(asBool(status.at("outputsReceived")));
}

// A controller that cannot be reached: the status names it, the reason, and
// that the daemon tries again; a later failure replaces the reason.
TEST_F(StatusMethodsTest, BridgeStatusSaysWhyTheLinkIsDown) {
  ExternIOOption option;
  option.ip = "127.0.0.1";
  // `link_` was built for port 1, where nothing listens on loopback, so the attempt fails and
  // leaves its controller address and error for the status to report.
  ASSERT_FALSE(link_.connectRobot(option));  // port 1: refused
  Members status = members(call("getBridgeStatus"));
  EXPECT_EQ("127.0.0.1:1", xmlrpc_c::value_string(status.at("controller")).cvalue());
  const std::string error = xmlrpc_c::value_string(status.at("lastLinkError"));
  // `rfind` with position 0 can only match at the start, so this is a starts-with test on the
  // error text.
  EXPECT_EQ(0u, error.rfind("cannot connect to 127.0.0.1:1: ", 0)) << error;
  EXPECT_NE(std::string::npos, error.find("refused")) << error;
  EXPECT_TRUE(asBool(status.at("retrying")));
  // Right after the first failure the wait before the next attempt is at most 100 ms.
  EXPECT_GE(100, asI8(status.at("retryInMs")));  // the first back-off
  EXPECT_FALSE(asBool(status.at("linkUp")));
}

// With the Modbus server on, its counters appear as one more member; without
// it (the tests above) there is no "modbus" member.
class StatusWithModbusTest : public ServiceTest {
 protected:
  // Sets the pointer in the constructor because gtest builds the fixture before calling SetUp(),
  // and SetUp() hands `modbus_stats_` to the service only when it is non-null.
  StatusWithModbusTest() { modbus_stats_ = &modbus_; }
  ModbusStats modbus_;
};

TEST_F(StatusWithModbusTest, BridgeStatusReportsTheModbusCounters) {
  for (int i = 0; i < 7; ++i) modbus_.requestAnswered();
  // Per code: 1 once, 2 twice, 3 once, 6 three times. Code 4 is expected to be left out of the
  // "exceptions" struct entirely.
  for (uint8_t code : {1, 2, 2, 3, 6, 6, 6, 4}) modbus_.exceptionAnswered(code);  // 4 is not counted
  modbus_.connectionAccepted();
  modbus_.connectionAccepted();
  modbus_.connectionEvicted();
  modbus_.connectionMalformed();

  const Members status = members(call("getBridgeStatus"));
  std::set<std::string> expected = kStatusMembers;
  expected.insert("modbus");
  EXPECT_EQ(expected, names(status));
  const Members modbus = members(status.at("modbus"));
  const std::map<std::string, int64_t> counts = {{"requests", 7},
                                                 {"connectionsAccepted", 2},
                                                 {"connectionsEvicted", 1},
                                                 {"connectionsMalformed", 1},
                                                 {"connectionsTimedOut", 0},
                                                 {"writesRefused", 0}};
  // Six plain counters plus the nested "exceptions" struct, seven members in all.
  EXPECT_EQ(counts.size() + 1, modbus.size());
  for (const auto& [name, n] : counts) {
    ASSERT_EQ(1u, modbus.count(name)) << name;
    EXPECT_EQ(value::TYPE_I8, modbus.at(name).type()) << name;
    EXPECT_EQ(n, asI8(modbus.at(name))) << name;
  }
  const Members exceptions = members(modbus.at("exceptions"));
  const std::map<std::string, int64_t> by_code = {{"1", 1}, {"2", 2}, {"3", 1}, {"6", 3}};
  // Only the codes that were counted appear as members, so the size must be exactly four.
  ASSERT_EQ(by_code.size(), exceptions.size());
  for (const auto& [code, n] : by_code) EXPECT_EQ(n, asI8(exceptions.at(code))) << code;
}

// The bit, integer and double registers of one direction as answered.
struct Side {
  // One entry per register of that kind, from register 0 up.
  std::vector<bool> bits;
  std::vector<int> ints;
  std::vector<double> doubles;
};

// Reads one direction of "getRegisterImage". A struct without exactly the three members gives an
// empty Side, which the callers' size checks then report.
Side side(const value& v) {
  const Members m = members(v);
  EXPECT_EQ((std::set<std::string>{"bits", "ints", "doubles"}), names(m));
  Side out;
  if (m.size() != 3) return out;
  for (const value& b : items(m.at("bits"))) out.bits.push_back(asBool(b));
  for (const value& i : items(m.at("ints"))) out.ints.push_back(asInt(i));
  for (const value& d : items(m.at("doubles"))) out.doubles.push_back(asDouble(d));
  return out;
}

// With no ranges set, both directions still list all 128 bit, 48 int and 48 double registers.
TEST_F(StatusMethodsTest, RegisterImageBeforeTheRangesIsAllZeroAndUnowned) {
  const Members image = members(call("getRegisterImage"));
  EXPECT_EQ((std::set<std::string>{"input", "output", "owners"}), names(image));
  for (const char* direction : {"input", "output"}) {
    const Side s = side(image.at(direction));
    EXPECT_EQ(std::vector<bool>(128, false), s.bits) << direction;
    EXPECT_EQ(std::vector<int>(48, 0), s.ints) << direction;
    EXPECT_EQ(std::vector<double>(48, 0.0), s.doubles) << direction;
  }
  EXPECT_TRUE(items(image.at("owners")).empty());
}

TEST_F(StatusMethodsTest, RegisterImageShowsBothDirectionsAndTheOwners) {
  // Opens the full register range on each kind, so every index the writes use is inside it.
  ASSERT_TRUE(asBool(call("setExternIORange", params({num(0), num(127), num(0), num(47), num(0), num(47)}))));
  // Markup, an ampersand and both quote characters; the owner text must survive escaping and come
  // back byte for byte.
  const std::string hostile = "<img src=x onerror=alert(1)> & \"'";
  struct Write {
    std::string owner;
    int kind;
    int index;
    const char* setter;
    value v;
  };
  // Kind 0, 1 and 2 are bit, int and double, matching the setter each entry calls. The INT_MIN
  // write checks the negative extreme.
  const Write writes[] = {
      {"plc", 0, 0, "setInputBoolData", xmlrpc_c::value_boolean(true)},
      {"plc", 0, 127, "setInputBoolData", xmlrpc_c::value_boolean(true)},
      {hostile, 1, 5, "setInputIntData", num(INT_MIN)},
      {"plc", 1, 47, "setInputIntData", num(42)},
      {"hmi", 2, 0, "setInputDoubleData", xmlrpc_c::value_double(-1234.5625)},
  };
  for (const Write& w : writes) {
    // Each register is claimed by its owner before the setter writes to it, using the same owner
    // name.
    ASSERT_TRUE(asBool(call("occupyInput", params({str(w.owner), num(w.kind), num(w.index)}))));
    ASSERT_TRUE(asBool(call(w.setter, params({str(w.owner), num(w.index), w.v}))));
  }
  // Held without a value written, then released: the value stays, the owner goes.
  ASSERT_TRUE(asBool(call("occupyInput", params({str("gone"), num(1), num(6)}))));
  // The release result is not checked. What matters is that "gone" is missing from the five owners
  // counted below.
  call("releaseInput", params({str("gone"), num(1), num(6)}));

  // The robot's outputs as the daemon thread copies them into the image; any
  // non-zero bit byte counts as set.
  ExternIODataEx robot{};
  robot.bit_registers[3] = 1;
  robot.bit_registers[127] = 0x80;
  robot.int_registers[0] = INT_MAX;
  robot.int_registers[47] = -7;
  robot.double_registers[47] = 2.5;
  // The robot's registers land on the image's "output" side, which the expectations on `output`
  // check; the "input" side keeps the writes made above.
  image_.setFieldbusInputData(&robot);

  const Members image = members(call("getRegisterImage"));
  const Side input = side(image.at("input"));
  const Side output = side(image.at("output"));
  // Sizes are asserted before the indexed reads below, such as `output.ints[47]`.
  ASSERT_EQ(128u, input.bits.size());
  ASSERT_EQ(48u, input.ints.size());
  ASSERT_EQ(48u, input.doubles.size());
  ASSERT_EQ(128u, output.bits.size());
  ASSERT_EQ(48u, output.ints.size());
  ASSERT_EQ(48u, output.doubles.size());

  std::vector<bool> input_bits(128, false);
  input_bits[0] = input_bits[127] = true;
  EXPECT_EQ(input_bits, input.bits);
  std::vector<int> input_ints(48, 0);
  input_ints[5] = INT_MIN;
  input_ints[47] = 42;
  EXPECT_EQ(input_ints, input.ints);
  std::vector<double> input_doubles(48, 0.0);
  input_doubles[0] = -1234.5625;
  EXPECT_EQ(input_doubles, input.doubles);

  std::vector<bool> output_bits(128, false);
  output_bits[3] = output_bits[127] = true;
  EXPECT_EQ(output_bits, output.bits);
  // Only the output registers set above are checked; the rest come from a zero-initialised struct.
  EXPECT_EQ(INT_MAX, output.ints[0]);
  EXPECT_EQ(-7, output.ints[47]);
  EXPECT_EQ(2.5, output.doubles[47]);

  // The owners exactly as "getOccupyRelationship" lists them, hostile text
  // carried unchanged.
  const std::vector<value> owners = items(image.at("owners"));
  const std::vector<value> listing = items(call("getOccupyRelationship"));
  // Five owned registers from the five writes: two bits, two ints and one double.
  ASSERT_EQ(5u, owners.size());
  ASSERT_EQ(listing.size(), owners.size());
  // Compared position by position, so both lists must also come in the same order.
  for (size_t i = 0; i < owners.size(); ++i) {
    const Members a = members(owners[i]);
    const Members b = members(listing[i]);
    EXPECT_EQ((std::set<std::string>{"type", "index", "owner"}), names(a));
    EXPECT_EQ(asInt(b.at("type")), asInt(a.at("type"))) << i;
    EXPECT_EQ(asInt(b.at("index")), asInt(a.at("index"))) << i;
    EXPECT_EQ(xmlrpc_c::value_string(b.at("owner")).cvalue(), xmlrpc_c::value_string(a.at("owner")).cvalue());
  }
  // The third entry is int register 5 whether the owners are ordered by kind and index or by write
  // order, and its owner is the hostile text.
  EXPECT_EQ(hostile, xmlrpc_c::value_string(members(owners[2]).at("owner")).cvalue());
}

// A register the controller fills with NaN or an infinity, which XML-RPC
// cannot carry, shows in the image by name and leaves the rest readable; read
// alone, it is a fault that names it.
TEST_F(StatusMethodsTest, NonFiniteOutputsAreNamedInTheImageAndFaultAlone) {
  ASSERT_TRUE(asBool(call("setExternIORange", params({num(0), num(127), num(0), num(47), num(0), num(47)}))));
  ExternIODataEx robot{};
  robot.double_registers[0] = 1.5;
  robot.double_registers[1] = std::numeric_limits<double>::quiet_NaN();
  robot.double_registers[2] = std::numeric_limits<double>::infinity();
  robot.double_registers[3] = -std::numeric_limits<double>::infinity();
  // Doubles 0 to 3 hold a finite value, NaN, +infinity and -infinity.
  image_.setFieldbusInputData(&robot);

  const std::vector<value> doubles =
      items(members(members(call("getRegisterImage")).at("output")).at("doubles"));
  ASSERT_EQ(48u, doubles.size());
  EXPECT_EQ(1.5, asDouble(doubles[0]));
  // This local array hides the `names()` helper for the rest of the test.
  const char* names[] = {"NaN", "Infinity", "-Infinity"};
  for (int i = 1; i <= 3; ++i) {
    // Each non-finite register comes as a string naming it, while register 0 stays a double.
    ASSERT_EQ(value::TYPE_STRING, doubles[i].type()) << i;
    EXPECT_EQ(names[i - 1], xmlrpc_c::value_string(doubles[i]).cvalue());
  }
  // Passes the request straight to the service's `answer()`, without HTTP. The whole fault text is
  // then searched for the register's kind, index and value.
  const std::string fault = rpc_->answer(
      "<methodCall><methodName>getOutputDoubleData</methodName><params><param><value><int>1</int>"
      "</value></param></params></methodCall>");
  EXPECT_NE(std::string::npos, fault.find("double output register 1 holds NaN")) << fault;
}

}  // namespace

}  // namespace fieldbus
