/*
 * Tests the XML-RPC wire layer: writing and parsing doubles, strict reading of calls and
 * responses, the fault code each malformed or oversized body is refused with, writer-to-reader
 * round trips, and agreement of the plain reader with expat. Small helpers build call bodies from
 * raw parameter XML (call, param), read a single parameter (readOne) or turn a refusal into its
 * code (refusal). Doubles are compared by their 64 bits, so that -0.0 and 0.0, equal under ==,
 * count as different. Many tests write a value, read it back and compare, so writer and reader
 * check each other. The last test uses reader_outcome to compare ReadPath::kPlain, kExpat and kAny
 * results as text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "reader_outcome.h"
#include "wire/XmlRpcReader.h"
#include "wire/XmlRpcWriter.h"

namespace fieldbus {

namespace {

using xmlrpc_c::value;

// The bit pattern of a double, copied with memcpy rather than cast, which keeps the type punning
// defined; comparing these bits tells -0.0 from 0.0 and demands an exact round trip.
uint64_t bitsOf(double number) {
  uint64_t bits;
  std::memcpy(&bits, &number, sizeof(bits));
  return bits;
}

// Turns 64 arbitrary bits into a double, so random integers reach every kind of double,
// subnormals, infinities and NaNs included; callers skip the non-finite ones with std::isfinite.
double doubleOf(uint64_t bits) {
  double number;
  std::memcpy(&number, &bits, sizeof(number));
  return number;
}

// The parameter XML and the name are pasted in unescaped, so tests can build malformed bodies on
// purpose. The declaration is the 21 characters "<?xml version=\"1.0\"?>", which is why later
// cases use substr(21) to swap in another one.
std::string call(const std::string& params_xml, const std::string& name = "m") {
  return "<?xml version=\"1.0\"?><methodCall><methodName>" + name + "</methodName><params>" + params_xml +
         "</params></methodCall>";
}

// Wraps value XML as one param; an empty string gives an empty value, which reads as an empty
// string.
std::string param(const std::string& value_xml) { return "<param><value>" + value_xml + "</value></param>"; }

// The one parameter of a call carrying `value_xml`.
value readOne(const std::string& value_xml) {
  // Reads with readCall's default path; a ReadError here is not caught and fails the test as an
  // unexpected exception.
  const xmlrpc_wire::MethodCall c = xmlrpc_wire::readCall(call(param(value_xml)));
  EXPECT_EQ(1u, c.params.size());
  return c.params[0];
}

// The fault code a body is refused with; 0 when it is read.
int refusal(const std::string& body) {
  // Only ReadError is turned into a code; any other exception reaches gtest. 0 can stand for
  // "read" because every code compared against it in these tests is negative.
  try {
    xmlrpc_wire::readCall(body);
    return 0;
  } catch (const xmlrpc_wire::ReadError& e) {
    return e.code();
  }
}

// 200000 random bit patterns, each finite one written with formatDouble and read back with
// parseDouble, must give the same bits and be written without an exponent.
TEST(XmlRpcDoubles, RandomBitPatternsCrossBitForBit) {
  std::mt19937_64 random(20240611);
  int checked = 0;
  for (int i = 0; i < 200000; ++i) {
    const double original = doubleOf(random());
    // formatDouble throws on NaN and infinities (see HardValuesAndForms), so those patterns are
    // skipped here.
    if (!std::isfinite(original)) continue;
    ++checked;
    const std::string text = xmlrpc_wire::formatDouble(original);
    ASSERT_EQ(std::string::npos, text.find_first_of("eE")) << text;
    double back = 0;
    ASSERT_TRUE(xmlrpc_wire::parseDouble(text, &back)) << text;
    ASSERT_EQ(bitsOf(original), bitsOf(back)) << text;
    // Shortest: one digit fewer no longer reads back (checked on a sample).
    if (i % 1000 == 0 && text.find('.') != std::string::npos) {
      std::string shorter = text.substr(0, text.size() - 1);
      // A point left at the end is dropped, so "2.5" is tried as "2".
      if (shorter.back() == '.') shorter.pop_back();
      double other = 0;
      // The shorter text is compared only when it parses at all.
      if (xmlrpc_wire::parseDouble(shorter, &other)) {
        EXPECT_NE(bitsOf(original), bitsOf(other)) << text;
      }
    }
  }
  // Only patterns with all eleven exponent bits set are non-finite, about one in 2048, so roughly
  // 100 of 200000 are skipped; 190000 leaves a wide margin.
  EXPECT_GT(checked, 190000);

  // Whole bodies: a response carrying an array of random doubles.
  std::vector<value> items;
  std::vector<double> numbers;
  // The second half checks whole bodies: 1000 finite doubles in one array response.
  while (numbers.size() < 1000) {
    const double number = doubleOf(random());
    if (!std::isfinite(number)) continue;
    numbers.push_back(number);
    items.push_back(xmlrpc_c::value_double(number));
  }
  // readResponse with the default path reads what writeResponse wrote, so writer and reader must
  // agree on every digit.
  const xmlrpc_wire::MethodResponse r =
      xmlrpc_wire::readResponse(xmlrpc_wire::writeResponse(xmlrpc_c::value_array(items)));
  const std::vector<value> read = xmlrpc_c::value_array(r.value).vectorValueValue();
  ASSERT_EQ(numbers.size(), read.size());
  for (size_t i = 0; i < numbers.size(); ++i) {
    // Each element must come back with the same bits, in order.
    ASSERT_EQ(bitsOf(numbers[i]), bitsOf(xmlrpc_c::value_double(read[i]))) << numbers[i];
  }
}

TEST(XmlRpcDoubles, DecimalTextIsCorrectlyRounded) {
  // Random decimal strings of up to 25 significant digits and wide exponents,
  // against glibc's strtod, which rounds correctly.
  std::mt19937_64 random(7);
  // 50000 random decimal texts; glibc's strtod gives the expected value for each.
  for (int i = 0; i < 50000; ++i) {
    std::string text = random() % 2 ? "-" : "";
    // 1 to 25 significant digits; random() % (digits + 1) picks where the point goes.
    const int digits = 1 + static_cast<int>(random() % 25);
    const int point = static_cast<int>(random() % (digits + 1));
    for (int d = 0; d < digits; ++d) {
      // A point is written only for point from 1 to digits - 1: at 0 the check d > 0 stops it, and
      // at digits the loop ends first. With digits 3 and point 1 the text is "d.dd".
      if (d == point && d > 0) text += '.';
      text += static_cast<char>('0' + random() % 10);
    }
    // On half the texts an exponent from -340 to 319 (0 to 659, minus 340) is added, reaching past
    // both the largest double and the smallest subnormal.
    if (random() % 2) text += "e" + std::to_string(static_cast<int>(random() % 660) - 340);
    double ours = 0;
    const double reference = std::strtod(text.c_str(), nullptr);
    // Where strtod overflows to infinity, parseDouble must refuse the text; underflow to a
    // subnormal or zero must still match strtod bit for bit.
    if (std::isinf(reference)) {
      EXPECT_FALSE(xmlrpc_wire::parseDouble(text, &ours)) << text;
      continue;
    }
    ASSERT_TRUE(xmlrpc_wire::parseDouble(text, &ours)) << text;
    ASSERT_EQ(bitsOf(reference), bitsOf(ours)) << text;
  }
}

TEST(XmlRpcDoubles, HardValuesAndForms) {
  struct Case {
    const char* text;
    double expected;
  };
  const double min_subnormal = std::numeric_limits<double>::denorm_min();
  // Accepted forms: a leading +, a point with no digits on one side, an upper-case E, -0 keeping
  // its sign, rounding exactly at the halfway point of the smallest subnormal, underflow to -0.0,
  // and more digits than a double holds that still round to the largest double.
  const Case read_cases[] = {
      {"1e-05", 1e-05},
      {"1e+16", 1e16},
      {"1E16", 1e16},
      {"+2.5", 2.5},
      {".5", 0.5},
      {"5.", 5.0},
      {"-0", -0.0},
      {"437934.28060177015", 437934.28060177015},
      {"1.0000000000000002", 1.0000000000000002},
      {"5e-324", min_subnormal},
      {"2.4703282292062328e-324", min_subnormal},  // just above half the smallest subnormal
      {"2.4703282292062327e-324", 0.0},            // just below: rounds to zero
      {"-1e-400", -0.0},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {"179769313486231580793728971405301e276", std::numeric_limits<double>::max()},
  };
  for (const Case& c : read_cases) {
    // 42 is overwritten on success; the failing loop below checks it is left alone.
    double number = 42;
    ASSERT_TRUE(xmlrpc_wire::parseDouble(c.text, &number)) << c.text;
    EXPECT_EQ(bitsOf(c.expected), bitsOf(number)) << c.text;
  }
  // Refused forms: empty text, a lone sign or point, an exponent without digits, names of special
  // values, hex, values past the largest double, surrounding spaces, a comma, doubled signs and a
  // fractional exponent.
  for (const char* bad :
       {"",    "-",    "+",     ".",       "e5", "1e", "1e+", "1.2.3", "inf", "-inf",  "nan",
        "NaN", "0x10", "1e309", "1.8e308", " 1", "1 ", "1,5", "--1",   "+-1", "1e5.0", "Infinity"}) {
    double number = 42;
    EXPECT_FALSE(xmlrpc_wire::parseDouble(bad, &number)) << bad;
    // A refused text must leave the output untouched.
    EXPECT_EQ(42, number) << bad;
  }

  // Expected texts: shortest digits, no exponent for either large or small values, and the sign of
  // -0 kept.
  const std::pair<double, const char*> written[] = {
      {1.0000000000000002, "1.0000000000000002"},
      {-0.0, "-0"},
      {0.0, "0"},
      {1e16, "10000000000000000"},
      {1e-05, "0.00001"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
  };
  for (const auto& w : written) EXPECT_EQ(w.second, xmlrpc_wire::formatDouble(w.first));
  const std::string smallest = xmlrpc_wire::formatDouble(min_subnormal);
  // The smallest subnormal, 5e-324, is written in full: "0.", 323 zeros, then its one digit 5 in
  // the 324th place.
  EXPECT_EQ("0." + std::string(323, '0') + "5", smallest);
  // Large integers are written with all their exact digits: as short as any
  // plain form, and read back exactly.
  const std::string largest = xmlrpc_wire::formatDouble(-std::numeric_limits<double>::max());
  // 310 characters are the minus sign and the 309 integer digits of the largest double.
  EXPECT_EQ(310u, largest.size());
  EXPECT_EQ(0u, largest.find("-17976931348623157"));
  // NaN and both infinities are refused as invalid_argument, both by formatDouble and by
  // writeResponse building a body.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    EXPECT_THROW(xmlrpc_wire::formatDouble(bad), std::invalid_argument);
    EXPECT_THROW(xmlrpc_wire::writeResponse(xmlrpc_c::value_double(bad)), std::invalid_argument);
  }
}

TEST(XmlRpcReader, ScalarsAreReadStrictly) {
  // -2147483647 - 1 gives INT_MIN without the literal 2147483648, which does not fit in an int.
  EXPECT_EQ(-2147483647 - 1, static_cast<int>(xmlrpc_c::value_int(readOne("<int>-2147483648</int>"))));
  // A leading + and whitespace around the digits, a newline included, are accepted in integers.
  EXPECT_EQ(7, static_cast<int>(xmlrpc_c::value_int(readOne("<i4> +7\n</i4>"))));
  EXPECT_EQ(INT64_MIN, static_cast<int64_t>(xmlrpc_c::value_i8(readOne("<i8>-9223372036854775808</i8>"))));
  // The ex: prefixed forms of i8 and nil read like the plain forms.
  EXPECT_EQ(5, static_cast<int64_t>(xmlrpc_c::value_i8(readOne("<ex:i8>5</ex:i8>"))));
  EXPECT_TRUE(static_cast<bool>(xmlrpc_c::value_boolean(readOne("<boolean>1</boolean>"))));
  EXPECT_FALSE(static_cast<bool>(xmlrpc_c::value_boolean(readOne("<boolean> 0 </boolean>"))));
  // Entities decode, &#13; gives a carriage return, and the literal line feed after it stays as it
  // is.
  EXPECT_EQ(" a&<b>\r\n", static_cast<std::string>(
                              xmlrpc_c::value_string(readOne("<string> a&amp;&lt;b&gt;&#13;\n</string>"))));
  // A value with no type element is a string, and its spaces are kept.
  EXPECT_EQ(" untyped ", static_cast<std::string>(xmlrpc_c::value_string(readOne(" untyped "))));
  EXPECT_EQ("", static_cast<std::string>(xmlrpc_c::value_string(readOne(""))));
  EXPECT_EQ("<x>",
            static_cast<std::string>(xmlrpc_c::value_string(readOne("<string><![CDATA[<x>]]></string>"))));
  EXPECT_EQ(value::TYPE_NIL, readOne("<nil/>").type());
  EXPECT_EQ(value::TYPE_NIL, readOne("<ex:nil></ex:nil>").type());
  // A line break inside base64 is skipped; the four decoded bytes end in 0xFF.
  EXPECT_EQ(xmlrpc_c::cbytestring({'h', 'i', '!', 0xFF}),
            xmlrpc_c::value_bytestring(readOne("<base64>aGkh\n/w==</base64>")).vectorUcharValue());
  // Basic and extended dateTime forms, the latter with a fractional second, give the same whole
  // seconds.
  EXPECT_EQ(1718105445, static_cast<time_t>(xmlrpc_c::value_datetime(
                            readOne("<dateTime.iso8601>20240611T11:30:45</dateTime.iso8601>"))));
  EXPECT_EQ(1718105445, static_cast<time_t>(xmlrpc_c::value_datetime(
                            readOne("<dateTime.iso8601>2024-06-11T11:30:45.5</dateTime.iso8601>"))));

  // The second member has an empty name and whitespace between its children; its array mixes an
  // untyped value with a double.
  const std::map<std::string, value> s = xmlrpc_c::value_struct(readOne(
      "<struct><member><name>a</name><value><int>1</int></value></member>"
      "<member>\n<name></name>\n<value><array><data><value>x</value><value><double>1e-05</double></value>"
      "</data></array></value></member></struct>"));
  ASSERT_EQ(2u, s.size());
  EXPECT_EQ(1, static_cast<int>(xmlrpc_c::value_int(s.at("a"))));
  const std::vector<value> items = xmlrpc_c::value_array(s.at("")).vectorValueValue();
  ASSERT_EQ(2u, items.size());
  EXPECT_EQ("x", static_cast<std::string>(xmlrpc_c::value_string(items[0])));
  EXPECT_EQ(1e-05, static_cast<double>(xmlrpc_c::value_double(items[1])));

  // A call without an XML declaration or a params element reads with zero parameters.
  const xmlrpc_wire::MethodCall no_params =
      xmlrpc_wire::readCall("<methodCall><methodName>system.listMethods</methodName></methodCall>");
  EXPECT_EQ("system.listMethods", no_params.method);
  EXPECT_EQ(0u, no_params.params.size());
}

TEST(XmlRpcReader, HostileAndMalformedBodiesAreRefusedWithTheirCode) {
  // The three refusal codes these cases expect: a parse fault, a refused document, and a limit.
  constexpr int kParse = -503, kRefused = -507, kLimit = -509;
  std::string nested_arrays, nested_end;
  // Arrays nested far beyond the 32 levels that NestingUpToTheLimitIsRead shows to be the maximum.
  for (int i = 0; i < 2738; ++i) {
    nested_arrays += "<value><array><data>";
    nested_end += "</data></array></value>";
  }
  std::string many_values;  // with the param's own value, one more than the limit
  for (std::size_t i = 0; i < xmlrpc_wire::kMaxValues; ++i) many_values += "<value/>";
  // Unknown, unclosed elements are expected as a parse fault (kParse), while the same count of
  // unclosed value/array/data elements is expected as kLimit.
  std::string unclosed = "<methodCall>";
  for (int i = 0; i < 8184; ++i) unclosed += "<a>";
  std::string unclosed_values = "<methodCall><methodName>m</methodName><params><param>";
  for (int i = 0; i < 8184; ++i) unclosed_values += "<value><array><data>";
  // Seven levels of entities, each made of ten references to the one below, so &a7; would stand
  // for 10^8 characters; the body is expected to be refused with kRefused, the code a plain
  // document type gets.
  std::string laughs = "<!DOCTYPE m [<!ENTITY a0 \"xxxxxxxxxx\">";
  for (int level = 1; level <= 7; ++level) {
    laughs += "<!ENTITY a" + std::to_string(level) + " \"";
    for (int i = 0; i < 10; ++i) laughs += "&a" + std::to_string(level - 1) + ";";
    laughs += "\">";
  }
  laughs += "]>" + call(param("<string>&a7;</string>"));
  // Each ASCII character followed by a NUL byte makes the body UTF-16LE; the document type must be
  // refused in that encoding too. Iterating a std::string adds no terminating NUL.
  std::string utf16;
  for (char c : "<?xml version=\"1.0\" encoding=\"UTF-16LE\"?><!DOCTYPE m []>" + call("")) {
    utf16 += c;
    utf16 += '\0';
  }
  struct Case {
    const char* what;
    std::string body;
    int code;
  };
  // Cases cover bad scalars, wrong structure, bodies that are not well-formed XML, document types,
  // and the size, depth and value-count limits.
  const Case cases[] = {
      {"i8 x", call(param("<i8>x</i8>")), kParse},
      {"i8 5x", call(param("<i8>5x</i8>")), kParse},
      {"i8 -", call(param("<i8>-</i8>")), kParse},
      {"int +-5", call(param("<int>+-5</int>")), kParse},
      {"i4 +-5", call(param("<i4>+-5</i4>")), kParse},
      {"i8 +-5", call(param("<i8>+-5</i8>")), kParse},
      {"int ++5", call(param("<int>++5</int>")), kParse},
      {"i8 past 64 bits", call(param("<i8>18446744073709551616</i8>")), kParse},
      {"int past 32 bits", call(param("<int>2147483648</int>")), kParse},
      {"int with inner space", call(param("<int>1 2</int>")), kParse},
      {"boolean 2", call(param("<boolean>2</boolean>")), kParse},
      {"double nan", call(param("<double>nan</double>")), kParse},
      {"double inf", call(param("<double>-inf</double>")), kParse},
      {"double too large", call(param("<double>1e309</double>")), kParse},
      {"double empty", call(param("<double></double>")), kParse},
      {"base64 bad digit", call(param("<base64>a$==</base64>")), kParse},
      {"base64 bad length", call(param("<base64>abc</base64>")), kParse},
      {"dateTime bad", call(param("<dateTime.iso8601>2024-13-01T00:00:00</dateTime.iso8601>")), kParse},
      {"nil with text", call(param("<nil>x</nil>")), kParse},
      {"unknown type", call(param("<float>1</float>")), kParse},
      {"text and type", call(param("x<int>1</int>")), kParse},
      {"two types", call(param("<int>1</int><int>2</int>")), kParse},
      {"text in params", call("junk"), kParse},
      {"array without data", call(param("<array></array>")), kParse},
      {"member without value", call(param("<struct><member><name>a</name></member></struct>")), kParse},
      {"member name twice",
       call(param("<struct><member><name>a</name><value>1</value></member>"
                  "<member><name>a</name><value>2</value></member></struct>")),
       kParse},
      {"no method name", "<methodCall><params/></methodCall>", kParse},
      {"empty method name", call("", ""), kParse},
      {"response as call", "<methodResponse><params/></methodResponse>", kParse},
      {"two roots", call("") + call(""), kParse},
      {"not XML", "GET / HTTP/1.0", kParse},
      {"empty", "", kParse},
      {"unclosed", "<methodCall><methodName>m</methodName>", kParse},
      {"undefined entity", call(param("&x;")), kParse},
      {"invalid UTF-8", call(param("<string>\xff</string>")), kParse},
      {"invalid character reference", call(param("<string>&#1;</string>")), kParse},
      {"string beyond U+FFFF", call(param("<string>\xf0\x9f\x98\x80</string>")), kParse},
      {"member name beyond U+FFFF",
       call(param("<struct><member><name>\xf0\x9f\x98\x80</name><value>1</value></member></struct>")),
       kParse},
      {"document type", "<!DOCTYPE methodCall>" + call(""), kRefused},
      {"entity expansion", laughs, kRefused},
      {"UTF-16 document type", utf16, kRefused},
      {"8184 unclosed elements", unclosed, kParse},
      {"8184 unclosed values", unclosed_values, kLimit},
      {"arrays 2738 deep", call(param("<array><data>" + nested_arrays + nested_end + "</data></array>")),
       kLimit},
      {"larger than the limit", call(param(std::string(xmlrpc_wire::kMaxBodyBytes, 'x'))), kLimit},
      {"more values than the limit", call(param("<array><data>" + many_values + "</data></array>")), kLimit},
  };
  // Each body must give exactly its expected code; 0 would mean it was read.
  for (const Case& c : cases) EXPECT_EQ(c.code, refusal(c.body)) << c.what;
}

TEST(XmlRpcReader, NestingUpToTheLimitIsRead) {
  // methodCall, params and param are three levels; each array adds three.
  auto arrays = [](int count, const std::string& innermost) {
    std::string open, close;
    for (int i = 0; i < count; ++i) {
      open += "<value><array><data>";
      close = "</data></array></value>" + close;
    }
    return "<methodCall><methodName>m</methodName><params><param>" + open + innermost + close +
           "</param></params></methodCall>";
  };
  // 3 levels for methodCall, params and param, 9 × 3 for the arrays, plus value and string make
  // 32, which is read; the empty array as innermost makes 33, refused with -509, the kLimit code.
  EXPECT_EQ(0, refusal(arrays(9, "<value><string>x</string></value>")));         // 32 levels
  EXPECT_EQ(-509, refusal(arrays(9, "<value><array><data/></array></value>")));  // 33
}

TEST(XmlRpcReader, ResponsesAndFaults) {
  // A fault text with markup characters and the control character \x01 is written and read back.
  const xmlrpc_wire::MethodResponse fault =
      xmlrpc_wire::readResponse(xmlrpc_wire::writeFault(-500, "index 48 <is> outside & \x01"));
  EXPECT_TRUE(fault.is_fault);
  EXPECT_EQ(-500, fault.fault_code);
  // Markup comes back intact; the round trip gives "?" for the control character.
  EXPECT_EQ("index 48 <is> outside & ?", fault.fault_string);

  const xmlrpc_wire::MethodResponse answer =
      xmlrpc_wire::readResponse(xmlrpc_wire::writeResponse(xmlrpc_c::value_boolean(true)));
  EXPECT_FALSE(answer.is_fault);
  EXPECT_TRUE(static_cast<bool>(xmlrpc_c::value_boolean(answer.value)));

  // Refused responses: no param, two params, a fault value that is not a struct, a fault whose
  // faultCode is not an int, and a call. A fault lacking faultString is read, as the last test
  // shows.
  for (const char* bad : {
           "<methodResponse><params></params></methodResponse>",
           "<methodResponse><params><param><value>1</value></param><param><value>2</value></param></params>"
           "</methodResponse>",
           "<methodResponse><fault><value><int>1</int></value></fault></methodResponse>",
           "<methodResponse><fault><value><struct><member><name>faultCode</name><value>x</value></member>"
           "<member><name>faultString</name><value>y</value></member></struct></value></fault>"
           "</methodResponse>",
           "<methodCall><methodName>m</methodName></methodCall>",
       }) {
    EXPECT_THROW(xmlrpc_wire::readResponse(bad), xmlrpc_wire::ReadError) << bad;
  }
}

TEST(XmlRpcWriter, EveryTypeCrossesTheReaderUnchanged) {
  // The datetime carries 250000 microseconds, which the byte-for-byte rewrite below checks are
  // kept.
  xmlrpc_datetime when{2024, 6, 11, 11, 30, 45, 250000};
  // Tab, lone CR, LF, CRLF, markup and multi-byte UTF-8 text, and a member name that needs
  // escaping.
  std::map<std::string, value> inner{
      {"text", xmlrpc_c::value_string("tab\t cr\r lf\n crlf\r\n <&> \xc3\xa9 \xe2\x82\xac",
                                      xmlrpc_c::value_string::nlCode_lf)},
      {"a&b", xmlrpc_c::value_nil()},
  };
  std::vector<value> deep{xmlrpc_c::value_array(std::vector<value>())};
  // Five rounds make deep a five-level nesting of arrays, each level also holding the inner
  // struct.
  for (int i = 0; i < 5; ++i) {
    // xmlrpc-c values cannot be assigned to once set: build anew and swap.
    std::vector<value> outer{xmlrpc_c::value_array(deep), xmlrpc_c::value_struct(inner)};
    deep.swap(outer);
  }
  // The extremes of int and i8, -0.0, an empty byte string, an empty struct and the deep array.
  const std::vector<value> items{
      xmlrpc_c::value_int(-2147483647 - 1),
      xmlrpc_c::value_i8(INT64_MAX),
      xmlrpc_c::value_boolean(false),
      xmlrpc_c::value_double(-0.0),
      xmlrpc_c::value_datetime(when),
      xmlrpc_c::value_bytestring({0, 1, 2, 0xFE, 0xFF}),
      xmlrpc_c::value_bytestring(xmlrpc_c::cbytestring()),
      xmlrpc_c::value_struct(inner),
      xmlrpc_c::value_struct(std::map<std::string, value>()),
      xmlrpc_c::value_array(deep),
  };
  xmlrpc_c::paramList params;
  for (const value& item : items) params.add(item);
  // The method name holds < and >, which must be escaped and read back.
  const std::string body = xmlrpc_wire::writeCall("a.b<c>", params);
  const xmlrpc_wire::MethodCall back = xmlrpc_wire::readCall(body);
  EXPECT_EQ("a.b<c>", back.method);
  ASSERT_EQ(items.size(), back.params.size());
  // Writing what was read gives the same text: nothing was lost or altered.
  EXPECT_EQ(body, xmlrpc_wire::writeCall(back.method, back.params));
  // Checked apart because -0.0 and 0.0 compare equal as values.
  EXPECT_EQ(bitsOf(-0.0), bitsOf(xmlrpc_c::value_double(back.params[3])));
}

TEST(XmlRpcWriter, TextXmlCannotCarryIsRefused) {
  // A control character, an embedded NUL and byte sequences that are not text XML can carry, each
  // refused as a method name.
  for (const std::string& bad :
       {std::string("a\x01"), std::string("\xff"), std::string("\xc3"), std::string("\xed\xa0\x80"),
        std::string("\xef\xbf\xbf"), std::string("\xe0\x80\x80"), std::string("nul\0", 4)}) {
    EXPECT_THROW(xmlrpc_wire::writeCall(bad, xmlrpc_c::paramList()), std::invalid_argument);
  }
  // xmlrpc-c builds (or crashes on) no struct with a name of invalid UTF-8,
  // but takes control characters.
  for (const std::string& bad : {std::string("a\x01"), std::string("nul\0", 4)}) {
    const std::map<std::string, value> member{{bad, xmlrpc_c::value_int(1)}};
    EXPECT_THROW(xmlrpc_wire::writeResponse(xmlrpc_c::value_struct(member)), std::invalid_argument);
  }
  // A default-constructed value has no type and cannot be written.
  EXPECT_THROW(xmlrpc_wire::writeResponse(value()), std::invalid_argument);
}

}  // namespace

// The plain reader takes the documents clients send and gives expat's result
// for each; every other document goes to expat, whose result or fault (code
// and text) readCall and readResponse give unchanged.
TEST(XmlRpcReader, PlainReaderAgreesWithExpatAndLeavesTheRestToIt) {
  using xmlrpc_wire::ReadPath;
  // CRLF and lone CR inside markup and text, plus &#13;&#10; references; the check after the first
  // loop shows the literal line ends read as LF while the references keep CR.
  const std::string crlf_call =
      "<?xml version=\"1.0\"?>\r\n<methodCall>\r\n<methodName>m</methodName>\r\n"
      "<params><param><value><string>a\r\nb\rc&#13;&#10;</string></value></param>"
      "</params>\r\n</methodCall>\r\n";
  // Both start at 3 levels; nine wraps of 3 give 32 for deepest and 33 for deeper, the first level
  // past the limit.
  std::string deepest = "<value><string>x</string></value>", deeper = "<value><array><data/></array></value>";
  for (int i = 0; i < 9; ++i) {
    deepest = "<value><array><data>" + deepest + "</data></array></value>";
    deeper = "<value><array><data>" + deeper + "</data></array></value>";
  }
  struct Case {
    const char* what;
    std::string body;
    bool plain;  // read by the plain reader (else left to expat)
  };
  // Each case says whether the plain reader must take the body; substr(21) drops the standard
  // declaration so another declaration can go first.
  const Case calls[] = {
      {"the usual call", call(param("<int>3</int>"), "getOutputIntData"), true},
      {"no declaration, whitespace around",
       " \n<methodCall> <methodName>m</methodName>\t<params/>\n</methodCall>\n ", true},
      {"single quotes, encoding, spaces",
       "<?xml version = '1.0'  encoding=\"utf-8\" ?><methodCall><methodName>m</methodName></methodCall>",
       true},
      {"encoding UTF-8", "<?xml version=\"1.0\" encoding='UTF-8'?>" + call(param("<i4>1</i4>")).substr(21),
       true},
      {"line ends as expat reads them", crlf_call, true},
      {"entities and character references",
       call(param("<string>&lt;&gt;&amp;&quot;&apos;&#65;&#x42;&#x6a;&#0009;]]&gt;]></string>")), true},
      {"every type, spaces in tags",
       call(
           param("<struct ><member><name>n</name><value><nil /></value></member>"
                 "<member><name>i</name><value><ex:i8>-5</ex:i8></value></member>"
                 "<member><name>a</name><value><array><data><value>untyped</value><value><boolean>1</boolean>"
                 "</value><value><double>-0.5e3</double></value><value><base64>aGk=</base64></value>"
                 "<value><dateTime.iso8601>20240611T11:30:45</dateTime.iso8601></value></data></array>"
                 "</value></member></struct >") +
               param("<ex:nil/>"),
           "system.multicall"),
       true},
      {"32 levels",
       "<methodCall><methodName>m</methodName><params><param>" + deepest + "</param></params></methodCall>",
       true},
      // Left to expat: what the plain reader does not take.
      {"document type", "<!DOCTYPE methodCall>" + call(""), false},
      {"comment", call(param("<int><!-- x -->3</int>")), false},
      {"CDATA", call(param("<string><![CDATA[<x>]]></string>")), false},
      {"processing instruction", call("<?pi x?>"), false},
      {"attribute", "<methodCall xmlns=\"x\"><methodName>m</methodName></methodCall>", false},
      {"text beyond ASCII", call(param("<string>\xc3\xbc</string>")), false},
      {"reference beyond ASCII", call(param("<string>&#252;</string>")), false},
      {"byte order mark", "\xef\xbb\xbf" + call(""), false},
      {"other encoding",
       "<?xml version=\"1.0\" "
       "encoding=\"ISO-8859-1\"?><methodCall><methodName>\xfc</methodName></methodCall>",
       false},
      {"standalone",
       "<?xml version=\"1.0\" standalone=\"yes\"?><methodCall><methodName>m</methodName></methodCall>",
       false},
      // Left to expat: wrong documents, refused with expat's fault.
      {"space before the declaration", " " + call(""), false},
      {"declaration without version", "<?xml encoding=\"UTF-8\"?>" + call("").substr(21), false},
      {"declaration of version 2", "<?xml version=\"2.0\"?>" + call("").substr(21), false},
      {"undefined entity", call(param("&x;")), false},
      {"character reference to a control character", call(param("&#1;")), false},
      {"reference without semicolon", call(param("&#65")), false},
      {"]]> in text", call(param("a]]>b")), false},
      {"control character", call(param("a\x01")), false},
      {"mismatched end tag", "<methodCall><methodName>m</methodname></methodCall>", false},
      {"end tag first", "</methodCall>", false},
      {"unclosed", "<methodCall><methodName>m</methodName>", false},
      {"junk after the root", call("") + "x", false},
      {"unknown element", call(param("<float>1</float>")), false},
      {"bad scalar", call(param("<i8>5x</i8>")), false},
      {"empty method name", call("", ""), false},
      {"33 levels",
       "<methodCall><methodName>m</methodName><params><param>" + deeper + "</param></params></methodCall>",
       false},
      {"larger than the limit", call(param(std::string(xmlrpc_wire::kMaxBodyBytes, 'x'))), false},
      {"empty", "", false},
  };
  // For every body, kAny must give expat's outcome; kPlain must take exactly the bodies marked
  // plain and, when it does, give the same text as expat.
  for (const Case& c : calls) {
    const std::optional<std::string> expat = reader_outcome::ofCall(c.body, ReadPath::kExpat);
    EXPECT_EQ(expat, reader_outcome::ofCall(c.body, ReadPath::kAny)) << c.what;
    const std::optional<std::string> plain = reader_outcome::ofCall(c.body, ReadPath::kPlain);
    EXPECT_EQ(c.plain, plain.has_value()) << c.what << ": " << expat.value_or("");
    if (plain) {
      EXPECT_EQ(expat, plain) << c.what;
    }
  }
  // What the line ends and references read as.
  EXPECT_EQ("a\nb\nc\r\n", static_cast<std::string>(xmlrpc_c::value_string(
                               xmlrpc_wire::readCall(crlf_call, ReadPath::kPlain)->params[0])));

  // Responses: an answer, a written fault, and a fault without faultString are taken by the plain
  // reader; two values or a call are left to expat.
  const Case responses[] = {
      {"answer", xmlrpc_wire::writeResponse(xmlrpc_c::value_int(7)), true},
      {"fault", xmlrpc_wire::writeFault(-500, "index 48 <is> outside & \x01"), true},
      {"fault without faultString",
       "<methodResponse><fault><value><struct><member><name>faultCode</name><value><int>1</int></value>"
       "</member></struct></value></fault></methodResponse>",
       true},
      {"two values",
       "<methodResponse><params><param><value>1</value></param><param><value>2</value></param>"
       "</params></methodResponse>",
       false},
      {"call as response", call(""), false},
  };
  // The same three checks as for calls, through readResponse.
  for (const Case& c : responses) {
    const std::optional<std::string> expat = reader_outcome::ofResponse(c.body, ReadPath::kExpat);
    EXPECT_EQ(expat, reader_outcome::ofResponse(c.body, ReadPath::kAny)) << c.what;
    const std::optional<std::string> plain = reader_outcome::ofResponse(c.body, ReadPath::kPlain);
    EXPECT_EQ(c.plain, plain.has_value()) << c.what << ": " << expat.value_or("");
    if (plain) {
      EXPECT_EQ(expat, plain) << c.what;
    }
  }
}

}  // namespace fieldbus
