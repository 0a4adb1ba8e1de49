// "getTrace" through the real XML-RPC server: the columns and their types,
// reading on from a sequence number, the bounds on one answer, and faults
// naming every bad register name.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "service/ExternIORpc.h"
#include "service/StatusMethods.h"
#include "service_fixture.h"
#include "wire/XmlRpcReader.h"

namespace fieldbus {

namespace {

using service_test::ServiceTest;
using xmlrpc_c::value;
using Members = std::map<std::string, value>;
using GetTrace = EXTERN_IO_RPC_METHOD::GetTrace;

std::vector<value> items(const value& v) {
  EXPECT_EQ(value::TYPE_ARRAY, v.type());
  return v.type() == value::TYPE_ARRAY ? xmlrpc_c::value_array(v).vectorValueValue() : std::vector<value>();
}

value names(const std::vector<std::string>& list) {
  std::vector<value> out;
  for (const std::string& name : list) out.push_back(xmlrpc_c::value_string(name));
  return xmlrpc_c::value_array(out);
}

xmlrpc_c::paramList params(std::vector<value> list) {
  xmlrpc_c::paramList out;
  for (const value& v : list) out.add(v);
  return out;
}

value i8(int64_t n) { return xmlrpc_c::value_i8(n); }
value num(int n) { return xmlrpc_c::value_int(n); }

std::vector<int64_t> seqOf(const Members& answer) {
  std::vector<int64_t> out;
  for (const value& v : items(answer.at("seq"))) out.push_back(xmlrpc_c::value_i8(v));
  return out;
}

class TraceMethodTest : public ServiceTest {
 protected:
  // Package n: out.bit.5 = n odd, out.int.3 = n * 10, in.int.0 = -n,
  // out.double.0 = n + 0.1 (which has no short binary form); n % 3 older
  // packages skipped before it.
  void record(int from, int to) {
    ExternIODataEx out, in;
    for (int n = from; n <= to; ++n) {
      out.bit_registers[5] = static_cast<uint8_t>(n % 2);
      out.int_registers[3] = n * 10;
      in.int_registers[0] = -n;
      out.double_registers[0] = n + 0.1;
      trace_.record(int64_t{1000000} + n, out, in, static_cast<uint64_t>(n % 3));
    }
  }

  Members trace(const xmlrpc_c::paramList& list) {
    const value answer = call("getTrace", list);
    return answer.type() == value::TYPE_STRUCT ? Members(xmlrpc_c::value_struct(answer)) : Members();
  }

  // The fault a call answers; fails the test when it succeeds.
  std::string fault(const xmlrpc_c::paramList& list) {
    xmlrpc_c::clientXmlTransport_curl transport(xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(5000));
    xmlrpc_c::client_xml client(&transport);
    xmlrpc_c::carriageParm_curl0 carriage("http://127.0.0.1:" + std::to_string(port_) + "/RPC2");
    xmlrpc_c::rpcPtr rpc("getTrace", list);
    rpc->call(&client, &carriage);
    if (rpc->isSuccessful()) {
      ADD_FAILURE() << "getTrace succeeded";
      return std::string();
    }
    EXPECT_EQ(-501, static_cast<int>(rpc->getFault().getCode()));
    return rpc->getFault().getDescription();
  }
};

TEST_F(TraceMethodTest, AnswersColumnsOfThePackagesAfterTheGivenOne) {
  Members answer = trace(params({num(0), names({"out.int.3"})}));
  EXPECT_EQ(0, xmlrpc_c::value_i8(answer.at("oldest")));
  EXPECT_EQ(0, xmlrpc_c::value_i8(answer.at("newest")));
  EXPECT_TRUE(seqOf(answer).empty());

  record(1, 5);
  answer =
      trace(params({num(2), names({"out.bit.5", "out.int.3", "in.int.0", "out.double.0", "out.int.3"})}));
  EXPECT_EQ(1, xmlrpc_c::value_i8(answer.at("oldest")));
  EXPECT_EQ(5, xmlrpc_c::value_i8(answer.at("newest")));
  EXPECT_EQ((std::vector<int64_t>{3, 4, 5}), seqOf(answer));
  std::vector<int64_t> times;
  for (const value& v : items(answer.at("timeUs"))) times.push_back(xmlrpc_c::value_i8(v));
  EXPECT_EQ((std::vector<int64_t>{1000003, 1000004, 1000005}), times);
  std::vector<int64_t> skipped;
  for (const value& v : items(answer.at("skipped"))) skipped.push_back(xmlrpc_c::value_i8(v));
  EXPECT_EQ((std::vector<int64_t>{0, 1, 2}), skipped);

  const std::vector<value> columns = items(answer.at("values"));
  ASSERT_EQ(5u, columns.size());  // a name asked twice answers twice
  for (int row = 0; row < 3; ++row) {
    const int n = 3 + row;
    EXPECT_EQ(n % 2 == 1, xmlrpc_c::value_boolean(items(columns[0])[row]).cvalue());
    EXPECT_EQ(n * 10, xmlrpc_c::value_int(items(columns[1])[row]).cvalue());
    EXPECT_EQ(-n, xmlrpc_c::value_int(items(columns[2])[row]).cvalue());
    EXPECT_EQ(n + 0.1, xmlrpc_c::value_double(items(columns[3])[row]).cvalue());  // exact
    EXPECT_EQ(n * 10, xmlrpc_c::value_int(items(columns[4])[row]).cvalue());
  }

  // From an i8 sequence number; maxPackages takes the oldest first, and 0
  // answers the bounds alone; no registers answers sequence and time only.
  EXPECT_EQ((std::vector<int64_t>{4, 5}), seqOf(trace(params({i8(3), names({"out.int.3"})}))));
  EXPECT_EQ((std::vector<int64_t>{1, 2}), seqOf(trace(params({num(0), names({"out.int.3"}), num(2)}))));
  EXPECT_EQ((std::vector<int64_t>{1}), seqOf(trace(params({i8(0), names({"out.int.3"}), i8(1)}))));
  const Members bounds = trace(params({num(0), names({"out.int.3"}), num(0)}));
  EXPECT_TRUE(seqOf(bounds).empty());
  EXPECT_EQ(5, xmlrpc_c::value_i8(bounds.at("newest")));
  const Members bare = trace(params({num(0), names({})}));
  EXPECT_EQ(5u, seqOf(bare).size());
  EXPECT_TRUE(items(bare.at("values")).empty());
}

TEST_F(TraceMethodTest, OneAnswerIsBounded) {
  record(1, 1000);
  // Values, counting sequence, time and skipped, are bounded by kMaxValues, so that
  // the largest answer (all doubles) stays within what xmlrpc-c's client
  // reads by default, 512 KiB; this client is one.
  EXPECT_EQ(1000u, seqOf(trace(params({num(0), names({"out.int.3"})}))).size());
  std::vector<std::string> many;
  for (std::size_t i = 0; i < GetTrace::kMaxRegisters; ++i)
    many.push_back("out.double." + std::to_string(i % 48));
  const Members answer = trace(params({num(0), names(many)}));
  const std::size_t rows = GetTrace::kMaxValues / (GetTrace::kMaxRegisters + 3);
  EXPECT_EQ(rows, seqOf(answer).size());
  EXPECT_EQ(1, seqOf(answer).front());
  for (const value& column : items(answer.at("values"))) EXPECT_EQ(rows, items(column).size());
}

TEST_F(TraceMethodTest, BadParametersAreFaults) {
  // Every bad name is named; control bytes and long names are quoted safely.
  const std::string text = fault(params({num(0), names({"out.int.3", "in.int.48", "up.bit.1", "a\nb"})}));
  EXPECT_NE(std::string::npos, text.find("\"in.int.48\", \"up.bit.1\", \"a\\x0Ab\"")) << text;
  EXPECT_EQ(std::string::npos, text.find("\"out.int.3\"")) << text;
  EXPECT_NE(std::string::npos, fault(params({num(0), names({std::string(500, 'x')})})).find("...\""));

  std::vector<std::string> too_many(GetTrace::kMaxRegisters + 1, "out.int.3");
  const struct {
    const char* what;
    xmlrpc_c::paramList list;
  } cases[] = {
      {"no parameters", params({})},
      {"no registers", params({num(0)})},
      {"negative after", params({num(-1), names({})})},
      {"after a string", params({xmlrpc_c::value_string("0"), names({})})},
      {"registers a string", params({num(0), xmlrpc_c::value_string("out.int.3")})},
      {"a register not a string", params({num(0), xmlrpc_c::value_array(std::vector<value>{num(3)})})},
      {"too many registers", params({num(0), names(too_many)})},
      {"negative maxPackages", params({num(0), names({}), num(-1)})},
  };
  for (const auto& c : cases) EXPECT_FALSE(fault(c.list).empty()) << c.what;
}

}  // namespace

// A multicall's calls share one request's trace values: each "getTrace"
// answers what is left of them, the last ones none.
TEST_F(TraceMethodTest, AMulticallSharesOneRequestsTraceValues) {
  record(1, 1000);
  std::vector<value> calls;
  for (int i = 0; i < 5; ++i) {
    calls.push_back(
        xmlrpc_c::value_struct(Members{{"methodName", xmlrpc_c::value_string("getTrace")},
                                       {"params", xmlrpc_c::value_array({num(0), names({"out.int.3"})})}}));
  }
  const std::vector<value> results = items(call("system.multicall", params({xmlrpc_c::value_array(calls)})));
  ASSERT_EQ(5u, results.size());
  std::vector<std::size_t> packages;
  for (const value& result : results) {
    packages.push_back(seqOf(Members(xmlrpc_c::value_struct(items(result).at(0)))).size());
  }
  // 8,000 values, 3 a package with one register (its value, number, time).
  EXPECT_EQ((std::vector<std::size_t>{1000, 1000, 666, 0, 0}), packages);
  // One call alone has them all again.
  EXPECT_EQ(1000u, seqOf(trace(params({num(0), names({"out.int.3"})}))).size());
}

// No answer passes 512 KiB, nor what the server can hold for it: the call
// that would is a fault naming the limit, the calls before it keep their
// results and no call after it runs.
TEST_F(TraceMethodTest, AnswersStayWithinTheirLimit) {
  ASSERT_TRUE(xmlrpc_c::value_boolean(
      call("setExternIORange", params({num(0), num(127), num(0), num(47), num(0), num(47)}))));
  std::string owner;
  for (int i = 0; i < 64; ++i) owner += "<x>&";  // 256 bytes, 832 escaped
  for (int kind = 0; kind < 3; ++kind) {
    for (int index = 0; index < (kind == 0 ? 128 : 48); ++index) {
      ASSERT_TRUE(image_.occupyInput(owner, static_cast<ExternIORunTime::IOType>(kind), index));
    }
  }
  std::string calls;
  for (int i = 0; i < 64; ++i) {
    calls +=
        "<value><struct><member><name>methodName</name><value>getOccupyRelationship</value></member>"
        "</struct></value>";
  }
  const std::string body =
      "<methodCall><methodName>system.multicall</methodName><params><param><value>"
      "<array><data>" +
      calls + "</data></array></value></param></params></methodCall>";
  const std::string answer = rpc_->answer(body);
  EXPECT_LE(answer.size(), ExternIORpc::kMaxAnswerBytes);
  const std::vector<value> results = items(xmlrpc_wire::readResponse(answer).value);
  ASSERT_EQ(64u, results.size());
  EXPECT_EQ(value::TYPE_ARRAY, results[0].type());
  EXPECT_EQ(224u, items(items(results[0]).at(0)).size());
  for (std::size_t i = 1; i < results.size(); ++i) {
    ASSERT_EQ(value::TYPE_STRUCT, results[i].type()) << i;
    const Members fault = xmlrpc_c::value_struct(results[i]);
    EXPECT_EQ(-509, xmlrpc_c::value_int(fault.at("faultCode")).cvalue());
    EXPECT_NE(std::string::npos,
              std::string(xmlrpc_c::value_string(fault.at("faultString"))).find("524288 bytes"))
        << i;
  }

  // Less room: what the server can hold now is named instead.
  const std::optional<std::string> small =
      rpc_->answer("<methodCall><methodName>getOccupyRelationship</methodName></methodCall>", true, 100000);
  ASSERT_TRUE(small.has_value());
  const xmlrpc_wire::MethodResponse refused = xmlrpc_wire::readResponse(*small);
  EXPECT_TRUE(refused.is_fault);
  EXPECT_NE(std::string::npos, refused.fault_string.find("100000 bytes the server can hold"))
      << refused.fault_string;
}

}  // namespace fieldbus
