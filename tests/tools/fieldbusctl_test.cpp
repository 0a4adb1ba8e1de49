// fieldbusctl without the daemon: the JSON writer, text made safe for a terminal, the answer shapes, the
// watch view's highlighting, and whole command lines against scripted HTTP peers on loopback (usage errors,
// an unreachable or silent daemon, faults, link down).

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "tools/fieldbusctl/CommandLine.h"
#include "tools/fieldbusctl/CommandTable.h"
#include "tools/fieldbusctl/Commands.h"
#include "tools/fieldbusctl/JsonWriter.h"
#include "tools/fieldbusctl/Model.h"
#include "tools/fieldbusctl/Output.h"
#include "tools/fieldbusctl/Record.h"
#include "tools/fieldbusctl/Watch.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace fieldbusctl {
namespace {

using namespace std::chrono_literals;

// Unit tests feed hand-built xmlrpc_c values (from statusMembers, sampleImage and traceAnswer)
// straight into the model, watch and record functions and compare the exact text or JSON they
// produce. Command-line tests go through runCtl, which calls run() with string streams in place of
// the terminal. Where a daemon is needed, they point it at a ScriptedHttpPeer, whose respond
// callback runs on the peer's own thread and sees each request. Tests that need different answers
// change captured variables (answer, body, raw) between calls. Because run() blocks until its
// exchange ends and the peer serves one connection at a time, each change applies to the next
// request. Results are judged by exit status (kExitOk, kExitNo, kExitUnreachable, kExitBadAnswer,
// kExitUsage) and by substrings of standard output and standard error.
TEST(JsonWriterTest, QuotesAsJsonRequires) {
  const std::string kReplacement = "\xef\xbf\xbd";  // U+FFFD
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plc", "\"plc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\nline\r", "\"tab\\there\\nline\\r\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"\x1b[2J\x7f", "\"\\u001b[2J\x7f\""},
      {"grüße €  𝄞", "\"grüße €  𝄞\""},
      // Each malformed sequence becomes one U+FFFD: a lone byte, the start of
      // a sequence cut short, and each byte of an overlong form or a surrogate.
      {"bad \xff byte", "\"bad " + kReplacement + " byte\""},
      {"cut \xe2\x82", "\"cut " + kReplacement + "\""},
      {"cut \xe2\x82z", "\"cut " + kReplacement + "z\""},
      {"overlong \xc0\xaf", "\"overlong " + kReplacement + kReplacement + "\""},
      {"surrogate \xed\xa0\x80", "\"surrogate " + kReplacement + kReplacement + kReplacement + "\""},
  };
  // Printing the input on failure names the case, since the expected strings are hard to tell
  // apart.
  for (const auto& [text, quoted] : cases) EXPECT_EQ(JsonWriter::quote(text), quoted) << text;
}

// The shortest text that reads back as the double, where a Grisu2 writer
// gives a digit more (the last case); NaN and the infinities as null.
TEST(JsonWriterTest, WritesTheShortestTextOfEachDouble) {
  // 50.0 prints with neither a fraction nor an exponent, and -0.0 keeps its sign. The smallest
  // subnormal and the largest finite double use exponent form, and a positive exponent carries an
  // explicit '+'. 0.30000000000000004 keeps all 17 significant digits because fewer would read
  // back as 0.3.
  const std::vector<std::pair<double, std::string>> cases = {
      {0.1, "0.1"},
      {50.0, "50"},
      {-0.0, "-0"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {2.2250738585072014e-308, "2.2250738585072014e-308"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
      {std::nan(""), "null"},
      {HUGE_VAL, "null"},
      {-HUGE_VAL, "null"},
      {4.1752050594835e+78, "4.1752050594835e+78"},
  };
  for (const auto& [value, text] : cases) {
    // A fresh writer per value, so text() holds just that one top-level number.
    JsonWriter j;
    j.value(value);
    EXPECT_EQ(j.text(), text);
  }
}

TEST(JsonWriterTest, NestsWithCommasAndWritesSpecialDoublesAsNull) {
  JsonWriter j;
  // Each call returns the writer, so calls chain. The caller never writes a comma: the writer puts
  // one between siblings, including after a nested empty object.
  j.beginObject().key("a").value(1).key("b").beginArray().value(true).value("x").null().endArray();
  j.key("c").beginObject().endObject().key("d").value(std::nan("")).key("e").value(-HUGE_VAL);
  // -9007199254740993 lies beyond 2^53 and has no exact double; passing through a double would
  // print ...992. The expected text proves the int64 overload writes the integer itself.
  j.key("f").value(int64_t{-9007199254740993}).endObject();
  EXPECT_EQ(j.text(), R"({"a":1,"b":[true,"x",null],"c":{},"d":null,"e":null,"f":-9007199254740993})");
}

// Every finite double reads back as itself from what the writer printed.
TEST(JsonWriterTest, DoublesRoundTripExactly) {
  // A fixed seed makes any failing value reproducible from run to run.
  std::mt19937_64 random(12345);
  // Edge values first: both zeros, a short decimal, a huge value, the smallest subnormal, the
  // smallest normal and the largest finite double.
  std::vector<double> values = {
      0.0, -0.0, 0.1, 1e300, 5e-324, 2.2250738585072014e-308, 1.7976931348623157e308};
  // Random 64-bit patterns copied into a double cover every exponent evenly, which uniform random
  // reals would not. NaN and the infinities are skipped because the writer prints them as null,
  // which cannot round-trip.
  while (values.size() < 20000) {
    const uint64_t bits = random();
    double value;
    std::memcpy(&value, &bits, sizeof(value));
    if (std::isfinite(value)) values.push_back(value);
  }
  for (double value : values) {
    JsonWriter j;
    j.value(value);
    double back = 0;
    // from_chars must succeed and consume the whole text; trailing characters would mean the
    // writer printed more than a number.
    const auto [end, ec] = std::from_chars(j.text().data(), j.text().data() + j.text().size(), back);
    ASSERT_TRUE(ec == std::errc() && end == j.text().data() + j.text().size()) << j.text();
    // memcmp rather than == so that -0.0 printed as "0" would fail, since == treats the two zeros
    // as equal.
    ASSERT_EQ(std::memcmp(&back, &value, sizeof(value)), 0) << j.text();
  }
}

TEST(OutputTest, PrintableKeepsTextAndDefusesControls) {
  // Each control byte (ESC, BEL, newline, CR) becomes one '?'. So does a two-byte C1 control (0xC2
  // 0x9B) and each invalid byte, while well-formed UTF-8 stays. The C1 literal is split so that
  // "31m" is not swallowed into the \x escape, since hex escapes consume every following hex
  // digit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plc-1 (Halle 3)", "plc-1 (Halle 3)"},
      {"grüße 𝄞", "grüße 𝄞"},
      {"\x1b]0;owned\x07\x1b[2J", "?]0;owned??[2J"},
      {"line\nbreak\r", "line?break?"},
      {"c1 \xc2\x9b"
       "31m",
       "c1 ?31m"},
      {"bad \xff\xfe", "bad ??"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(printable(text), shown);
}

// Shorthand for 64-bit members; several counters here exceed the 32-bit range.
xmlrpc_c::value i8(int64_t v) { return xmlrpc_c::value_i8(v); }

// xmlrpc_c::value cannot be assigned once it holds a value: replace it.
void put(std::map<std::string, xmlrpc_c::value>& members, const std::string& name, const xmlrpc_c::value& v) {
  // map::emplace leaves an existing entry untouched, so the old member is erased first.
  members.erase(name);
  members.emplace(name, v);
}

// A complete getBridgeStatus answer with the link up, holding every member toBridgeStatus
// requires. Tests copy it and alter members with put.
std::map<std::string, xmlrpc_c::value> statusMembers() {
  std::map<std::string, xmlrpc_c::value> ranges = {
      {"bitFirst", xmlrpc_c::value_int(0)}, {"bitLast", xmlrpc_c::value_int(127)},
      {"intFirst", xmlrpc_c::value_int(2)}, {"intLast", xmlrpc_c::value_int(9)},
      {"dblFirst", xmlrpc_c::value_int(0)}, {"dblLast", xmlrpc_c::value_int(47)}};
  // outputPackages at 5000000000 only fits if the reader takes i8 as 64 bits. uptimeSeconds 3723 =
  // 3600 + 120 + 3, which the text shows as "1h 02m 03s".
  return {{"linkUp", xmlrpc_c::value_boolean(true)},
          {"connectionState", xmlrpc_c::value_int(2)},
          {"configState", xmlrpc_c::value_int(1)},
          {"rangesSet", xmlrpc_c::value_boolean(true)},
          {"ranges", xmlrpc_c::value_struct(ranges)},
          {"outputPackages", i8(5000000000)},
          {"inputPackages", i8(4999999999)},
          {"linkLosses", i8(1)},
          {"reconnections", i8(1)},
          {"requestsRefused", i8(3)},
          {"msSinceLastOutput", i8(12)},
          {"streamRateHz", xmlrpc_c::value_double(50.0)},
          {"uptimeSeconds", i8(3723)}};
}

TEST(ModelTest, ReadsTheStatusAndFormatsIt) {
  const BridgeStatus status = toBridgeStatus(xmlrpc_c::value_struct(statusMembers()));
  EXPECT_TRUE(status.link_up);
  ASSERT_TRUE(status.ranges.has_value());
  EXPECT_EQ(status.ranges->int_first, 2);
  EXPECT_EQ(status.output_packages, 5000000000);
  // outputPackages is shown as "received" and inputPackages as "sent". The rate keeps one decimal
  // ("50.0 Hz") here, but is written as 50 in the JSON below.
  EXPECT_EQ(statusText(status),
            "link:        up (connection state 2, configuration state 1)\n"
            "ranges:      bits 0..127, ints 2..9, doubles 0..47\n"
            "stream:      50.0 Hz, last output package 12 ms ago\n"
            "packages:    5000000000 received, 4999999999 sent\n"
            "link losses: 1, reconnections: 1\n"
            "refused:     3 requests\n"
            "uptime:      1h 02m 03s\n");
  // statusJson reads the raw answer rather than BridgeStatus. The expected text lists members
  // alphabetically, inside the nested ranges struct as well.
  EXPECT_EQ(statusJson(xmlrpc_c::value_struct(statusMembers())),
            R"({"configState":1,"connectionState":2,"inputPackages":4999999999,"linkLosses":1,"linkUp":true,)"
            R"("msSinceLastOutput":12,"outputPackages":5000000000,"ranges":{"bitFirst":0,"bitLast":127,)"
            R"("dblFirst":0,"dblLast":47,"intFirst":2,"intLast":9},"rangesSet":true,"reconnections":1,)"
            R"("requestsRefused":3,"streamRateHz":50,"uptimeSeconds":3723})"
            "\n");

  auto members = statusMembers();
  // An answer without ranges: rangesSet is false and the "ranges" member is absent altogether.
  put(members, "rangesSet", xmlrpc_c::value_boolean(false));
  members.erase("ranges");
  EXPECT_FALSE(toBridgeStatus(xmlrpc_c::value_struct(members)).ranges.has_value());
  const std::string unset = statusJson(xmlrpc_c::value_struct(members));
  // The JSON still carries the key, as null, so consumers see the same members either way.
  EXPECT_NE(unset.find(R"("ranges":null,"rangesSet":false)"), std::string::npos) << unset;
}

// The link's diagnosis in words, and --json carrying every member the daemon
// answers, those fieldbusctl does not know and nested ones included.
TEST(ModelTest, ShowsTheLinksDiagnosisAndCarriesEveryMemberAsJson) {
  auto members = statusMembers();
  put(members, "linkUp", xmlrpc_c::value_boolean(false));
  put(members, "connectionState", xmlrpc_c::value_int(0));
  // The diagnosis members, plus ones fieldbusctl has no field for (linkState, futureCount), which
  // must still reach --json.
  put(members, "controller", xmlrpc_c::value_string("192.168.100.2:30004"));
  put(members, "lastLinkError",
      xmlrpc_c::value_string("cannot connect to 192.168.100.2:30004: Connection refused\x1b[2J"));
  put(members, "retrying", xmlrpc_c::value_boolean(true));
  put(members, "retryInMs", i8(400));
  put(members, "outputPackagesSkipped", i8(82));
  put(members, "linkState", xmlrpc_c::value_string("down"));
  // A nested struct holding an array with a nil checks that unknown members are copied
  // recursively: nil becomes null and the double becomes 0.5.
  put(members, "futureCount",
      xmlrpc_c::value_struct({{"a", xmlrpc_c::value_array({i8(1), xmlrpc_c::value_nil()})},
                              {"b", xmlrpc_c::value_double(0.5)}}));
  const BridgeStatus status = toBridgeStatus(xmlrpc_c::value_struct(members));
  const std::string text = statusText(status);
  // controller, retrying and retryInMs combine into one line, and lastLinkError follows on the
  // next line with its ESC byte shown as '?'.
  EXPECT_NE(text.find("controller:  192.168.100.2:30004, retrying (next attempt in 400 ms)\n"
                      "last error:  cannot connect to 192.168.100.2:30004: Connection refused?[2J\n"),
            std::string::npos)
      << text;
  // outputPackagesSkipped adds a third clause to the packages line.
  EXPECT_NE(text.find("packages:    5000000000 received, 4999999999 sent, 82 read but not answered\n"),
            std::string::npos)
      << text;

  const std::string json = statusJson(xmlrpc_c::value_struct(members));
  // retryInMs sorts before retrying, so the two appear side by side in that order.
  for (const char* part :
       {R"("controller":"192.168.100.2:30004")",
        R"("lastLinkError":"cannot connect to 192.168.100.2:30004: Connection refused\u001b[2J")",
        R"("retryInMs":400,"retrying":true)", R"("outputPackagesSkipped":82)", R"("linkState":"down")",
        R"("futureCount":{"a":[1,null],"b":0.5})"}) {
    EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }

  // A daemon that does not report the diagnosis: the lines are left out.
  const std::string plain = statusText(toBridgeStatus(xmlrpc_c::value_struct(statusMembers())));
  EXPECT_EQ(plain.find("controller:"), std::string::npos);
}

// Who may write, from a daemon that reports it: whether an allow-list and a
// read-only listener are in force, and the writes refused.
TEST(ModelTest, ShowsWhoMayWrite) {
  struct Case {
    bool restricted;
    int networks;
    std::string listener;
    bool modbus;
    std::string text;               // the two lines
    std::vector<std::string> json;  // parts of the JSON text
  };
  // In the second case, writesRefused 7 plus the modbus struct's writesRefused 5 is shown as 12
  // refused, 5 of them over Modbus. The JSON instead keeps 7 and gains a top-level
  // modbusWritesRefused of 5. An empty listener reads "no listener".
  const std::vector<Case> cases = {
      {false,
       0,
       "",
       false,
       "writers:     every client may write; 0 writes refused\nread-only:   no listener\n",
       {R"("readOnlyListener":"")", R"("writerNetworks":0,"writersRestricted":false,"writesRefused":0})"}},
      {true,
       2,
       "10.20.0.5:9602",
       true,
       "writers:     allow-list of 2 networks; 12 writes refused (5 over Modbus)\nread-only:   "
       "10.20.0.5:9602\n",
       {R"("modbus":{"requests":9,"writesRefused":5},"modbusWritesRefused":5,)",
        R"("readOnlyListener":"10.20.0.5:9602")",
        R"("writerNetworks":2,"writersRestricted":true,"writesRefused":7})"}},
  };
  for (const Case& c : cases) {
    auto members = statusMembers();
    put(members, "writersRestricted", xmlrpc_c::value_boolean(c.restricted));
    put(members, "writerNetworks", i8(c.networks));
    put(members, "readOnlyListener", xmlrpc_c::value_string(c.listener));
    // Refusals are only set for the restricted case, giving 7 there and 0 otherwise.
    put(members, "writesRefused", i8(c.restricted ? 7 : 0));
    if (c.modbus) {
      put(members, "modbus", xmlrpc_c::value_struct({{"requests", i8(9)}, {"writesRefused", i8(5)}}));
    }
    const BridgeStatus status = toBridgeStatus(xmlrpc_c::value_struct(members));
    const std::string text = statusText(status);
    // Everything from "writers:" to the end must equal the two expected lines, so these are the
    // last lines of the text.
    EXPECT_EQ(text.substr(text.find("writers:")), c.text);
    const std::string json = statusJson(xmlrpc_c::value_struct(members));
    for (const std::string& part : c.json)
      EXPECT_NE(json.find(part), std::string::npos) << part << " in " << json;
  }
}

TEST(ModelTest, NamesWhatIsWrongWithAnAnswer) {
  // Runs the read and returns the AnswerError message, or "no error" so that a missing throw shows
  // up as a mismatch. Any other exception escapes and fails the test.
  const auto error = [](const std::function<void()>& read) {
    try {
      read();
    } catch (const AnswerError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  auto missing = statusMembers();
  missing.erase("streamRateHz");
  // A missing member is named in quotes together with the method whose answer lacked it.
  EXPECT_EQ(error([&] { toBridgeStatus(xmlrpc_c::value_struct(missing)); }),
            "getBridgeStatus answer has no member \"streamRateHz\"");
  auto wrong = statusMembers();
  put(wrong, "linkUp", xmlrpc_c::value_int(1));
  // A wrong type names the member, the type found and the type wanted.
  EXPECT_EQ(error([&] { toBridgeStatus(xmlrpc_c::value_struct(wrong)); }), "linkUp is int, not boolean");
  EXPECT_EQ(error([&] { toBridgeStatus(xmlrpc_c::value_int(0)); }),
            "getBridgeStatus answer is int, not struct");

  // 127 bits where 128 are required. The image holds nothing else, and the expected message is
  // still the bits count, naming the path input.bits and both numbers.
  const std::vector<xmlrpc_c::value> short_bits(127, xmlrpc_c::value_boolean(false));
  const std::map<std::string, xmlrpc_c::value> registers = {{"bits", xmlrpc_c::value_array(short_bits)}};
  const std::map<std::string, xmlrpc_c::value> image = {{"input", xmlrpc_c::value_struct(registers)}};
  EXPECT_EQ(error([&] { toRegisterImage(xmlrpc_c::value_struct(image)); }),
            "input.bits has 127 elements, not 128");
}

// The daemon names a register holding NaN or an infinity with a string in
// its place; fieldbusctl reads it back and shows it by that name.
TEST(ModelTest, ReadsNonFiniteDoublesNamedByTheDaemon) {
  std::vector<xmlrpc_c::value> doubles = {xmlrpc_c::value_double(0.5), xmlrpc_c::value_string("NaN"),
                                          xmlrpc_c::value_string("Infinity"),
                                          xmlrpc_c::value_string("-Infinity")};
  while (doubles.size() < 48) doubles.push_back(xmlrpc_c::value_double(0.5));
  // 128 bits and 48 ints and doubles per side; the same side serves as both input and output, with
  // no owners.
  const std::map<std::string, xmlrpc_c::value> side = {
      {"bits", xmlrpc_c::value_array(std::vector<xmlrpc_c::value>(128, xmlrpc_c::value_boolean(false)))},
      {"ints", xmlrpc_c::value_array(std::vector<xmlrpc_c::value>(48, xmlrpc_c::value_int(0)))},
      {"doubles", xmlrpc_c::value_array(doubles)}};
  const std::map<std::string, xmlrpc_c::value> answer = {
      {"input", xmlrpc_c::value_struct(side)},
      {"output", xmlrpc_c::value_struct(side)},
      {"owners", xmlrpc_c::value_array(std::vector<xmlrpc_c::value>())}};
  const RegisterImage image = toRegisterImage(xmlrpc_c::value_struct(answer));
  // shortestDouble prints finite values in shortest form and the three non-finite values by the
  // names the daemon used.
  EXPECT_EQ("0.5", shortestDouble(image.output.doubles[0]));
  EXPECT_EQ("NaN", shortestDouble(image.output.doubles[1]));
  EXPECT_EQ("Infinity", shortestDouble(image.output.doubles[2]));
  EXPECT_EQ("-Infinity", shortestDouble(image.output.doubles[3]));
}

RegisterImage sampleImage() {
  RegisterImage image;
  // Two entries for one owner at indices 3 and 4 render as the single range "plc 3-4". The third
  // owner's name carries an ESC byte to check defusing.
  image.owners = {{0, 3, "plc"}, {0, 4, "plc"}, {1, 5, "hmi\x1b[2J"}};
  return image;
}

// Substring search over every line, for when the test does not care which row holds the text.
bool contains(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// A changed value is shown in reverse video for a while, then plainly; other
// values never are. Owners appear defused.
TEST(WatchViewTest, HighlightsChangesForAWhile) {
  WatchView view("127.0.0.1:9602");
  // render takes the time as an argument, so the highlight's expiry is tested without sleeping.
  const auto t0 = WatchView::Clock::now();
  WatchFrame frame;
  frame.status = toBridgeStatus(xmlrpc_c::value_struct(statusMembers()));
  frame.image = sampleImage();
  // The first render has no earlier values to compare with, so nothing may be highlighted.
  auto lines = view.render(frame, t0);
  EXPECT_FALSE(contains(lines, "\x1b[7m"));
  EXPECT_TRUE(contains(lines, "bits held: plc 3-4"));
  EXPECT_TRUE(contains(lines, "hmi?[2J"));

  frame.image->input.ints[5] = 42;
  lines = view.render(frame, t0 + 100ms);
  // The int rows are the last kIntCount lines, so index 5 is at size - kIntCount + 5. The value
  // follows the reverse-video code directly.
  const std::string row5 = lines[lines.size() - kIntCount + 5];
  EXPECT_NE(row5.find("\x1b[7m42 "), std::string::npos) << row5;
  // Every reverse-video code on every line is counted; only the one changed register may carry it.
  int highlighted = 0;
  for (const std::string& line : lines) {
    for (std::size_t at = line.find("\x1b[7m"); at != std::string::npos; at = line.find("\x1b[7m", at + 1)) {
      ++highlighted;
    }
  }
  EXPECT_EQ(highlighted, 1);

  // At exactly kHighlightFor after the change the highlight is gone, so the window ends no later
  // than that.
  lines = view.render(frame, t0 + 100ms + WatchView::kHighlightFor);
  EXPECT_FALSE(contains(lines, "\x1b[7m"));

  // lines[1] is the link line: green and bold UP while the status is current.
  EXPECT_NE(lines[1].find("\x1b[32m\x1b[1mUP"), std::string::npos) << lines[1];

  // A failed refresh keeps the last values and says why, and marks the
  // link's last state stale rather than showing it as current.
  lines = view.render(WatchFrame{std::nullopt, std::nullopt, "no answer"}, t0 + 5s);
  EXPECT_TRUE(contains(lines, "cannot read the daemon: no answer"));
  // The register rows still show the last values read, including the 42 set above.
  EXPECT_NE(lines[lines.size() - kIntCount + 5].find("42"), std::string::npos);
  EXPECT_NE(lines[1].find("STALE"), std::string::npos) << lines[1];
  // The stale link state loses its green colour so that it does not look live.
  EXPECT_EQ(lines[1].find("\x1b[32m"), std::string::npos) << lines[1];

  // The daemon back, its link down: where it connects, that it retries and why.
  frame.status->link_up = false;
  frame.status->diagnosis =
      LinkDiagnosis{"10.0.0.2:30004", "cannot connect to 10.0.0.2:30004: No route", true, 800};
  lines = view.render(frame, t0 + 6s);
  EXPECT_EQ(lines[1].find("STALE"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("controller 10.0.0.2:30004 (retrying in 800 ms)"), std::string::npos) << lines[1];
  EXPECT_NE(lines[3].find("link error: cannot connect to 10.0.0.2:30004: No route"), std::string::npos);
}

// What a ScriptedHttpPeer answers to close the connection without a byte.
const std::string kHangUp = "(hang up)";

// A loopback HTTP peer for one connection at a time, answering each request
// with what `respond` makes of it (empty: say nothing and hold the connection
// until the client leaves; kHangUp: close it at once).
class ScriptedHttpPeer {
 public:
  // `trickle` above zero sends the answer one byte at a time with that gap.
  explicit ScriptedHttpPeer(std::function<std::string(const std::string&)> respond,
                            std::chrono::milliseconds trickle = std::chrono::milliseconds(0))
      : respond_(std::move(respond)), trickle_(trickle) {
    // SOCK_CLOEXEC keeps the socket out of child processes. The zeroed address has port 0, so the
    // kernel picks a free port, and getsockname reads it back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd_, 4) != 0) {
      throw std::runtime_error("cannot listen");
    }
    socklen_t length = sizeof(address);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // The thread starts last, once fd_ and port_ are set, because serve() uses both.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptedHttpPeer() {
    // shutdown makes the blocked accept fail, so serve() returns. The join must come before close
    // so the thread never uses a closed descriptor. A connection held open by an empty answer is
    // still waited on until its client leaves.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string lastRequest() const {
    // last_request_ is written on the peer's thread, so a copy is taken under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return last_request_;
  }

 private:
  void serve() {
    while (!stop_) {
      // One connection at a time: the next accept only happens after this client is closed.
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string request;
      char buffer[4096];
      // Headers, then the body by its Content-Length.
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      const std::size_t cl = request.find("Content-Length: ");
      const std::size_t head_end = request.find("\r\n\r\n");
      if (cl != std::string::npos && head_end != std::string::npos) {
        // The body ends Content-Length bytes after the blank line. For example, headers ending at
        // offset 120 followed by a 200-byte body give 120 + 4 + 200 = 324 bytes. Only the
        // exact-case header name is matched.
        const std::size_t want = head_end + 4 + std::stoul(request.substr(cl + 16));
        while (request.size() < want) {
          const ssize_t n = ::recv(client, buffer, sizeof(buffer), 0);
          if (n <= 0) break;
          request.append(buffer, static_cast<std::size_t>(n));
        }
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stored before respond_ runs, so the request is visible to the test even when the answer
        // never comes.
        last_request_ = request;
      }
      const std::string answer = respond_(request);
      // kHangUp sends nothing; the close below ends the connection at once.
      if (answer == kHangUp) {
      } else if (answer.empty()) {
        // Says nothing and drains until the client closes; this is what the silent-peer test waits
        // out with its deadline.
        while (::recv(client, buffer, sizeof(buffer), 0) > 0) {
        }
      } else if (trickle_.count() > 0) {
        // stop_ is checked per byte so that the destructor does not wait out the answer. At 20 ms
        // a byte, 2000 bytes would take 40 s.
        for (std::size_t i = 0; i < answer.size() && !stop_; ++i) {
          // MSG_NOSIGNAL turns a departed client into a failed send rather than SIGPIPE, and the
          // loop stops there.
          if (::send(client, &answer[i], 1, MSG_NOSIGNAL) != 1) break;
          std::this_thread::sleep_for(trickle_);
        }
      } else {
        ::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      }
      ::close(client);
    }
  }

  std::function<std::string(const std::string&)> respond_;
  std::chrono::milliseconds trickle_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor and read by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::string last_request_;  // guarded by mutex_
};

std::string httpOk(const std::string& body) {
  // The length is taken from the body, so the client can read exactly one answer.
  return "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

struct RunResult {
  int status;
  std::string out;
  std::string err;
};

RunResult runCtl(std::vector<std::string> args, int port = 0) {
  // --port is inserted before the command; a port of 0 adds nothing and leaves the default.
  if (port != 0) args.insert(args.begin(), {"--port", std::to_string(port)});
  std::ostringstream out, err;
  // Output goes to string streams so tests can compare it exactly.
  const int status = run(args, out, err);
  return {status, out.str(), err.str()};
}

TEST(FieldbusctlRunTest, UsageErrorsNameTheProblem) {
  // Each message is only a substring of standard error, so the surrounding wording can vary. No
  // port is given: these must fail before any connection is tried.
  std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"get", "out", "int"}, "get takes 3 arguments, not 2"},
      {{"get", "sideways", "int", "1"}, "the direction must be out or in"},
      {{"get", "out", "float", "1"}, "KIND must be bit, int or double"},
      {{"get", "out", "bit", "128"}, "INDEX of a bit register must be 0..127, not 128"},
      {{"get", "in", "double", "x"}, "must be an integer, not \"x\""},
      {{"set", "plc", "bit", "1", "2"}, "VALUE of a bit must be 0, 1, true or false"},
      {{"set", "plc", "int", "1", "2147483648"}, "must be -2147483648..2147483647"},
      {{"set", "plc", "double", "1", "nan"}, "must be a finite number"},
      {{"ranges", "0", "1", "2"}, "ranges takes 6 arguments, not 3"},
      {{"--port", "70000", "status"}, "--port must be 1..65535"},
      {{"--host"}, "--host needs a value"},
      {{"occupy", "--json", "plc", "int", "1"}, "--json belongs to status, get and owners"},
      {{"status", "--interval", "100"}, "--interval belongs to watch"},
      {{"status", "--bogus"}, "unknown option --bogus"},
      {{"--url", "https://h/RPC2", "status"}, "--url: only http:// URLs, not \"https://h/RPC2\""},
      {{"--url", "http://:9602/RPC2", "status"}, "--url: no host in"},
      {{"--url", "http://h:0", "status"}, "--url port must be 1..65535, not 0"},
      {{"--url", "http://h:x/", "status"}, "--url port must be an integer, not \"x\""},
      {{"--url", "http://[::1/RPC2", "status"}, "--url: no ']' after the IPv6 address"},
      {{"--url", "http://h/a b", "status"}, "--url: the path holds a character that is not allowed"},
      {{"--url", "http://h", "--port", "9602", "status"}, "--url goes without --host and --port"},
      {{"--url"}, "--url needs a value"},
      // An option with a value is given once: a second would silently win.
      {{"--url", "http://a", "status", "--url=http://b"}, "--url is given more than once"},
      {{"--timeout", "5", "--timeout", "6", "status"}, "--timeout is given more than once"},
      {{"record", "--seconds=1", "--seconds", "2", "out.int.3"}, "--seconds is given more than once"},
      {{"record"}, "record needs at least one REGISTER"},
      {{"record", "out.int.3", "in.int.48"}, "not \"in.int.48\""},
      {{"record", "--seconds", "0", "out.int.3"}, "--seconds must be a number of seconds 0.1..86400"},
      {{"record", "--seconds", "1s", "out.int.3"}, "not \"1s\""},
      {{"status", "--seconds", "1"}, "--seconds belongs to record"},
      {{"owners", "--output", "x.csv"}, "--output belongs to record"},
      // Owner names XML cannot carry: a control character, bytes that are not UTF-8.
      {{"occupy",
        "a\x01"
        "b",
        "int", "5"},
       "OWNER must be UTF-8 text"},
      {{"occupy", "\xff", "int", "5"}, "OWNER must be UTF-8 text"},
      {{"release", "\xc3", "bit", "0"}, "OWNER must be UTF-8 text"},
      {{"set", "\x1b[2J", "double", "0", "1"}, "OWNER must be UTF-8 text"},
  };
  // 65 registers, one more than the 64 allowed.
  std::vector<std::string> too_many(65, "out.int.3");
  too_many.insert(too_many.begin(), "record");
  cases.push_back({too_many, "at most 64 registers"});
  for (const auto& [args, message] : cases) {
    const RunResult r = runCtl(args);
    EXPECT_EQ(r.status, kExitUsage) << message;
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
    // A usage error writes nothing to standard output.
    EXPECT_TRUE(r.out.empty());
  }
}

TEST(FieldbusctlRunTest, HelpForEveryCommand) {
  for (const char* command :
       {"status", "watch", "record", "get", "ranges", "occupy", "release", "set", "owners", "modbus-map"}) {
    const RunResult r = runCtl({command, "--help"});
    EXPECT_EQ(r.status, kExitOk);
    // rfind with position 0 checks that the output starts with the usage line.
    EXPECT_EQ(r.out.rfind(std::string("usage: fieldbusctl ") + command, 0), 0u) << r.out;
  }
  EXPECT_NE(runCtl({"--help"}).out.find("commands:"), std::string::npos);
}

// The overview, each command's help and the option checks are read from the
// same table: every command is listed once, in the table's order; its help
// is its usage line and text; and each option a command owns shows in its
// usage line, is taken with it, and is refused with any other command by a
// message naming exactly its owners.
TEST(FieldbusctlRunTest, OverviewHelpAndOptionChecksFollowTheTable) {
  // A value for each option that takes one; --json takes none.
  const std::map<std::string, std::vector<std::string>> values = {
      {"--json", {}}, {"--interval", {"100"}}, {"--seconds", {"1"}}, {"--output", {"x.csv"}}};
  const std::string overview_text = runCtl({"--help"}).out;
  std::size_t listed_at = 0;
  for (const Command& command : commands()) {
    SCOPED_TRACE(command.name);
    // Commands with arguments are followed by a space in the overview; *command.arguments is the
    // first character of that string, so an empty string means no arguments.
    const std::string line = std::string("\n  ") + command.name + (*command.arguments ? " " : "");
    const std::size_t at = overview_text.find(line);
    ASSERT_NE(at, std::string::npos) << overview_text;
    // Searching again past the first match catches a command listed twice.
    EXPECT_EQ(overview_text.find(line, at + 1), std::string::npos) << "listed twice";
    EXPECT_GT(at, listed_at) << "not in the table's order";
    listed_at = at;
    // The help must be exactly the usage line, a blank line and the table's text, with nothing
    // added.
    EXPECT_EQ(runCtl({command.name, "--help"}).out, "usage: " + synopsisOf(command) + "\n\n" + command.help);

    for (const std::string& option : command.options) {
      SCOPED_TRACE(option);
      EXPECT_NE(synopsisOf(command).find(option), std::string::npos) << synopsisOf(command);
      // Adding an option to the table without a value here stops the test at this point.
      ASSERT_EQ(values.count(option), 1u) << "a value for the new option is needed here";
      std::vector<std::string> args = {command.name, option};
      args.insert(args.end(), values.at(option).begin(), values.at(option).end());
      // With its owning command, the option and its value must parse without throwing.
      EXPECT_NO_THROW(parseOptions(args));
      for (const Command& other : commands()) {
        const auto& taken = other.options;
        // Commands that also own the option are skipped; every other command must refuse it with
        // the owner list from commandsTaking.
        if (std::find(taken.begin(), taken.end(), option) != taken.end()) continue;
        args[0] = other.name;
        const RunResult r = runCtl(args);
        EXPECT_EQ(r.status, kExitUsage) << other.name;
        EXPECT_NE(r.err.find(option + " belongs to " + commandsTaking(option) + "\n"), std::string::npos)
            << r.err;
      }
    }
  }
  // The overview's note on --json names the same owners as the table.
  EXPECT_NE(overview_text.find("--json (status, get, owners) prints JSON"), std::string::npos)
      << overview_text;
}

// The daemon named by --url, else by --host/--port, else by FIELDBUSCTL_URL;
// the URL's path is the request's.
TEST(FieldbusctlRunTest, UrlFromTheCommandLineOrTheEnvironment) {
  // Every request gets an empty array, which owners accepts.
  ScriptedHttpPeer peer([](const std::string&) {
    return httpOk(
        "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data/></array>"
        "</value></param></params></methodResponse>");
  });
  const std::string base = "http://127.0.0.1:" + std::to_string(peer.port());
  // A port from test_support::unusedPort, where nothing is expected to listen; cases that give it
  // in the environment show that the command line wins.
  const std::string dead = "http://127.0.0.1:" + std::to_string(test_support::unusedPort());
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    int status;
    std::string request_line;  // expected at the peer when the call reaches it
  };
  // A URL without a path uses /RPC2, and so does an environment value of host:port without a
  // scheme. The unreachable environment URL gives exit 2, and an ftp URL there is a usage error
  // that names FIELDBUSCTL_URL.
  const std::vector<Case> cases = {
      {{"--url", base + "/bridge2", "owners"}, std::nullopt, kExitOk, "POST /bridge2 HTTP/1.1\r\n"},
      {{"--url=" + base, "owners"}, dead, kExitOk, "POST /RPC2 HTTP/1.1\r\n"},
      {{"owners"}, base + "/x/y", kExitOk, "POST /x/y HTTP/1.1\r\n"},
      {{"owners"}, "127.0.0.1:" + std::to_string(peer.port()), kExitOk, "POST /RPC2 HTTP/1.1\r\n"},
      {{"--port", std::to_string(peer.port()), "owners"}, dead, kExitOk, "POST /RPC2 HTTP/1.1\r\n"},
      {{"owners"}, dead, kExitUnreachable, ""},
      {{"owners"}, std::string("ftp://h"), kExitUsage, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args) + " FIELDBUSCTL_URL=" + c.env.value_or("(unset)"));
    std::ostringstream out, err;
    // The environment value is passed as run's fourth argument (nullptr when unset) instead of
    // through the real environment.
    const int status = run(c.args, out, err, c.env ? c.env->c_str() : nullptr);
    EXPECT_EQ(status, c.status) << err.str();
    if (!c.request_line.empty()) {
      // The request line is checked only when the call should reach the peer; otherwise
      // lastRequest still holds the previous case's request.
      EXPECT_EQ(peer.lastRequest().rfind(c.request_line, 0), 0u) << peer.lastRequest();
    }
    if (c.status == kExitUsage) {
      EXPECT_NE(err.str().find("FIELDBUSCTL_URL: only http:// URLs"), std::string::npos) << err.str();
    }
  }
}

// Whatever HTTP answer comes, the call ends with the body of a whole answer
// within the caps, or with exit 2 naming what was wrong; bytes beyond a cap
// are not taken.
TEST(FieldbusctlRunTest, ReadsWholeAnswersWithinTheCaps) {
  // An empty array answer, which owners prints as "no input register is held".
  const std::string body =
      "<?xml version=\"1.0\"?><methodResponse><params><param><value><array><data/></array>"
      "</value></param></params></methodResponse>";
  const std::string head = "HTTP/1.1 200 OK\r\n";
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Chunk sizes in chunked encoding are written in hex.
  const auto hex = [](std::size_t n) {
    char text[20];
    std::snprintf(text, sizeof text, "%zx", n);
    return std::string(text);
  };
  const struct {
    const char* name;
    std::string answer;
    int status;
    std::string message;  // part of standard error when the call fails
  } cases[] = {
      {"content length", httpOk(body), kExitOk, ""},
      {"body to the end of the stream", head + "Connection: close\r\n\r\n" + body, kExitOk, ""},
      {"chunked",
       chunked + hex(10) + "\r\n" + body.substr(0, 10) + "\r\n" + hex(body.size() - 10) + "\r\n" +
           body.substr(10) + "\r\n0\r\n\r\n",
       kExitOk, ""},
      {"nothing", kHangUp, kExitUnreachable, "connection closed without an answer"},
      {"cut body", head + "Content-Length: " + std::to_string(body.size() + 10) + "\r\n\r\n" + body,
       kExitUnreachable, "answer cut short"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", kExitUnreachable, "bad HTTP answer from 127.0.0.1:"},
      {"status line without the space before the reason", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n",
       kExitUnreachable, "bad HTTP answer"},
      {"length over the cap", head + "Content-Length: 4194305\r\n\r\n", kExitUnreachable,
       "answer body longer than 4194304 bytes"},
      {"body to the end over the cap", head + "\r\n" + std::string(4194305, 'x'), kExitUnreachable,
       "answer body longer than 4194304 bytes"},
      {"endless head", head + "X: " + std::string(20000, 'a'), kExitUnreachable,
       "answer headers longer than 16 KiB"},
      {"endless chunk size line", chunked + "5;" + std::string(100000, 'a'), kExitUnreachable,
       "a line of the answer longer than 16 KiB"},
      {"endless trailer", chunked + "0\r\nX: " + std::string(100000, 'a'), kExitUnreachable,
       "a line of the answer longer than 16 KiB"},
  };
  std::string answer;
  // respond reads the answer set just before each run; the main thread is blocked in run until
  // that exchange ends.
  ScriptedHttpPeer peer([&](const std::string&) { return answer; });
  for (const auto& c : cases) {
    answer = c.answer;
    const RunResult r = runCtl({"owners"}, peer.port());
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
    if (c.status == kExitOk) {
      EXPECT_EQ(r.out, "no input register is held\n") << c.name;
    } else {
      EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    }
  }
}

// The map needs no daemon: printed with nothing listening on the port.
TEST(FieldbusctlRunTest, ModbusMapPrintsEveryTableWithoutTheDaemon) {
  // Nothing listens on the port, so success proves modbus-map opens no connection.
  const RunResult r = runCtl({"modbus-map"}, test_support::unusedPort());
  EXPECT_EQ(r.status, kExitOk) << r.err;
  for (const char* line :
       {"discrete inputs    2              0-127      output bit registers 0-127",
        "coils              1, 5, 15       0-127      input bit registers 0-127",
        "input registers    4              100-291    output double registers 0-47",
        "input registers    4              300        status: robot link up",
        "holding registers  3, 6, 16, 23   0-95       input int registers 0-47", "\"modbus\""}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }
  // modbus-map takes no arguments.
  EXPECT_EQ(runCtl({"modbus-map", "extra"}).status, kExitUsage);
}

TEST(FieldbusctlRunTest, UnreachableDaemonIsExitTwo) {
  // With nothing listening, the connect fails and the exit is 2 with the address named.
  const RunResult r = runCtl({"status"}, test_support::unusedPort());
  EXPECT_EQ(r.status, kExitUnreachable);
  EXPECT_NE(r.err.find("cannot connect to 127.0.0.1:"), std::string::npos) << r.err;
}

// One deadline for the whole exchange: a peer that accepts and says nothing,
// and one that trickles a valid answer byte by byte, both end the call then.
TEST(FieldbusctlRunTest, SilentOrTricklingPeerEndsAtTheDeadline) {
  // An empty answer makes the peer hold the connection without a byte.
  ScriptedHttpPeer silent([](const std::string&) { return std::string(); });
  auto started = std::chrono::steady_clock::now();
  RunResult r = runCtl({"--timeout", "300", "owners"}, silent.port());
  EXPECT_EQ(r.status, kExitUnreachable);
  EXPECT_NE(r.err.find("no answer from 127.0.0.1:" + std::to_string(silent.port()) + " within 300 ms"),
            std::string::npos)
      << r.err;
  // 10 s is a generous bound that only catches a call ignoring the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);

  const std::string long_answer = httpOk(std::string(2000, ' '));
  // Each byte arrives within 20 ms, so a timeout per read would never fire. Only one deadline for
  // the whole exchange ends this call at 300 ms rather than after 40 s or more.
  ScriptedHttpPeer trickling([&](const std::string&) { return long_answer; }, 20ms);
  started = std::chrono::steady_clock::now();
  r = runCtl({"--timeout", "300", "owners"}, trickling.port());
  EXPECT_EQ(r.status, kExitUnreachable);
  EXPECT_NE(r.err.find("within 300 ms"), std::string::npos) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

TEST(FieldbusctlRunTest, AnswersAreReadAndExitStatusesFollowThem) {
  std::string body;
  std::string raw;  // when set, the whole HTTP answer
  // When raw is set it replaces the whole HTTP answer; otherwise body is wrapped with httpOk.
  ScriptedHttpPeer peer([&](const std::string&) { return raw.empty() ? httpOk(body) : raw; });

  const auto response = [](const std::string& value) {
    return "<?xml version=\"1.0\"?><methodResponse><params><param><value>" + value +
           "</value></param></params></methodResponse>";
  };
  // Link down: status prints and exits 1.
  auto members = statusMembers();
  put(members, "linkUp", xmlrpc_c::value_boolean(false));
  // The status struct is written as XML by hand, in map order. Only ranges is a struct and only
  // streamRateHz is a double, so each of those gets fixed text.
  std::string link_down = "<struct>";
  for (const auto& [name, value] : members) {
    std::string text;
    if (value.type() == xmlrpc_c::value::TYPE_BOOLEAN) {
      text = std::string("<boolean>") + (xmlrpc_c::value_boolean(value).cvalue() ? "1" : "0") + "</boolean>";
    } else if (value.type() == xmlrpc_c::value::TYPE_INT) {
      text = "<int>" + std::to_string(xmlrpc_c::value_int(value).cvalue()) + "</int>";
    } else if (value.type() == xmlrpc_c::value::TYPE_I8) {
      text = "<i8>" + std::to_string(xmlrpc_c::value_i8(value).cvalue()) + "</i8>";
    } else if (value.type() == xmlrpc_c::value::TYPE_DOUBLE) {
      text = "<double>50.0</double>";
    } else {
      text =
          "<struct><member><name>bitFirst</name><value><int>0</int></value></member>"
          "<member><name>bitLast</name><value><int>1</int></value></member>"
          "<member><name>intFirst</name><value><int>0</int></value></member>"
          "<member><name>intLast</name><value><int>1</int></value></member>"
          "<member><name>dblFirst</name><value><int>0</int></value></member>"
          "<member><name>dblLast</name><value><int>1</int></value></member></struct>";
    }
    link_down += "<member><name>" + name + "</name><value>" + text + "</value></member>";
  }
  link_down += "</struct>";
  body = response(link_down);
  RunResult r = runCtl({"status"}, peer.port());
  // A link that is down is exit 1 (kExitNo); the status is still printed.
  EXPECT_EQ(r.status, kExitNo) << r.err;
  EXPECT_EQ(r.out.rfind("link:        down", 0), 0u) << r.out;
  // status calls getBridgeStatus on the default path /RPC2.
  EXPECT_NE(peer.lastRequest().find("<methodName>getBridgeStatus</methodName>"), std::string::npos);
  EXPECT_NE(peer.lastRequest().find("POST /RPC2 HTTP/1.1\r\n"), std::string::npos);

  // A double arrives exactly as sent.
  body = response("<double>0.30000000000000004</double>");
  r = runCtl({"get", "out", "double", "7", "--json"}, peer.port());
  EXPECT_EQ(r.status, kExitOk) << r.err;
  // 0.30000000000000004 must come out with the same 17 digits it arrived with.
  EXPECT_EQ(r.out, "{\"direction\":\"out\",\"kind\":\"double\",\"index\":7,\"value\":0.30000000000000004}\n");

  // A refusal is exit 1 with the reason on standard error.
  body = response("<boolean>0</boolean>");
  // A false boolean is a refusal: exit 1, with the owner, kind and index in the reason.
  r = runCtl({"occupy", "plc", "int", "5"}, peer.port());
  EXPECT_EQ(r.status, kExitNo);
  EXPECT_NE(r.err.find("refused to let plc hold int 5"), std::string::npos) << r.err;
  // An owner name goes out byte for byte: a carriage return stays one, as the
  // daemon lists it.
  body = response("<boolean>1</boolean>");
  r = runCtl({"occupy", "cell\r\n1", "int", "5"}, peer.port());
  EXPECT_EQ(r.status, kExitOk) << r.err;
  // The CR goes out as &#13; because an XML parser turns a raw CR into a newline. The newline
  // itself stays raw.
  EXPECT_NE(peer.lastRequest().find("<string>cell&#13;\n1</string>"), std::string::npos)
      << peer.lastRequest();

  // A fault is exit 3, its text shown defused.
  body =
      "<?xml version=\"1.0\"?><methodResponse><fault><value><struct>"
      "<member><name>faultCode</name><value><int>-501</int></value></member>"
      "<member><name>faultString</name><value><string>bad\nline\xc2\x9b"
      "2J</string></value></member>"
      "</struct></value></fault></methodResponse>";
  r = runCtl({"set", "plc", "int", "5", "1"}, peer.port());
  // A fault is exit 3 (kExitBadAnswer), with its code in the message.
  EXPECT_EQ(r.status, kExitBadAnswer);
  EXPECT_NE(r.err.find("fault -501: bad?line?2J"), std::string::npos) << r.err;

  // An answer of another shape is exit 3 too.
  body = response("<int>1</int>");
  r = runCtl({"owners"}, peer.port());
  EXPECT_EQ(r.status, kExitBadAnswer);
  // owners expects an array; the message names the method and both types.
  EXPECT_NE(r.err.find("getOccupyRelationship answer is int, not array"), std::string::npos) << r.err;

  // Not XML-RPC: a bad answer; not HTTP 200: not the daemon's service.
  body = "<html>hello</html>";
  r = runCtl({"owners"}, peer.port());
  EXPECT_EQ(r.status, kExitBadAnswer);
  // An HTTP 200 whose body is not XML-RPC is a bad answer from the daemon: exit 3.
  EXPECT_NE(r.err.find("unreadable answer to getOccupyRelationship"), std::string::npos) << r.err;
  raw = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
  r = runCtl({"owners"}, peer.port());
  EXPECT_EQ(r.status, kExitUnreachable);
  // A status other than 200 means the URL is not the daemon's service: exit 2, with the status
  // line quoted.
  EXPECT_NE(r.err.find("HTTP status 404 Not Found"), std::string::npos) << r.err;
}

// A "getTrace" answer of packages `seq` with values seq * 10 (int) and seq
// odd (bit), 0.1 * seq (double), as the daemon writes it.
xmlrpc_c::value arr(std::vector<xmlrpc_c::value> items) { return xmlrpc_c::value_array(items); }

// Package n carries n * 10, n odd and n / 10 (0.1 * n); with `skipped`, the
// daemon skipped one of the controller's packages before each odd one.
xmlrpc_c::value traceAnswer(int64_t oldest, int64_t newest, const std::vector<int64_t>& seq,
                            bool skipped = false) {
  // One entry per package in each array, and one array of values per register column.
  std::vector<xmlrpc_c::value> numbers, times, ints, bits, doubles, skips;
  for (int64_t n : seq) {
    // n % 2 is 1 for odd packages, so one skipped package is reported before each odd one and none
    // before even ones.
    skips.push_back(xmlrpc_c::value_i8(n % 2));
    numbers.push_back(xmlrpc_c::value_i8(n));
    times.push_back(xmlrpc_c::value_i8(1000 * n));
    ints.push_back(xmlrpc_c::value_int(static_cast<int>(n * 10)));
    bits.push_back(xmlrpc_c::value_boolean(n % 2 == 1));
    doubles.push_back(xmlrpc_c::value_double(0.1 * static_cast<double>(n)));
  }
  // The values are column-major: one array per register, in the order int, bit, double, matching
  // the recorders' register lists.
  std::map<std::string, xmlrpc_c::value> members{
      {"oldest", xmlrpc_c::value_i8(oldest)},
      {"newest", xmlrpc_c::value_i8(newest)},
      {"seq", xmlrpc_c::value_array(numbers)},
      {"timeUs", xmlrpc_c::value_array(times)},
      {"values",
       arr({xmlrpc_c::value_array(ints), xmlrpc_c::value_array(bits), xmlrpc_c::value_array(doubles)})}};
  // skipped is present only when asked for, as from a daemon that reports it.
  if (skipped) members.emplace("skipped", xmlrpc_c::value_array(skips));
  return xmlrpc_c::value_struct(members);
}

TEST(RecordTest, RegisterNames) {
  // Bits run 0..127 and ints and doubles 0..47. Leading zeros, signs, a trailing dot, a missing
  // part and unknown direction or kind words are refused.
  for (const char* name : {"out.int.3", "in.bit.127", "out.double.0", "in.double.47"}) {
    EXPECT_TRUE(isTraceRegister(name)) << name;
  }
  for (const char* name : {"out.int.48", "in.bit.128", "out.int.03", "out.int.-1", "out.int", "up.int.1",
                           "out.word.1", "out.int.1.", "", "out..1"}) {
    EXPECT_FALSE(isTraceRegister(name)) << name;
  }
}

TEST(RecordTest, CsvRowsFollowTheLastPackageAndCountWhatWasMissed) {
  std::ostringstream out;
  // The rows for 9 and 10 are dropped, so the last argument (10) is the last package seen before
  // recording began.
  CsvRecorder csv(out, {"out.int.3", "in.bit.5", "out.double.0"}, 10);
  // Trace: 11 and 12 are written. The empty chunk adds nothing. 15 and 16 are written, with 13 and
  // 14 missed (2). Oldest 20 means 17 to 19 were lost (3 more), and 20 is written. That gives 5
  // written and 5 missed.
  csv.add(toTraceChunk(traceAnswer(1, 12, {9, 10, 11, 12}), 3));  // 9 and 10 came before the start
  csv.add(toTraceChunk(traceAnswer(1, 12, {}), 3));
  csv.add(toTraceChunk(traceAnswer(3, 16, {15, 16}), 3));  // 13 and 14 were overwritten
  csv.add(toTraceChunk(traceAnswer(20, 25, {}), 3));       // 17 to 19 are gone, none answered yet
  csv.add(toTraceChunk(traceAnswer(20, 25, {20}), 3));
  // 0.1 * 12 gives 1.2000000000000002, printed in shortest round-trip form rather than rounded.
  EXPECT_EQ(out.str(),
            "seq,t_us,out.int.3,in.bit.5,out.double.0\n"
            "11,11000,110,1,1.1\n"
            "12,12000,120,0,1.2000000000000002\n"
            "15,15000,150,1,1.5\n"
            "16,16000,160,0,1.6\n"
            "20,20000,200,0,2\n");
  EXPECT_EQ(5u, csv.written());
  EXPECT_EQ(5u, csv.missed());
  EXPECT_EQ(20, csv.last());
  EXPECT_EQ(0u, csv.skipped());  // a daemon that does not say
}

TEST(RecordTest, AnswersOfAnotherShapeAreNamed) {
  // Replaces one member of a valid two-package answer.
  const auto with = [](const char* name, const xmlrpc_c::value& v) {
    std::map<std::string, xmlrpc_c::value> m = xmlrpc_c::value_struct(traceAnswer(1, 2, {1, 2}));
    m.erase(name);
    m.emplace(name, v);
    return xmlrpc_c::value_struct(m);
  };
  const xmlrpc_c::value two_i8 = arr({xmlrpc_c::value_i8(1), xmlrpc_c::value_i8(2)});
  const xmlrpc_c::value ints = arr({xmlrpc_c::value_int(1), xmlrpc_c::value_int(2)});
  const struct {
    xmlrpc_c::value answer;
    std::size_t registers;
    // An empty message marks an answer that must be accepted: a column's type need not match the
    // register's kind.
    const char* message;
  } cases[] = {
      {xmlrpc_c::value_int(1), 3, "not a struct"},
      {traceAnswer(1, 2, {1, 2}), 2, "another number of columns"},
      {with("newest", xmlrpc_c::value_int(2)), 3, "\"newest\" is of another type"},
      {with("seq", ints), 3, "\"seq\" holds a value other than i8"},
      {with("timeUs", arr({xmlrpc_c::value_i8(1)})), 3, "\"timeUs\" is of another length"},
      {with("seq", arr({xmlrpc_c::value_i8(2), xmlrpc_c::value_i8(1)})), 3, "does not ascend"},
      {with("values", arr({ints, ints, ints})), 3, ""},
      {with("values", arr({ints, ints, two_i8})), 3, "other than boolean, int or double"},
      {with("values", arr({ints, ints, arr({})})), 3, "another length"},
  };
  for (const auto& c : cases) {
    // Cases with an empty message must not throw; every other case must throw an AnswerError whose
    // text contains its message.
    if (*c.message == '\0') {
      EXPECT_NO_THROW(toTraceChunk(c.answer, c.registers));
      continue;
    }
    try {
      toTraceChunk(c.answer, c.registers);
      ADD_FAILURE() << "accepted; expected " << c.message;
    } catch (const AnswerError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

// A whole recording against a peer that plays the daemon: the newest package
// first, then packages with a gap, until --seconds ends it.
TEST(RecordTest, RecordsForTheGivenSecondsAndSaysWhatWasMissed) {
  std::atomic<int> calls{0};
  ScriptedHttpPeer peer([&](const std::string& request) {
    EXPECT_NE(request.find("<methodName>getTrace</methodName>"), std::string::npos);
    const int call = calls++;
    // The first answer is empty with newest 10, so recording starts after 10. The third answer's
    // oldest 4 and rows 16 and 17 mean 14 and 15 were lost, giving 2 missed.
    const xmlrpc_c::value answer = call == 0   ? traceAnswer(1, 10, {})
                                   : call == 1 ? traceAnswer(1, 13, {11, 12, 13})
                                   : call == 2 ? traceAnswer(4, 17, {16, 17})
                                               : traceAnswer(4, 17, {});
    return httpOk(xmlrpc_wire::writeResponse(answer));
  });
  const RunResult r =
      runCtl({"record", "--seconds", "0.3", "out.int.3", "in.bit.5", "out.double.0"}, peer.port());
  // Any missed package makes the exit 1.
  EXPECT_EQ(r.status, kExitNo) << r.err;
  EXPECT_EQ(r.out,
            "seq,t_us,out.int.3,in.bit.5,out.double.0\n"
            "11,11000,110,1,1.1\n12,12000,120,0,1.2000000000000002\n13,13000,130,1,1.3\n"
            "16,16000,160,0,1.6\n17,17000,170,1,1.7000000000000002\n");
  EXPECT_EQ(
      r.err,
      "fieldbusctl: wrote 5 packages, missed 2 (the daemon had overwritten them before they were read)\n");
  // Polled, not hammered: about every 100 ms for 0.3 s.
  EXPECT_LE(calls.load(), 10);
}

// The controller's packages the daemon skipped between rows are said, apart
// from what the recording missed; skipped before the first row do not count.
TEST(RecordTest, SaysWhatTheDaemonSkippedBetweenRows) {
  std::atomic<int> calls{0};
  ScriptedHttpPeer peer([&](const std::string&) {
    const int call = calls++;
    // Rows 11, 12 and 13 carry skips of 1, 0 and 1. The skip before 11 precedes the first row and
    // is not counted, which leaves 1.
    const xmlrpc_c::value answer = call == 0   ? traceAnswer(1, 10, {}, true)
                                   : call == 1 ? traceAnswer(1, 13, {11, 12, 13}, true)
                                               : traceAnswer(1, 13, {}, true);
    return httpOk(xmlrpc_wire::writeResponse(answer));
  });
  const RunResult r =
      runCtl({"record", "--seconds", "0.2", "out.int.3", "in.bit.5", "out.double.0"}, peer.port());
  // Skips by the daemon are reported but do not change the exit status; with none missed, it is 0.
  EXPECT_EQ(r.status, kExitOk) << r.err;
  EXPECT_EQ(r.err,
            "fieldbusctl: wrote 3 packages, none missed; between the rows the daemon skipped 1 of the "
            "controller's packages (read but not answered as it caught up)\n");
}

// A daemon that started anew counts from 1 again: the recording ends there.
TEST(RecordTest, EndsWhenTheDaemonStartedAnew) {
  std::atomic<int> calls{0};
  ScriptedHttpPeer peer([&](const std::string&) {
    const int call = calls++;
    // The third answer's newest (2) is below the last row (11): the daemon started anew. With no
    // --seconds given, that is what ends the recording, with exit 1.
    const xmlrpc_c::value answer = call == 0   ? traceAnswer(1, 10, {})
                                   : call == 1 ? traceAnswer(1, 11, {11})
                                               : traceAnswer(1, 2, {1, 2});
    return httpOk(xmlrpc_wire::writeResponse(answer));
  });
  const RunResult r = runCtl({"record", "out.int.3", "in.bit.5", "out.double.0"}, peer.port());
  EXPECT_EQ(r.status, kExitNo) << r.err;
  EXPECT_EQ(r.out, "seq,t_us,out.int.3,in.bit.5,out.double.0\n11,11000,110,1,1.1\n");
  EXPECT_EQ(r.err,
            "fieldbusctl: the daemon started anew during the recording; its packages since are not recorded\n"
            "fieldbusctl: wrote 1 package, none missed\n");
}

}  // namespace
}  // namespace fieldbusctl

}  // namespace fieldbus
