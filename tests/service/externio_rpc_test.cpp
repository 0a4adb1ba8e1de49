/*
 * Exercises the XML-RPC service of the external I/O image in three ways: through the xmlrpc-c curl
 * client (callAt), through hand-built HTTP requests sent over the shared fixture's raw exchange(),
 * and by calling ExternIORpc::answer directly with a chosen peer and answer room. Each test drives
 * calls and then reads the image itself (image_, inputRegisters(), getOccupyRelationship()) to
 * check what changed. The fixture's port_, image_ and rpc_ tie the three paths to one running
 * service. The service accepts its range configuration only once, so most tests call
 * configureAll() first and then occupy registers before writing them.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <xmlrpc-c/client.hpp>
#include <xmlrpc-c/client_transport.hpp>

#include "image/ExternIORunTime.h"
#include "link/ExternIORavix.h"
#include "net/WriteGate.h"
#include "service/ExternIORpc.h"
#include "service/HttpExchange.h"
#include "service_fixture.h"
#include "wire/XmlRpcReader.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace {

using xmlrpc_c::paramList;
using xmlrpc_c::value;
using Clock = std::chrono::steady_clock;

// The fault code the service answers for a method name it does not know; several tests expect a
// fault that is not this code, meaning the method was found and its parameters or state were
// refused.
constexpr int kFaultNoSuchMethod = -506;

// Elapsed milliseconds on the monotonic clock, used only for the "[ figure ]" timings printed by
// the hostile-input tests.
double millisSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// The answer to one call: a value, or a fault with its code.
struct Outcome {
  // True when the server answered with a value; result is filled only then, and fault_code and
  // fault_text only when it is false.
  bool ok = false;
  value result;
  int fault_code = 0;
  std::string fault_text;
};

// An xmlrpc-c client with a few seconds' time-out, so a stuck server fails the
// test instead of hanging it.
Outcome callAt(unsigned short port, const std::string& method, const paramList& params) {
  // Each call builds its own transport, client and carriage, so concurrent test threads calling
  // callAt share no client state.
  xmlrpc_c::clientXmlTransport_curl transport(xmlrpc_c::clientXmlTransport_curl::constrOpt().timeout(5000));
  xmlrpc_c::client_xml client(&transport);
  xmlrpc_c::carriageParm_curl0 carriage("http://127.0.0.1:" + std::to_string(port) + "/RPC2");
  xmlrpc_c::rpcPtr rpc(method, params);
  rpc->call(&client, &carriage);
  // Exactly one side is filled: a successful call sets result, a fault sets code and description
  // and leaves result unset.
  Outcome outcome;
  outcome.ok = rpc->isSuccessful();
  if (outcome.ok) {
    outcome.result = rpc->getResult();
  } else {
    outcome.fault_code = rpc->getFault().getCode();
    outcome.fault_text = rpc->getFault().getDescription();
  }
  return outcome;
}

template <typename... Args>
paramList params(Args... args) {
  paramList list;
  (list.add(value(args)), ...);
  return list;
}

value str(const std::string& text) { return xmlrpc_c::value_string(text); }
value num(int number) { return xmlrpc_c::value_int(number); }
value dbl(double number) { return xmlrpc_c::value_double(number); }
value bit(bool flag) { return xmlrpc_c::value_boolean(flag); }

// Records a non-fatal failure carrying the fault text when the call faulted, and then yields
// false, so a fault can never pass for a true answer.
bool asBool(const Outcome& o) {
  EXPECT_TRUE(o.ok) << o.fault_text;
  return o.ok && xmlrpc_c::value_boolean(o.result);
}
int asInt(const Outcome& o) {
  EXPECT_TRUE(o.ok) << o.fault_text;
  // On a fault the result is replaced by -12345, a number no test expects, so the comparison that
  // follows also fails.
  return o.ok ? static_cast<int>(xmlrpc_c::value_int(o.result)) : -12345;
}

using service_test::RawConnection;

// Builds a raw HTTP/1.0 POST whose Content-Length is the body's byte count; a 10-byte body gives
// "Content-Length: 10". Tests use it for bodies the xmlrpc-c client cannot produce.
std::string httpPost(const std::string& path, const std::string& body) {
  return "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Inserts name and params_xml verbatim, without escaping, so tests can send exactly the XML they
// want, well formed or not; with no params_xml the body carries an empty params element.
std::string methodCall(const std::string& name, const std::string& params_xml = "") {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + name + "</methodName><params>" + params_xml +
         "</params></methodCall>";
}

// Everything before the first CRLF, e.g. "HTTP/1.1 404 Not Found"; without a CRLF find gives npos
// and the whole response comes back, so an empty response gives an empty string.
std::string statusLine(const std::string& response) { return response.substr(0, response.find("\r\n")); }

// The shared service fixture with this suite's calls through the library's
// client.
class RpcServiceTest : public service_test::ServiceTest {
 protected:
  // Calls the service the fixture started, on its port_.
  Outcome rpc(const std::string& method, const paramList& list = paramList()) {
    return callAt(port_, method, list);
  }
  // Opens every register: bits 0..127, integers 0..47 and doubles 0..47, the three pairs in that
  // order. It returns false if the image was already configured, since a range is accepted only
  // once.
  bool configureAll() {
    return asBool(rpc("setExternIORange", params(num(0), num(127), num(0), num(47), num(0), num(47))));
  }
  // The input registers as the daemon thread would send them to the robot.
  ExternIODataEx inputRegisters() {
    // A fresh record filled from the image on each call, so reading it right after a write shows
    // that write.
    ExternIODataEx record;
    image_.getFieldbusOutputData(&record);
    return record;
  }
};

// The calls run on an unconfigured image, so the test checks only that each name is found and
// answers with a value of the listed type; an occupy or range request that the image refuses still
// answers a boolean rather than a fault.
TEST_F(RpcServiceTest, TwelveMethodsAnswerUnderTheirExactNames) {
  struct Case {
    const char* name;
    paramList list;
    xmlrpc_c::value::type_t answer;
  };
  const Case cases[] = {
      {"occupyInput", params(str("A"), num(1), num(3)), value::TYPE_BOOLEAN},
      {"releaseInput", params(str("A"), num(1), num(3)), value::TYPE_INT},
      {"getOutputBoolData", params(num(0)), value::TYPE_BOOLEAN},
      {"getOutputIntData", params(num(0)), value::TYPE_INT},
      {"getOutputDoubleData", params(num(0)), value::TYPE_DOUBLE},
      {"setInputBoolData", params(str("A"), num(0), bit(true)), value::TYPE_BOOLEAN},
      {"setInputIntData", params(str("A"), num(0), num(1)), value::TYPE_BOOLEAN},
      {"setInputDoubleData", params(str("A"), num(0), dbl(1.5)), value::TYPE_BOOLEAN},
      {"isInputInUse", paramList(), value::TYPE_BOOLEAN},
      {"isConnectController", paramList(), value::TYPE_BOOLEAN},
      {"setExternIORange", params(num(0), num(-1), num(0), num(0), num(0), num(0)), value::TYPE_BOOLEAN},
      {"getOccupyRelationship", paramList(), value::TYPE_ARRAY},
  };
  // ASSERT rather than EXPECT on ok, because reading o.result.type() only makes sense for a call
  // that answered.
  for (const Case& c : cases) {
    const Outcome o = rpc(c.name, c.list);
    ASSERT_TRUE(o.ok) << c.name << ": " << o.fault_text;
    EXPECT_EQ(c.answer, o.result.type()) << c.name;
  }
}

// Capitalised, lower-cased, trailing-space and suffixed spellings must all fault with -506; the
// exact name with the same parameters succeeding afterwards proves none of them configured the
// image, since the range is accepted only once.
TEST_F(RpcServiceTest, NamesAreCaseSensitiveAndUnknownNamesTouchNothing) {
  const paramList full_range = params(num(0), num(127), num(0), num(47), num(0), num(47));
  for (const char* name :
       {"SetExternIORange", "setexterniorange", "setExternIORange ", "setExternIORangeX"}) {
    const Outcome o = rpc(name, full_range);
    EXPECT_FALSE(o.ok) << name;
    EXPECT_EQ(kFaultNoSuchMethod, o.fault_code) << name;
  }
  EXPECT_TRUE(asBool(rpc("setExternIORange", full_range))) << "an unknown name configured the image";
}

// An upper bit bound of 128 lies past the 0..127 bit registers and is refused without using up the
// one configuration; the first valid request wins, and later ones, identical or different, are
// refused.
TEST_F(RpcServiceTest, SetExternIORangeAcceptsOnce) {
  EXPECT_FALSE(asBool(rpc("setExternIORange", params(num(0), num(128), num(0), num(47), num(0), num(47)))));
  EXPECT_TRUE(asBool(rpc("setExternIORange", params(num(0), num(127), num(0), num(47), num(0), num(47)))));
  EXPECT_FALSE(asBool(rpc("setExternIORange", params(num(0), num(127), num(0), num(47), num(0), num(47)))));
  EXPECT_FALSE(asBool(rpc("setExternIORange", params(num(1), num(2), num(1), num(2), num(1), num(2)))));
}

TEST_F(RpcServiceTest, BadParametersAreFaultsThatChangeNothing) {
  // Unconfigured image: a failed range request must leave it so.
  for (const paramList& list : {params(num(0), num(127), num(0), num(47), num(0)),
                                params(num(0), num(127), num(0), num(47), num(0), str("47")),
                                params(num(0), num(127), num(0), num(47), num(0), dbl(47.0))}) {
    // A missing sixth bound, a string bound and a double bound must each be a fault, not a false
    // answer.
    EXPECT_FALSE(rpc("setExternIORange", list).ok);
  }
  EXPECT_TRUE(image_.getOccupyRelationship().empty());
  // The range is accepted only once, so this succeeding shows that none of the three faulted
  // requests configured the image.
  ASSERT_TRUE(configureAll());
  ASSERT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(1), num(5)))));

  // Parameters are all read before the image is called, whichever fails.
  const paramList bad_writes[] = {
      params(str("A"), num(5), str("42")),  // value of the wrong type
      params(str("A"), num(5)),             // value missing
      params(str("A"), str("5"), num(42)),  // index of the wrong type
      params(num(7), num(5), num(42)),      // owner of the wrong type
      params(str("A"), num(5), dbl(42.0)),  // a double is not an int
  };
  // Each bad write faults with a code other than -506: the method was found, and the parameters
  // were refused.
  for (const paramList& list : bad_writes) {
    const Outcome o = rpc("setInputIntData", list);
    EXPECT_FALSE(o.ok);
    EXPECT_NE(kFaultNoSuchMethod, o.fault_code);
  }
  // The register is still zero after the five faults, and the well-formed write below stores 42,
  // so A did hold integer register 5 all along.
  EXPECT_EQ(0, inputRegisters().int_registers[5]);
  EXPECT_TRUE(asBool(rpc("setInputIntData", params(str("A"), num(5), num(42)))));
  EXPECT_EQ(42, inputRegisters().int_registers[5]);
}

TEST_F(RpcServiceTest, IndexOutsideTheRegisterCountIsAFaultAndServingGoesOn) {
  ASSERT_TRUE(configureAll());
  struct Case {
    const char* name;
    paramList list;
  };
  // Each case is one past a register kind's top (48 for integers and doubles, 128 for bits) or
  // below zero, INT32_MIN included, so both ends of the index check are covered.
  const Case cases[] = {
      {"getOutputIntData", params(num(48))},
      {"getOutputIntData", params(num(-1))},
      {"getOutputBoolData", params(num(128))},
      {"getOutputDoubleData", params(num(48))},
      {"setInputBoolData", params(str("A"), num(128), bit(true))},
      {"setInputIntData", params(str("A"), num(48), num(1))},
      {"setInputDoubleData", params(str("A"), num(INT32_MIN), dbl(1.0))},
      {"releaseInput", params(str("A"), num(2), num(48))},
  };
  for (const Case& c : cases) {
    const Outcome o = rpc(c.name, c.list);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_NE(kFaultNoSuchMethod, o.fault_code) << c.name;
  }
  // The image's locks were released on the way out: it still reads and writes.
  EXPECT_EQ(0, asInt(rpc("getOutputIntData", params(num(47)))));
  // Index 47 is the top of the double range and is accepted, so the check is exclusive only past
  // 47.
  EXPECT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(2), num(47)))));
  EXPECT_TRUE(asBool(rpc("setInputDoubleData", params(str("A"), num(47), dbl(-2.5)))));
}

TEST_F(RpcServiceTest, OccupyWriteReadReleaseRoundTrip) {
  // Before configuration an occupy request is answered false, not with a fault.
  EXPECT_FALSE(asBool(rpc("occupyInput", params(str("A"), num(1), num(5))))) << "before configuration";
  // Bits 0..10, integers only 5..5 and doubles 0..47, so integer index 6 below is outside the
  // range although it is below 48.
  ASSERT_TRUE(asBool(rpc("setExternIORange", params(num(0), num(10), num(5), num(5), num(0), num(47)))));

  EXPECT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(1), num(5)))));
  // B is refused because A already holds integer register 5.
  EXPECT_FALSE(asBool(rpc("occupyInput", params(str("B"), num(1), num(5)))));
  EXPECT_FALSE(asBool(rpc("occupyInput", params(str("A"), num(1), num(6))))) << "outside the range";
  // Kind 0 is bits; the surplus fourth parameter is ignored, and A gets bit 3.
  EXPECT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(0), num(3), str("surplus")))));
  EXPECT_TRUE(asBool(rpc("occupyInput", params(str("B"), num(2), num(47)))));

  // INT32_MIN is stored without change, so the full int range passes through.
  EXPECT_TRUE(asBool(rpc("setInputIntData", params(str("A"), num(5), num(INT32_MIN)))));
  EXPECT_FALSE(asBool(rpc("setInputIntData", params(str("B"), num(5), num(7)))));
  // Owner names are compared exactly: "a" does not hold what "A" holds.
  EXPECT_FALSE(asBool(rpc("setInputIntData", params(str("a"), num(5), num(7)))));
  EXPECT_TRUE(asBool(rpc("setInputBoolData", params(str("A"), num(3), bit(true)))));
  EXPECT_TRUE(asBool(rpc("setInputDoubleData", params(str("B"), num(47), dbl(-2.5)))));
  // Double register 47 belongs to B, so A cannot write it.
  EXPECT_FALSE(asBool(rpc("setInputDoubleData", params(str("A"), num(47), dbl(1.0)))));
  const ExternIODataEx sent = inputRegisters();
  EXPECT_EQ(INT32_MIN, sent.int_registers[5]);
  EXPECT_EQ(1, sent.bit_registers[3]);
  EXPECT_EQ(-2.5, sent.double_registers[47]);

  // Stands in for data arriving from the robot: setFieldbusInputData fills the side that the
  // getOutput calls read.
  ExternIODataEx robot;
  robot.bit_registers[127] = 1;
  robot.int_registers[47] = -9;
  robot.double_registers[0] = 0.125;
  image_.setFieldbusInputData(&robot);
  EXPECT_TRUE(asBool(rpc("getOutputBoolData", params(num(127)))));
  EXPECT_EQ(-9, asInt(rpc("getOutputIntData", params(num(47)))));
  const Outcome d = rpc("getOutputDoubleData", params(num(0)));
  ASSERT_TRUE(d.ok);
  EXPECT_EQ(0.125, static_cast<double>(xmlrpc_c::value_double(d.result)));

  // Releasing answers 0; afterwards A can no longer write integer 5, but the stored value stays as
  // it was.
  EXPECT_EQ(0, asInt(rpc("releaseInput", params(str("A"), num(1), num(5)))));
  EXPECT_FALSE(asBool(rpc("setInputIntData", params(str("A"), num(5), num(1)))));
  EXPECT_EQ(INT32_MIN, inputRegisters().int_registers[5]) << "releasing keeps the value";
}

TEST_F(RpcServiceTest, DoubleWritesTakeEveryFiniteDoubleAndNothingElse) {
  ASSERT_TRUE(configureAll());
  ASSERT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(2), num(1)))));
  // Sends the double as raw text, because values such as nan and inf cannot be built through the
  // client's double value.
  auto write = [this](const std::string& text) {
    return exchange(httpPost("/RPC2", methodCall("setInputDoubleData",
                                                 "<param><value><string>A</string></value></param>"
                                                 "<param><value><int>1</int></value></param>"
                                                 "<param><value><double>" +
                                                     text + "</double></value></param>")));
  };
  struct Case {
    const char* text;
    bool written;
    double stored;
  };
  // The cases run in order: 2.5 is written third, and every refused text after it must leave 2.5
  // in double register 1, which is why they expect 2.5 as stored.
  const Case cases[] = {
      {"-1.7976931348623157e308", true, -1.7976931348623157e308},
      {"1.7976931348623157e308", true, 1.7976931348623157e308},
      {"2.5", true, 2.5},
      {"nan", false, 2.5},
      {"inf", false, 2.5},
      {"-inf", false, 2.5},
      {"1e309", false, 2.5},
  };
  for (const Case& c : cases) {
    const std::string response = write(c.text);
    // A boolean 1 in the raw response means the write was accepted; a refused text must answer
    // with a fault instead, and not false.
    EXPECT_EQ(c.written, response.find("<boolean>1</boolean>") != std::string::npos) << c.text << response;
    EXPECT_EQ(!c.written, response.find("<fault>") != std::string::npos) << c.text;
    EXPECT_EQ(c.stored, inputRegisters().double_registers[1]) << c.text;
  }
}

// releaseInput answers 0 whether the image is unconfigured, the kind is unknown (7) or the
// register is not held.
TEST_F(RpcServiceTest, ReleaseInputAlwaysAnswersZero) {
  EXPECT_EQ(0, asInt(rpc("releaseInput", params(str("A"), num(1), num(5))))) << "before configuration";
  ASSERT_TRUE(configureAll());
  EXPECT_EQ(0, asInt(rpc("releaseInput", params(str("A"), num(7), num(5))))) << "kind 7";
  EXPECT_EQ(0, asInt(rpc("releaseInput", params(str("A"), num(1), num(5))))) << "free register";
}

// Occupied in the order A bit 5, B integer 2, A bit 3, C double 0, but listed as (0,3,A), (0,5,A),
// (1,2,B), (2,0,C): sorted by kind and then index, not by when the register was taken.
TEST_F(RpcServiceTest, OccupyRelationshipListsStructsInImageOrder) {
  const Outcome before = rpc("getOccupyRelationship");
  ASSERT_TRUE(before.ok);
  EXPECT_EQ(0u, xmlrpc_c::value_array(before.result).size());

  ASSERT_TRUE(configureAll());
  ASSERT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(0), num(5)))));
  ASSERT_TRUE(asBool(rpc("occupyInput", params(str("B"), num(1), num(2)))));
  ASSERT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(0), num(3)))));
  ASSERT_TRUE(asBool(rpc("occupyInput", params(str("C"), num(2), num(0)))));

  auto listing = [this] {
    std::vector<std::tuple<int, int, std::string>> entries;
    // A surplus parameter is tolerated by getOccupyRelationship.
    const Outcome o = rpc("getOccupyRelationship", params(str("ignored")));
    EXPECT_TRUE(o.ok) << o.fault_text;
    if (!o.ok) return entries;
    for (const value& element : xmlrpc_c::value_array(o.result).vectorValueValue()) {
      const std::map<std::string, value> entry = xmlrpc_c::value_struct(element);
      // Each entry is a struct with exactly three members, type, index and owner; entry.at throws
      // if one is absent.
      EXPECT_EQ(3u, entry.size());
      entries.emplace_back(xmlrpc_c::value_int(entry.at("type")), xmlrpc_c::value_int(entry.at("index")),
                           xmlrpc_c::value_string(entry.at("owner")));
    }
    return entries;
  };
  using Entry = std::tuple<int, int, std::string>;
  EXPECT_EQ((std::vector<Entry>{{0, 3, "A"}, {0, 5, "A"}, {1, 2, "B"}, {2, 0, "C"}}), listing());
  // Releasing A's bit 5 removes only that entry; the others keep their order.
  ASSERT_EQ(0, asInt(rpc("releaseInput", params(str("A"), num(0), num(5)))));
  EXPECT_EQ((std::vector<Entry>{{0, 3, "A"}, {1, 2, "B"}, {2, 0, "C"}}), listing());
}

TEST_F(RpcServiceTest, FreshRobotLinkIsNeitherConnectedNorFailed) {
  // A robot link that never connected reports neither a connection nor registers in use; the
  // surplus parameter is ignored.
  EXPECT_FALSE(asBool(rpc("isConnectController", params(num(1)))));
  EXPECT_FALSE(asBool(rpc("isInputInUse")));
}

TEST_F(RpcServiceTest, ConcurrentClientsEachKeepTheirOwnRegisters) {
  ASSERT_TRUE(configureAll());
  constexpr int kClients = 4;
  constexpr int kRegistersEach = 6;
  // Each client c races for double register 0 and then takes and writes integer registers c*6 to
  // c*6+5 with 1000+r; client 2, for example, writes 1012..1017 into registers 12..17.
  std::vector<std::thread> clients;
  // One slot per thread, so the threads write distinct elements without a lock; they are read only
  // after every join.
  std::vector<int> failures(kClients, 0);
  std::vector<int> contested_wins(kClients, 0);
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([this, c, &failures, &contested_wins] {
      const std::string owner = "client" + std::to_string(c);
      // All clients race for double register 0; exactly one may hold it.
      const Outcome contested = callAt(port_, "occupyInput", params(str(owner), num(2), num(0)));
      contested_wins[c] = contested.ok && xmlrpc_c::value_boolean(contested.result) ? 1 : 0;
      for (int r = c * kRegistersEach; r < (c + 1) * kRegistersEach; ++r) {
        const Outcome held = callAt(port_, "occupyInput", params(str(owner), num(1), num(r)));
        const Outcome written = callAt(port_, "setInputIntData", params(str(owner), num(r), num(1000 + r)));
        if (!held.ok || !xmlrpc_c::value_boolean(held.result) || !written.ok ||
            !xmlrpc_c::value_boolean(written.result)) {
          ++failures[c];
        }
      }
    });
  }
  // Joining before reading failures and contested_wins makes every thread's writes visible here.
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(std::vector<int>(kClients, 0), failures);
  int winners = 0;
  for (int wins : contested_wins) winners += wins;
  // Exactly one of the four occupy requests for double register 0 may win.
  EXPECT_EQ(1, winners);

  const ExternIODataEx sent = inputRegisters();
  const std::vector<ExternIORunTime::OccupyRela> listing = image_.getOccupyRelationship();
  // 24 integer entries plus the one contested double register.
  ASSERT_EQ(static_cast<size_t>(kClients * kRegistersEach + 1), listing.size());
  // The listing is sorted by kind, and integers (kind 1) come before doubles (kind 2), so its
  // first 24 entries are integer registers 0..23 in order, and r/6 names the client that took
  // each.
  for (int r = 0; r < kClients * kRegistersEach; ++r) {
    EXPECT_EQ(1000 + r, sent.int_registers[r]);
    EXPECT_EQ("client" + std::to_string(r / kRegistersEach), listing[r].owner);
  }
}

TEST_F(RpcServiceTest, RequestsWithADocumentTypeAreRefusedBeforeParsing) {
  // Seven levels of ten-fold entity nesting: ten million copies if expanded.
  std::string entities = "<!DOCTYPE m [<!ENTITY a0 \"xxxxxxxxxx\">";
  // Level n holds ten references to level n-1, so a7 would expand to 10^7 copies of the
  // ten-character a0 if a parser expanded it.
  for (int level = 1; level <= 7; ++level) {
    entities += "<!ENTITY a" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) entities += "&a" + std::to_string(level - 1) + ";";
    entities += "\">";
  }
  entities += "]>";
  const std::string expansion = "<?xml version=\"1.0\"?>" + entities +
                                "<methodCall><methodName>occupyInput</methodName><params>"
                                "<param><value><string>&a7;</string></value></param>"
                                "<param><value><int>1</int></value></param>"
                                "<param><value><int>1</int></value></param></params></methodCall>";
  const std::string plain = methodCall("isConnectController");
  // Interleaving a zero byte after each ASCII character gives UTF-16LE text; this body also
  // carries an empty document type declaration.
  std::string utf16;
  for (char c : "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?><!DOCTYPE m []>" + methodCall("isInputInUse")) {
    utf16 += c;
    utf16 += '\0';
  }
  struct Case {
    const char* what;
    std::string body;
  };
  // Each body carries a declaration in some form: nested entities, a bare DOCTYPE, a lower-case
  // keyword, an ENTITY outside any DOCTYPE, or a UTF-16 encoding that hides the keyword from a
  // byte search.
  const Case cases[] = {
      {"nested entities", expansion},
      {"empty declaration", "<?xml version=\"1.0\"?><!DOCTYPE methodCall>" + plain},
      {"lower-case keyword", "<?xml version=\"1.0\"?><!doctype methodCall>" + plain},
      {"entity without doctype", "<?xml version=\"1.0\"?><!ENTITY x \"y\">" + plain},
      {"UTF-16 body", utf16},
  };
  for (const Case& c : cases) {
    const auto start = Clock::now();
    const std::string response = exchange(httpPost("/RPC2", c.body));
    std::printf("[ figure ] refused request (%s, %zu bytes) answered in %.2f ms\n", c.what, c.body.size(),
                millisSince(start));
    EXPECT_FALSE(response.empty()) << c.what;
    // A fault and no boolean in the answer mean the method was never run.
    EXPECT_NE(std::string::npos, response.find("<fault>")) << c.what << ": " << response;
    EXPECT_EQ(std::string::npos, response.find("<boolean>")) << c.what << " was executed";
  }
  // The nested-entity body was an occupyInput request; no owner shows that it was never executed.
  EXPECT_TRUE(image_.getOccupyRelationship().empty());
  // Comments are not declarations: such a request is served.
  const std::string with_comment = exchange(httpPost(
      "/RPC2", "<!-- note --><methodCall><methodName>isConnectController</methodName></methodCall>"));
  // An XML comment ahead of the root is not refused, and the service still answers afterwards.
  EXPECT_NE(std::string::npos, with_comment.find("<boolean>0</boolean>")) << with_comment;
  EXPECT_FALSE(asBool(rpc("isConnectController")));
}

TEST_F(RpcServiceTest, OnlyTheRpcPathIsServedAndBodiesAreBounded) {
  // Beside /RPC2 only the status page's own paths are served (tested with the page).
  EXPECT_NE(std::string::npos, statusLine(exchange("GET /index.html HTTP/1.0\r\n\r\n")).find(" 404"));
  EXPECT_NE(std::string::npos, statusLine(exchange("GET /etc/passwd HTTP/1.0\r\n\r\n")).find(" 404"));
  EXPECT_NE(std::string::npos,
            statusLine(exchange(httpPost("/other", methodCall("isInputInUse")))).find(" 404"));

  // A body above the library's XML size limit is refused from its declared length.
  const std::string oversized =
      "POST /RPC2 HTTP/1.0\r\nContent-Type: text/xml\r\nContent-Length: 100000000\r\n\r\n";
  const std::string status = statusLine(exchange(oversized));
  EXPECT_TRUE(status.find(" 200") == std::string::npos && !status.empty()) << status;
  // The service still answers ordinary calls after the refusal.
  EXPECT_FALSE(asBool(rpc("isInputInUse")));
}

// The HTTP library keeps a copy of every query string; the service frees it,
// so requests carrying one are answered as without it and, under the leak
// checker of the sanitizer build, leave nothing behind.
TEST_F(RpcServiceTest, RequestsWithAQueryStringAreServedAndLeaveNothingBehind) {
  // A 2001-character query string, long enough that a copy left unfreed would show under the leak
  // checker.
  const std::string query = "?" + std::string(2000, 'q');
  EXPECT_NE(std::string::npos,
            exchange(httpPost("/RPC2" + query, methodCall("isInputInUse"))).find("<boolean>0</boolean>"));
  // The root path with a query is answered 200 and an unknown path with a query 404, the same as
  // without the query.
  EXPECT_NE(std::string::npos, statusLine(exchange("GET /" + query + " HTTP/1.0\r\n\r\n")).find(" 200"));
  EXPECT_NE(std::string::npos,
            statusLine(exchange("GET /nothing" + query + " HTTP/1.0\r\n\r\n")).find(" 404"));
}

TEST_F(RpcServiceTest, IdleConnectionsDoNotLockClientsOut) {
  std::vector<std::unique_ptr<RawConnection>> idle;
  // Twenty connections are opened and left idle; five of them then send headers promising 500
  // bytes and only five bytes of body.
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(idle.back()->connected());
  }
  // Half a request on a few of them: a slow or stalled sender.
  for (int i = 0; i < 5; ++i) idle[i]->send("POST /RPC2 HTTP/1.1\r\nContent-Length: 500\r\n\r\n<?xml");
  const auto start = Clock::now();
  // A normal call must still be answered while those connections stay open; the printed time is
  // the figure of how long it took.
  EXPECT_FALSE(asBool(rpc("isConnectController")));
  std::printf("[ figure ] call with 20 idle connections open answered in %.2f ms\n", millisSince(start));
}

TEST_F(RpcServiceTest, ClientsDroppingMidExchangeDoNotStopTheServer) {
  struct sigaction current;
  // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process; the
  // test expects it ignored.
  ASSERT_EQ(0, sigaction(SIGPIPE, nullptr, &current));
  EXPECT_EQ(SIG_IGN, current.sa_handler);
  ASSERT_TRUE(configureAll());
  // Twenty owners with names of about 102 bytes make the getOccupyRelationship answer large, so
  // the server is still writing it when the client goes away.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(
        asBool(rpc("occupyInput", params(str(std::string(100, 'o') + std::to_string(i)), num(0), num(i)))));
  }
  const std::string listing = httpPost("/RPC2", methodCall("getOccupyRelationship"));
  for (int i = 0; i < 10; ++i) {
    RawConnection mid_request(port_);
    ASSERT_TRUE(mid_request.connected());
    // First the client drops with half a request sent, then after sending a full request but
    // before reading the answer, ten times each.
    mid_request.send(listing.substr(0, listing.size() / 2));
    mid_request.abort();
    RawConnection mid_response(port_);
    ASSERT_TRUE(mid_response.connected());
    mid_response.send(listing);
    mid_response.abort();
  }
  // The server still answers, and all twenty registers are still held.
  EXPECT_EQ(20u, xmlrpc_c::value_array(rpc("getOccupyRelationship").result).size());
}

TEST_F(RpcServiceTest, FaultsSayWhatWasWrongWithDocumentedCodes) {
  ASSERT_TRUE(configureAll());
  struct Case {
    const char* name;
    paramList list;
    int code;
    const char* text;
  };
  // -500 is an index outside the register count, -501 a parameter of the wrong type or a missing
  // one, and -506 an unknown name; only the start of each fault text is compared.
  const Case cases[] = {
      {"getOutputIntData", params(num(48)), -500, "integer register index 48 is outside 0..47"},
      {"setInputBoolData", params(str("A"), num(128), bit(true)), -500,
       "bit register index 128 is outside 0..127"},
      {"releaseInput", params(str("A"), num(2), num(-1)), -500, "double register index -1 is outside 0..47"},
      {"setInputIntData", params(str("A"), num(5), str("42")), -501, "parameter 2 must be an int"},
      {"setExternIORange", params(num(0), num(1), num(0), num(1), num(0)), -501,
       "parameter 5 (an int) is missing"},
      {"setInputDoubleData", params(str("A"), num(0), num(1)), -501, "parameter 2 must be a double"},
      {"occupyInput", params(num(1), num(1), num(1)), -501, "parameter 0 must be a string"},
      {"noSuchMethod", params(), kFaultNoSuchMethod, "no method"},
  };
  // refusedRequests counts each refused request; it is read before so the check below does not
  // depend on earlier tests.
  const uint64_t refused_before = rpc_->refusedRequests();
  for (const Case& c : cases) {
    const Outcome o = rpc(c.name, c.list);
    EXPECT_FALSE(o.ok) << c.name;
    EXPECT_EQ(c.code, o.fault_code) << c.name;
    EXPECT_EQ(c.text, o.fault_text.substr(0, std::string(c.text).size())) << c.name << ": " << o.fault_text;
  }
  // Bodies refused before any method runs.
  const std::pair<std::string, int> bodies[] = {
      {methodCall("getOutputIntData", "<param><value><i8>x</i8></value></param>"), -503},
      {"<!DOCTYPE m>" + methodCall("isInputInUse"), -507},
      {"<methodCall>" + std::string(10000, '<'), -503},
  };
  for (const auto& [body, code] : bodies) {
    const std::string response = exchange(httpPost("/RPC2", body));
    // The code is matched as raw XML text, since these bodies are sent outside the client.
    EXPECT_NE(std::string::npos, response.find("<value><i4>" + std::to_string(code) + "</i4>")) << response;
  }
  // Each of the eight calls and three bodies is counted exactly once.
  EXPECT_EQ(refused_before + std::size(cases) + std::size(bodies), rpc_->refusedRequests());
  EXPECT_EQ(refused_before + std::size(cases) + std::size(bodies), rpc_->refusedRequests());
}

TEST_F(RpcServiceTest, OwnerNamesAreCappedAndKeptExactly) {
  ASSERT_TRUE(configureAll());
  // kMaxOwnerBytes bytes is the longest name accepted; one byte more is a -501 fault.
  const std::string longest(ExternIORunTime::kMaxOwnerBytes, 'o');
  // Tab, carriage return, line feed, the three markup characters and two bytes above 0x7F, sent
  // through exactString.
  const std::string exact = "tab\t cr\r lf\n <&> \xc3\xa9";
  EXPECT_TRUE(asBool(rpc("occupyInput", params(str(longest), num(1), num(1)))));
  EXPECT_TRUE(asBool(rpc("occupyInput", params(xmlrpc_wire::exactString(exact), num(1), num(2)))));
  const Outcome too_long = rpc("occupyInput", params(str(longest + "o"), num(1), num(3)));
  EXPECT_FALSE(too_long.ok);
  EXPECT_EQ(-501, too_long.fault_code) << too_long.fault_text;
  // The empty name is refused by every method that takes an owner, with a
  // fault that says so, and nothing changes.
  for (const auto& [method, call_params] : std::vector<std::pair<std::string, xmlrpc_c::paramList>>{
           {"occupyInput", params(str(""), num(1), num(3))},
           {"setInputIntData", params(str(""), num(3), num(7))},
           {"setInputBoolData", params(str(""), num(0), bit(true))},
           {"setInputDoubleData", params(str(""), num(0), dbl(1.5))},
           {"releaseInput", params(str(""), num(1), num(1))}}) {
    const Outcome empty = rpc(method, call_params);
    EXPECT_FALSE(empty.ok) << method;
    EXPECT_EQ(-501, empty.fault_code) << method;
    EXPECT_EQ("parameter 0 (owner name) is empty; name the client that holds the registers", empty.fault_text)
        << method;
  }
  // Both names are kept byte for byte and listed in bit-index order, register 1 before register 2.
  const std::vector<ExternIORunTime::OccupyRela> listing = image_.getOccupyRelationship();
  ASSERT_EQ(2u, listing.size());
  EXPECT_EQ(longest, listing[0].owner);
  EXPECT_EQ(exact, listing[1].owner);
  // The answer carries the name as it is, carriage return included.
  const std::string raw = exchange(httpPost("/RPC2", methodCall("getOccupyRelationship")));
  // In the raw answer the carriage return appears as &#13; and the markup characters as entities,
  // while the tab and line feed stay literal.
  EXPECT_NE(std::string::npos, raw.find("tab\t cr&#13; lf\n &lt;&amp;&gt; \xc3\xa9")) << raw;
  // So does the register image: one form in every answer, the one that
  // releases the register.
  const std::string image = exchange(httpPost("/RPC2", methodCall("getRegisterImage")));
  EXPECT_NE(std::string::npos, image.find("tab\t cr&#13; lf\n &lt;&amp;&gt; \xc3\xa9")) << image;
  // Releasing with the same exact name frees register 2, so the name read back is one that
  // releases.
  rpc("releaseInput", params(xmlrpc_wire::exactString(exact), num(1), num(2)));
  EXPECT_EQ(1u, image_.getOccupyRelationship().size());
}

// The names the Modbus server and the EtherNet/IP adapter hold registers
// under are refused in every call that takes an owner, alone or in a
// multicall, and nothing changes; a register they hold stays theirs.
TEST_F(RpcServiceTest, TheProtocolsOwnerNamesAreReserved) {
  ASSERT_TRUE(configureAll());
  // Occupied directly on the image, bypassing the RPC owner checks, to stand for a register held
  // by the Modbus side.
  ASSERT_TRUE(image_.occupyInput("modbus", ExternIORunTime::Integer, 7));
  // Both reserved names fail every owner-taking method with -507 and a text saying the name is
  // reserved.
  for (const char* owner : {"modbus", "enip"}) {
    const struct {
      const char* method;
      paramList list;
    } cases[] = {
        {"occupyInput", params(str(owner), num(1), num(3))},
        {"releaseInput", params(str(owner), num(1), num(7))},
        {"setInputIntData", params(str(owner), num(7), num(-666))},
        {"setInputBoolData", params(str(owner), num(0), bit(true))},
        {"setInputDoubleData", params(str(owner), num(0), dbl(1.5))},
    };
    for (const auto& c : cases) {
      const Outcome o = rpc(c.method, c.list);
      EXPECT_FALSE(o.ok) << owner << " " << c.method;
      EXPECT_EQ(-507, o.fault_code) << owner << " " << c.method;
      EXPECT_NE(std::string::npos, o.fault_text.find("is reserved")) << o.fault_text;
    }
  }
  // Only the register taken directly on the image is held; the refused calls changed nothing.
  const std::vector<ExternIORunTime::OccupyRela> listing = image_.getOccupyRelationship();
  ASSERT_EQ(1u, listing.size());
  EXPECT_EQ("modbus", listing[0].owner);
  // Other names, those differing only in case included, are ordinary owners.
  EXPECT_TRUE(asBool(rpc("occupyInput", params(str("Modbus"), num(1), num(3)))));
}

TEST_F(RpcServiceTest, MulticallAndListMethods) {
  ASSERT_TRUE(configureAll());
  auto entry = [](const std::string& name, std::vector<value> call_params) {
    const std::map<std::string, value> members{{"methodName", str(name)},
                                               {"params", xmlrpc_c::value_array(call_params)}};
    return value(xmlrpc_c::value_struct(members));
  };
  // Five calls: an occupy and a write that succeed, a read past integer 47 (-500), a nested
  // system.multicall (-507) and an entry that is not a struct (-501).
  const std::vector<value> calls{
      entry("occupyInput", {str("A"), num(1), num(4)}),
      entry("setInputIntData", {str("A"), num(4), num(99)}),
      entry("getOutputIntData", {num(48)}),
      entry("system.multicall", {xmlrpc_c::value_array(std::vector<value>())}),
      str("not a struct"),
  };
  const std::string body = xmlrpc_wire::writeCall("system.multicall", params(xmlrpc_c::value_array(calls)));
  const std::string raw = exchange(httpPost("/RPC2", body));
  // The answer is parsed from "<?xml" on, which skips the HTTP headers; a successful call's result
  // is a one-element array and a failed one is a struct with faultCode.
  const xmlrpc_wire::MethodResponse response = xmlrpc_wire::readResponse(raw.substr(raw.find("<?xml")));
  ASSERT_FALSE(response.is_fault) << response.fault_string;
  const std::vector<value> results = xmlrpc_c::value_array(response.value).vectorValueValue();
  ASSERT_EQ(calls.size(), results.size());
  EXPECT_TRUE(
      static_cast<bool>(xmlrpc_c::value_boolean(xmlrpc_c::value_array(results[0]).vectorValueValue()[0])));
  EXPECT_TRUE(
      static_cast<bool>(xmlrpc_c::value_boolean(xmlrpc_c::value_array(results[1]).vectorValueValue()[0])));
  EXPECT_EQ(99, inputRegisters().int_registers[4]);
  for (size_t i : {2, 3, 4}) {
    ASSERT_EQ(value::TYPE_STRUCT, results[i].type()) << i;
    const std::map<std::string, value> fault = xmlrpc_c::value_struct(results[i]);
    EXPECT_EQ(i == 2   ? -500
              : i == 3 ? -507
                       : -501,
              static_cast<int>(xmlrpc_c::value_int(fault.at("faultCode"))));
  }

  // One call more than kMaxMulticallCalls refuses the whole multicall with -509 instead of running
  // any of it.
  const std::vector<value> too_many(ExternIORpc::kMaxMulticallCalls + 1, entry("isInputInUse", {}));
  const Outcome over = rpc("system.multicall", params(xmlrpc_c::value_array(too_many)));
  EXPECT_EQ(-509, over.fault_code);

  const Outcome listed = rpc("system.listMethods");
  ASSERT_TRUE(listed.ok);
  std::vector<std::string> names;
  for (const value& name : xmlrpc_c::value_array(listed.result).vectorValueValue()) {
    names.push_back(xmlrpc_c::value_string(name));
  }
  // Seventeen names are listed: the twelve methods, getRegisterImage and system methods such as
  // system.multicall.
  EXPECT_EQ(17u, names.size());
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "getOccupyRelationship"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "getRegisterImage"));
  EXPECT_NE(names.end(), std::find(names.begin(), names.end(), "system.multicall"));
}

// Whatever room is left for its answer, a changing call is either applied
// and answered with its result, or not run and answered with the fault for
// want of room (-509), alone or in a multicall; never applied and then
// answered with a fault. A multicall keeps room for a fault per call it
// carries, not per call it might carry.
TEST_F(RpcServiceTest, AWriteIsRunOnlyWhenItsAnswerHasRoom) {
  ASSERT_TRUE(configureAll());
  ASSERT_TRUE(asBool(rpc("occupyInput", params(str("A"), num(1), num(4)))));
  auto entry = [](const std::string& name, std::vector<value> call_params) {
    const std::map<std::string, value> members{{"methodName", str(name)},
                                               {"params", xmlrpc_c::value_array(call_params)}};
    return value(xmlrpc_c::value_struct(members));
  };
  // The single call carries the placeholder VALUE and the multicall the number 777; each trial
  // replaces it with its own value.
  const std::string single =
      methodCall("setInputIntData",
                 "<param><value><string>A</string></value></param><param><value><int>4</int></value></param>"
                 "<param><value><int>VALUE</int></value></param>");
  const std::string multi = xmlrpc_wire::writeCall(
      "system.multicall", params(xmlrpc_c::value_array(
                              std::vector<value>{entry("setInputIntData", {str("A"), num(4), num(777)})})));
  const uint64_t room_before = rpc_->refusedForRoom();
  const uint64_t form_before = rpc_->refusedRequests();
  int value_now = 0;
  for (const bool in_multicall : {false, true}) {
    for (const std::size_t room : {0, 200, 400, 700, 1500, 2500, 40000}) {
      SCOPED_TRACE(std::to_string(room) + (in_multicall ? " multicall" : " single"));
      // Each trial writes a new value (1, 2, 3 ...), so whether integer register 4 now equals
      // value_now shows whether that trial's write was run.
      ++value_now;
      std::string body = in_multicall ? multi : single;
      const std::string text = std::to_string(value_now);
      // Five characters replace VALUE and three replace 777, matching the placeholder's length.
      body.replace(body.find(in_multicall ? "777" : "VALUE"), in_multicall ? 3 : 5, text);
      bool changed = false;
      // Called directly, so the answer room can be set; rooms run from 0 to 40000 bytes, and
      // changed is expected set on every trial, run or not.
      const std::optional<std::string> answer =
          rpc_->answer(body, true, room, http_exchange::Peer{}, &changed);
      ASSERT_TRUE(answer.has_value());
      EXPECT_TRUE(changed);
      const xmlrpc_wire::MethodResponse response = xmlrpc_wire::readResponse(*answer);
      bool answered_ok = false;
      int fault = 0;
      if (response.is_fault) {
        fault = response.fault_code;
      } else if (!in_multicall) {
        answered_ok = true;
      } else {
        const value first = xmlrpc_c::value_array(response.value).vectorValueValue().at(0);
        if (first.type() == value::TYPE_ARRAY) {
          answered_ok = true;
        } else {
          fault = xmlrpc_c::value_int(xmlrpc_c::value_struct(first).cvalue().at("faultCode"));
        }
      }
      const bool applied = inputRegisters().int_registers[4] == value_now;
      // The invariant: answered successfully exactly when the write was applied, and otherwise the
      // fault is -509, never a fault after a write.
      EXPECT_EQ(answered_ok, applied) << *answer;
      if (!answered_ok) {
        EXPECT_EQ(-509, fault) << *answer;
      }
      // A write's answer is a few hundred bytes: it is run with that much.
      if (room >= 1500) {
        EXPECT_TRUE(answered_ok) << *answer;
      }
    }
  }
  // Some small room must have refused a write, while refusedRequests stays unchanged because a
  // room refusal is counted apart.
  EXPECT_GT(rpc_->refusedForRoom(), room_before);
  EXPECT_EQ(form_before, rpc_->refusedRequests()) << "refusals for room are not refusals for form";
}

// Who may write is decided before anything runs: with an allow-list, a
// changing call (alone or in a multicall) from an address not on it, from an
// unknown address, or through the read-only listener is a fault (-507) that
// says why; reading calls and unknown names are answered as ever.
TEST(RpcWriters, ChangingCallsOnlyFromWritersAndNeverThroughTheReadOnlyListener) {
  // A standalone image and service that is never served over HTTP; answer() is given peers
  // directly, and the allow-list holds only 10.0.0.1.
  ExternIORunTime image;
  ExternIORpc rpc(&image, nullptr, "127.0.0.1", 0);
  net::AddressList writers;
  net::Network network;
  ASSERT_EQ("", net::parseNetwork("10.0.0.1", &network));
  writers.add(network);
  WriteGate gate(writers);
  rpc.setWriteGate(&gate);
  ASSERT_TRUE(rpc.init());

  // Builds a known peer 10.0.0.last whose read_only flag marks the read-only listener; observer is
  // the writer's own address seen through that listener.
  const auto from = [](uint8_t last, bool read_only) {
    const uint8_t v4[4] = {10, 0, 0, last};
    http_exchange::Peer peer;
    peer.address = net::fromIpv4(v4);
    peer.known = true;
    peer.read_only = read_only;
    return peer;
  };
  const http_exchange::Peer writer = from(1, false);
  const http_exchange::Peer other = from(2, false);
  const http_exchange::Peer observer = from(1, true);
  // A default-constructed peer has no known address.
  const http_exchange::Peer unknown;
  const auto value = [](const std::string& type, const std::string& text) {
    return "<value><" + type + ">" + text + "</" + type + "></value>";
  };
  std::string ranges;
  for (const char* bound : {"0", "127", "0", "47", "0", "47"})
    ranges += "<param>" + value("int", bound) + "</param>";
  const std::string set_ranges = methodCall("setExternIORange", ranges);
  const std::string occupy =
      methodCall("occupyInput", "<param>" + value("string", "plc") + "</param><param>" + value("int", "1") +
                                    "</param><param>" + value("int", "5") + "</param>");
  // Each entry names a method; only occupyInput gets parameters (plc, bit-register kind 1, index
  // 5).
  const auto multicall = [&](const std::vector<std::string>& names) {
    std::string calls;
    for (const std::string& name : names) {
      calls += "<value><struct><member><name>methodName</name>" + value("string", name) +
               "</member><member><name>params</name><value><array><data>" +
               (name == "occupyInput" ? value("string", "plc") + value("int", "1") + value("int", "5") : "") +
               "</data></array></value></member></struct></value>";
    }
    return methodCall("system.multicall",
                      "<param><value><array><data>" + calls + "</data></array></value></param>");
  };
  struct Case {
    const char* what;
    const http_exchange::Peer& peer;
    std::string body;
    std::string fault;  // a part of the fault text; empty for an answer
  };
  // Order matters: the writer's range request must succeed before the writer's occupy, and the
  // refusals before it must not configure the image.
  const Case cases[] = {
      {"ranges from another address", other, set_ranges,
       "this address (10.0.0.2) may not write: setExternIORange"},
      {"ranges from an unknown address", unknown, set_ranges, "this address (unknown) may not write"},
      {"ranges through the read-only listener", observer, set_ranges, "this listener is read-only"},
      {"a read from another address", other, methodCall("getOccupyRelationship"), ""},
      {"a multicall with a write", other, multicall({"getOccupyRelationship", "occupyInput"}),
       "system.multicall with occupyInput"},
      {"a multicall of reads", observer, multicall({"getOccupyRelationship", "system.listMethods"}), ""},
      {"ranges from the writer", writer, set_ranges, ""},
      {"occupy through the read-only listener", observer, occupy, "read-only"},
      {"occupy from the writer", writer, occupy, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // kMaxAnswerBytes gives the largest answer room, so room never decides these cases.
    const std::optional<std::string> answer = rpc.answer(c.body, true, ExternIORpc::kMaxAnswerBytes, c.peer);
    ASSERT_TRUE(answer.has_value());
    if (c.fault.empty()) {
      EXPECT_EQ(answer->find("<fault>"), std::string::npos) << *answer;
    } else {
      EXPECT_NE(answer->find("<i4>-507</i4>"), std::string::npos) << *answer;
      EXPECT_NE(answer->find(c.fault), std::string::npos) << *answer;
    }
  }
  // An unknown name is no write: it faults as unknown, and is not counted.
  const std::string unknown_name =
      *rpc.answer(methodCall("setEverything"), true, ExternIORpc::kMaxAnswerBytes, other);
  EXPECT_EQ(unknown_name.find("-507"), std::string::npos) << unknown_name;
  // Five refusals: three range requests, the multicall carrying a write and the occupy through the
  // read-only listener; the unknown name is not counted.
  EXPECT_EQ(gate.refusedCount(WriteGate::Protocol::kXmlRpc), 5u);
  EXPECT_EQ(rpc.writesRefused(), 5u);
  const auto owners = image.getOccupyRelationship();
  ASSERT_EQ(owners.size(), 1u);
  // The writer's occupy is the only change that went through.
  EXPECT_EQ(owners[0].owner, "plc");
}

TEST(RpcServiceInit, FailsWithoutThrowingWhenThePortIsTaken) {
  // Binds a listening socket on any address with port 0, so the kernel picks a free port, and
  // reads that port back with getsockname.
  const int holder = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(holder, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(0, bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
  ASSERT_EQ(0, listen(holder, 1));
  socklen_t length = sizeof(address);
  ASSERT_EQ(0, getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length));

  ExternIORunTime image;
  // Asks the service to listen on the port the holder already has, so binding fails.
  ExternIORpc rpc(&image, nullptr, ntohs(address.sin_port));
  // init reports the failure by returning false, leaves boundPort at 0, and run returns at once
  // with 0.
  EXPECT_FALSE(rpc.init());
  EXPECT_EQ(0, rpc.boundPort());
  EXPECT_EQ(0, rpc.run()) << "run without a server returns at once";
  // The holder is closed only after the service has given up on the port.
  close(holder);
}

}  // namespace

}  // namespace fieldbus
